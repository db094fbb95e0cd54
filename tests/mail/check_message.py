"""Independent check of a rendered message with Python's own email package.

    check_message.py DIR

DIR holds message.eml (the bytes after DATA), text.txt and subject.txt (the
expected text and subject, UTF-8) and attachments.txt (one line per
attachment: its expected file name, a tab, the path of the original file).
Prints every mismatch and exits with 1 when there was one.
"""

import email.policy
import email.utils
import pathlib
import re
import sys
import time
from email.parser import BytesParser

ATEXT = r"[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+"
DOT_ATOM = ATEXT + r"(?:\." + ATEXT + r")*"
MSG_ID = re.compile("<" + DOT_ATOM + "@" + DOT_ATOM + ">")

problems = []


def check(ok, what):
    if not ok:
        problems.append(what)


def wire_lines(raw):
    """The message lines as the server receives them, undone dot-stuffing."""
    check(raw.endswith(b"\r\n.\r\n"), "no end-of-data line")
    lines = raw[: -len(b".\r\n")].split(b"\r\n")
    check(lines[-1] == b"", "last line without CR LF")
    for number, line in enumerate(lines, 1):
        check(b"\r" not in line and b"\n" not in line, f"bare CR or LF in line {number}")
        check(len(line) <= 998, f"line {number} has {len(line)} bytes")
    return [line[1:] if line.startswith(b".") else line for line in lines]


def main():
    folder = pathlib.Path(sys.argv[1])
    raw = (folder / "message.eml").read_bytes()
    message = BytesParser(policy=email.policy.default).parsebytes(b"\r\n".join(wire_lines(raw)))
    check(not message.defects, f"defects {message.defects}")

    subject = (folder / "subject.txt").read_text(encoding="utf-8")
    check(str(message["subject"]) == subject, f"subject {str(message['subject'])!r}")
    date = email.utils.parsedate_to_datetime(message["date"])
    check(date.tzinfo is not None, "date without zone")
    check(abs(date.timestamp() - time.time()) < 600, f"date {message['date']} is not now")
    check(MSG_ID.fullmatch(message["message-id"]), f"message-id {message['message-id']!r}")
    check(message["to"] is None and message["cc"] is None, "recipients in the header")

    parts = list(message.iter_parts())
    check(parts and parts[0].get_content_type() == "text/plain", "no text part first")
    text = (folder / "text.txt").read_text(encoding="utf-8")
    # The CR LF after the text belongs to the delimiter that follows it.
    expected = text.replace("\r\n", "\n").replace("\r", "\n")
    decoded = parts[0].get_content().replace("\r\n", "\n")
    check(decoded == expected, f"text {decoded!r} is not {expected!r}")

    rows = (folder / "attachments.txt").read_text(encoding="utf-8").splitlines()
    check(len(parts) == len(rows) + 1, f"{len(parts) - 1} attachments for {len(rows)}")
    for part, row in zip(parts[1:], rows):
        name, path = row.split("\t")
        check(part.get_filename() == name, f"filename {part.get_filename()!r} for {name!r}")
        check(part.get_param("name") is not None, f"no name= for {name!r}")
        check(part.get_payload(decode=True) == pathlib.Path(path).read_bytes(), f"content of {name!r}")

    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
