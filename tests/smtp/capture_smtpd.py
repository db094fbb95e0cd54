#!/usr/bin/python3
"""A real SMTP server (aiosmtpd) on 127.0.0.1 for the tests.

Listens on an ephemeral port and prints it as the first line on standard
output. Every message received is kept in the directory given: N.eml holds
the message as received after DATA (without the final dot line, dot-stuffing
undone, as RFC 5321 4.5.2 says), N.json the envelope.

  capture_smtpd.py DIRECTORY [--rate BYTES_PER_SECOND]

With --rate the server reads no faster than that, through a small receive
buffer, so that a client's writes have to wait for it.
"""
import argparse
import asyncio
import json
import os
import socket

from aiosmtpd.smtp import SMTP


class Keeper:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.directory, str(self.count))
        with open(base + ".json", "w") as f:
            json.dump({"from": envelope.mail_from, "to": envelope.rcpt_tos}, f)
        # Written last: its presence says that the message is complete.
        with open(base + ".eml.part", "wb") as f:
            f.write(envelope.original_content)
        os.rename(base + ".eml.part", base + ".eml")
        return "250 2.0.0 Ok: kept as " + str(self.count)


class SlowSMTP(SMTP):
    """Pauses reading after every chunk for as long as the rate asks."""

    def __init__(self, handler, rate, **kwargs):
        super().__init__(handler, **kwargs)
        self.rate = rate
        self.due = None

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("directory")
    parser.add_argument("--rate", type=int, default=0)
    args = parser.parse_args()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if args.rate:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    listener.bind(("127.0.0.1", 0))
    listener.listen(5)
    keeper = Keeper(args.directory)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(
        loop.create_server(
            lambda: SlowSMTP(keeper, args.rate, data_size_limit=None, hostname="capture.test"),
            sock=listener,
        )
    )
    print(listener.getsockname()[1], flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
