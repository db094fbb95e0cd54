"""Reference for `zepo-send --render`: Python's email package builds the same
message (From, empty Bcc, Subject, a text part, the file as a base64
attachment) and serialises it with CR LF line ends to standard output.

Usage: render_email.py FROM SUBJECT TEXTFILE|- ATTACHMENT
"""

import email.policy
import os
import sys
from email.message import EmailMessage


def main():
    sender, subject, text_file, attachment = sys.argv[1:5]
    text = ""
    if text_file != "-":
        with open(text_file, encoding="utf-8") as f:
            text = f.read()
    msg = EmailMessage(policy=email.policy.SMTP)
    msg["From"] = sender
    msg["Bcc"] = ""
    msg["Subject"] = subject
    msg.set_content(text, charset="iso-8859-1", cte="8bit")
    with open(attachment, "rb") as f:
        data = f.read()
    msg.add_attachment(
        data,
        maintype="application",
        subtype="octet-stream",
        filename=os.path.basename(attachment),
    )
    sys.stdout.buffer.write(msg.as_bytes())


if __name__ == "__main__":
    main()
