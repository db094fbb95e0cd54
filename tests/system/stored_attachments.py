"""Writes the attachments of a stored message, decoded, for the C++ tests.

    stored_attachments.py MESSAGE OUTDIR

Writes OUTDIR/0, OUTDIR/1, ... (one file per attachment, in order) and prints
each attachment's file name on a line of its own (UTF-8). Python's own email
package does the parsing, so the check does not rest on our MIME code.
"""

import email
import email.policy
import pathlib
import sys


def main():
    raw = pathlib.Path(sys.argv[1]).read_bytes()
    message = email.message_from_bytes(raw, policy=email.policy.default)
    if message.defects:
        sys.exit(f"defects: {message.defects}")
    out = pathlib.Path(sys.argv[2])
    for number, part in enumerate(message.iter_attachments()):
        (out / str(number)).write_bytes(part.get_payload(decode=True))
        print(part.get_filename())


main()
