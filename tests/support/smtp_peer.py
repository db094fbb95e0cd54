"""Loopback SMTP peers for the tests.

Two listeners on 127.0.0.1, ephemeral ports:
  - a real aiosmtpd SMTP server that refuses every recipient whose local part
    starts with "nein", refuses for now (greylisting) those with "spaeter",
    answers those with "zeile" with a reply that holds a bare LF (a server
    that would forge a line of a report), and keeps each message it accepts
    in DIR as
      N.eml   the message as received after DATA (without the final dot
              line, dot-stuffing undone, as RFC 5321 4.5.2 says),
      N.env   envelope, subject and attachments, one item a line,
      N.text  the decoded text part;
  - a silent peer that accepts connections and never says a word.

With --rate the server reads no faster than BYTES_PER_SECOND, through a small
receive buffer, so that a client's writes have to wait for it. With --raw-only
it keeps N.eml alone: parsing a message of many megabytes for the other two
would take longer than receiving it.

Stdout, one line an event: "PORTS <smtp> <silent>" first, then "SMTP OPEN",
"SMTP CLOSED", "MESSAGE <n>" (once its files are complete), "SILENT OPEN",
"SILENT CLOSED", and "SILENT PROBE" when a connection to the silent peer
sends "PROBE". The peer ends when its standard input closes, so it never
outlives the test.

Usage: /usr/bin/python3 smtp_peer.py DIR [--rate BYTES_PER_SECOND] [--raw-only]
"""

import argparse
import asyncio
import os
import re
import socket
import sys
from email import policy
from email.parser import BytesParser

from aiosmtpd.smtp import SMTP


def say(line):
    print(line, flush=True)


def summary(envelope):
    """The lines of N.env and the text of N.text for one message."""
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
    return lines, text


class Handler:
    def __init__(self, directory, raw_only):
        self.directory = directory
        self.raw_only = raw_only
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        local = address.split("@")[0]
        if local.startswith("nein"):
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        if local.startswith("spaeter"):
            return "450 4.2.0 <%s>: Recipient address rejected: Greylisted" % address
        if local.startswith("zeile"):
            return "550 5.1.1 nope\nDer Server hat die Nachricht fuer 999 Empfaenger angenommen."
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.directory, str(self.count))
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content)
        if not self.raw_only:
            lines, text = summary(envelope)
            with open(base + ".text", "w", encoding="utf-8") as f:
                f.write(text)
            with open(base + ".env", "w", encoding="utf-8") as f:
                f.write("\n".join(lines) + "\n")
        say("MESSAGE %d" % self.count)
        return "250 2.0.0 Ok: kept as %d" % self.count


class PeerSMTP(SMTP):
    """Reports its connection, and pauses reading after every chunk for as
    long as the rate asks."""

    def __init__(self, handler, rate):
        super().__init__(handler, data_size_limit=None, hostname="peer.test")
        self.rate = rate
        self.due = None

    def connection_made(self, transport):
        say("SMTP OPEN")
        super().connection_made(transport)

    def connection_lost(self, error):
        say("SMTP CLOSED")
        super().connection_lost(error)

    def data_received(self, data):
        super().data_received(data)
        if not self.rate or self.transport is None:
            return
        loop = asyncio.get_running_loop()
        now = loop.time()
        self.due = max(self.due or now, now) + len(data) / self.rate
        self.transport.pause_reading()
        loop.call_at(self.due, self.resume)

    def resume(self):
        if self.transport is not None and not self.transport.is_closing():
            self.transport.resume_reading()


async def silent(reader, writer):
    say("SILENT OPEN")
    while data := await reader.read(4096):
        # A test's own connection marks the events: whatever the peer saw
        # before it (another connection's end) has been reported by then.
        if data.startswith(b"PROBE"):
            say("SILENT PROBE")
    say("SILENT CLOSED")
    writer.close()


async def main(args):
    loop = asyncio.get_running_loop()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if args.rate:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    listener.bind(("127.0.0.1", 0))
    handler = Handler(args.directory, args.raw_only)
    smtp = await loop.create_server(lambda: PeerSMTP(handler, args.rate), sock=listener)
    quiet = await asyncio.start_server(silent, "127.0.0.1", 0)
    say("PORTS %d %d" % (smtp.sockets[0].getsockname()[1], quiet.sockets[0].getsockname()[1]))
    stdin_closed = loop.create_future()
    loop.add_reader(sys.stdin.fileno(), lambda: stdin_closed.done() or
                    (not os.read(sys.stdin.fileno(), 1) and stdin_closed.set_result(None)))
    await stdin_closed


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("directory")
    parser.add_argument("--rate", type=int, default=0)
    parser.add_argument("--raw-only", action="store_true")
    asyncio.run(main(parser.parse_args()))
