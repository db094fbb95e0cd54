"""Loopback peers for the send window's tests.

Two listeners on 127.0.0.1, ephemeral ports:
  - a real aiosmtpd SMTP server that refuses every recipient whose local part
    starts with "nein" and stores each message it accepts in DIR as N.env
    (envelope, subject and attachments, one item a line) and N.text (the
    decoded text part);
  - a silent peer that accepts connections and never says a word.

Stdout, one line an event: "PORTS <smtp> <silent>" first, then "SMTP OPEN",
"SMTP CLOSED", "MESSAGE <n>", "SILENT OPEN", "SILENT CLOSED". The peer ends
when its standard input closes, so it never outlives the test.

Usage: /usr/bin/python3 smtp_peer.py DIR
"""

import asyncio
import os
import re
import sys
from email import policy
from email.parser import BytesParser

from aiosmtpd.smtp import SMTP


def say(line):
    print(line, flush=True)


class Handler:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.split("@")[0].startswith("nein"):
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        raw = envelope.content
        message = BytesParser(policy=policy.default).parsebytes(raw)
        lines = ["FROM " + envelope.mail_from]
        lines += ["TO " + to for to in envelope.rcpt_tos]
        # The subject as it stands on the wire, leading blanks included.
        subject = re.search(rb"^Subject:(.*?)\r?$", raw, re.M)
        lines.append("SUBJECT " + (subject.group(1).decode("latin-1") if subject else "-"))
        text = ""
        for part in message.walk():
            if part.is_multipart():
                continue
            if part.get_filename() is not None:
                payload = part.get_payload(decode=True) or b""
                lines.append("ATTACHMENT %s %d" % (part.get_filename(), len(payload)))
            elif part.get_content_type() == "text/plain" and not text:
                text = part.get_content().replace("\r\n", "\n")
        base = os.path.join(self.directory, str(self.count))
        with open(base + ".text", "w", encoding="utf-8") as f:
            f.write(text)
        with open(base + ".env", "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        say("MESSAGE %d" % self.count)
        return "250 OK"


class ReportingSMTP(SMTP):
    def connection_made(self, transport):
        say("SMTP OPEN")
        super().connection_made(transport)

    def connection_lost(self, error):
        say("SMTP CLOSED")
        super().connection_lost(error)


async def silent(reader, writer):
    say("SILENT OPEN")
    while await reader.read(4096):
        pass
    say("SILENT CLOSED")
    writer.close()


async def main(directory):
    loop = asyncio.get_running_loop()
    handler = Handler(directory)
    smtp = await loop.create_server(lambda: ReportingSMTP(handler), "127.0.0.1", 0)
    quiet = await asyncio.start_server(silent, "127.0.0.1", 0)
    say("PORTS %d %d" % (smtp.sockets[0].getsockname()[1], quiet.sockets[0].getsockname()[1]))
    stdin_closed = loop.create_future()
    loop.add_reader(sys.stdin.fileno(), lambda: stdin_closed.done() or
                    (not os.read(sys.stdin.fileno(), 1) and stdin_closed.set_result(None)))
    await stdin_closed


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
