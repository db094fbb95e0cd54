"""Reference for a zepo-send delivery: Python's smtplib runs the same
session (HELO, MAIL FROM, one RCPT TO per reply, DATA, QUIT) and sends the
same message bytes, as `zepo-send --render` wrote them.

Usage: send_smtplib.py HOST PORT FROM RECIPIENTS.txt MESSAGE
Prints "versendet: N", the number of recipients the server accepted.
"""

import smtplib
import sys


def main():
    host, port, sender, rcpt_file, msg_file = sys.argv[1:6]
    with open(rcpt_file, "rb") as f:
        recipients = f.read().decode("latin-1").split()
    with open(msg_file, "rb") as f:
        rendered = f.read()
    # data() dot-stuffs and appends the end-of-data line itself; the rendered
    # message carries both already, so hand it the body as it was before, and
    # smtplib puts the very same bytes on the wire.
    end = b"\r\n.\r\n"
    if not rendered.endswith(end):
        sys.exit("message does not end with the end-of-data line")
    body = rendered[: -len(end) + 2].replace(b"\r\n..", b"\r\n.")

    smtp = smtplib.SMTP(host, int(port))
    code, reply = smtp.helo("bench.example")
    if code != 250:
        sys.exit("HELO: %d %r" % (code, reply))
    code, reply = smtp.mail(sender)
    if code != 250:
        sys.exit("MAIL FROM: %d %r" % (code, reply))
    accepted = 0
    for r in recipients:
        code, _ = smtp.rcpt(r)
        accepted += code in (250, 251)
    code, reply = smtp.data(body)
    if code != 250:
        sys.exit("DATA: %d %r" % (code, reply))
    smtp.quit()
    print("versendet: %d" % accepted)


if __name__ == "__main__":
    main()
