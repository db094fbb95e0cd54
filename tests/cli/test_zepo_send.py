"""zepo-send end to end: its modes, its exit statuses, and a real delivery to
aiosmtpd on loopback whose received bytes are compared with --render."""

import asyncio
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

from aiosmtpd.controller import Controller

ZEPO_SEND = os.environ["ZEPO_SEND"]


def vrx(columns, rows):
    """A recipient-list file with one table."""

    def string(b):
        b = b.encode("latin-1") if isinstance(b, str) else b
        return struct.pack("<I", len(b)) + b

    table = struct.pack("<II", len(columns), len(rows))
    for name in columns:
        table += string(name) + struct.pack("<I", 0)
    for row in rows:
        for cell in row:
            table += string(cell)
    return b"vrx\0" + struct.pack("<I", 1) + struct.pack("<II", 2, len(table)) + table + struct.pack("<II", 0, 0)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Recorder:
    """Keeps every envelope; refuses recipients whose local part starts with 'refuse', for now
    those with 'later', and answers those with 'forge' with a reply that holds a bare LF."""

    def __init__(self):
        self.envelopes = []

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("refuse"):
            return "550 5.1.1 no such user"
        if address.startswith("later"):
            return "450 4.2.0 Greylisted, try again later"
        if address.startswith("forge"):
            return "550 5.1.1 nope\nversendet: 999"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.envelopes.append(envelope)
        return "250 OK queued"


def unstuff(rendered):
    """What a server keeps of the DATA bytes: dot-stuffing undone, end line gone."""
    assert rendered.endswith(b"\r\n.\r\n")
    lines = rendered[: -len(b".\r\n")].split(b"\r\n")
    return b"\r\n".join(l[1:] if l.startswith(b".") else l for l in lines)


def mask_stamp(message):
    return re.sub(rb"(?m)^(Date|Message-ID): [^\r\n]*", rb"\1: -", message)


class ZepoSendTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        with open(cls.path("a.vrx"), "wb") as f:
            f.write(vrx(["Name", "eMail"], [["A", "one@x.example"], ["B", "not valid"], ["C", "two@x.example"]]))
        with open(cls.path("b.vrx"), "wb") as f:
            f.write(vrx(["EMAIL"], [["refuse.me@x.example"], ["three@x.example"]]))
        with open(cls.path("photo.jpg"), "wb") as f:
            f.write(bytes(range(256)) * 40)
        with open(cls.path("text.txt"), "wb") as f:
            f.write("Grüße\n.dot line\nzweite Zeile   \n\n".encode("utf-8"))

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir.name, name)

    def run_send(self, *args):
        return subprocess.run([ZEPO_SEND, *args], capture_output=True, timeout=60)

    def deliver(self, *args):
        """zepo-send through an aiosmtpd that records what it gets."""
        recorder = Recorder()
        controller = Controller(recorder, hostname="127.0.0.1", port=free_port())
        controller.start()
        try:
            return self.run_send(*args, "--server", "127.0.0.1:%d" % controller.port), recorder
        finally:
            controller.stop()

    def mailing_args(self):
        return ["--from", "sender@x.example", "--to", "typed@x.example  ", "--subject", "Bericht für März",
                "--text-file", self.path("text.txt"), "--attach", self.path("photo.jpg"),
                "--list", self.path("a.vrx"), "--list", self.path("b.vrx")]

    def test_usage_errors_exit_2_with_usage(self):
        for args in ([], ["--from", "a@b"], ["--from", "a@b", "--to", "c@d", "--render", "--recipients"],
                     ["--from", "a@b", "--to", "c@d", "--bogus", "x"], ["--from"]):
            with self.subTest(args=args):
                r = self.run_send(*args)
                self.assertEqual(r.returncode, 2)
                self.assertIn(b"usage: zepo-send", r.stderr)

    def test_help_goes_to_stdout_with_status_0(self):
        r = self.run_send("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"usage: zepo-send", r.stdout)

    def test_version_goes_to_stdout_with_status_0(self):
        r = self.run_send("--version")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, rb"^zepo-send \d+\.\d+")

    def test_timeout_takes_whole_seconds_only(self):
        for value in ("0", "-1", "1.5", "", "abc", "86401", "999999999999"):
            with self.subTest(value=value):
                r = self.run_send("--from", "a@x.example", "--to", "b@x.example", "--timeout", value)
                self.assertEqual(r.returncode, 2)
                self.assertIn(b"--timeout", r.stderr)

    def test_timeout_caps_the_wait_for_a_silent_server(self):
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen()
            port = silent.getsockname()[1]
            r = self.run_send("--from", "a@x.example", "--to", "b@x.example",
                              "--server", "127.0.0.1:%d" % port, "--timeout", "1")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Zeitüberschreitung".encode(), r.stderr)

    def test_recipients_in_rcpt_order_lists_first_typed_last_trimmed(self):
        r = self.run_send(*self.mailing_args(), "--recipients")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines(),
                         [b"one@x.example", b"two@x.example", b"refuse.me@x.example", b"three@x.example",
                          b"typed@x.example"])

    def test_list_problems_go_to_stderr_and_do_not_stop(self):
        missing = self.path("missing.vrx")
        gone = self.path("gone.pdf")
        r = self.run_send("--from", "a@x.example", "--to", "b@x.example", "--list", missing,
                          "--list", self.path("a.vrx"), "--attach", gone, "--recipients")
        self.assertEqual(r.returncode, 0)
        self.assertIn(("Fehler beim Öffnen der Datei " + missing + ", diese Datei wird ignoriert.").encode(),
                      r.stderr)
        self.assertIn(("Der Anhang " + gone + " kann nicht gelesen werden").encode(), r.stderr)
        self.assertEqual(r.stdout.splitlines(), [b"one@x.example", b"two@x.example", b"b@x.example"])

    def test_text_file_that_is_not_utf8_fails(self):
        with open(self.path("latin1.txt"), "wb") as f:
            f.write("Grüße".encode("latin-1"))
        r = self.run_send("--from", "a@x.example", "--to", "b@x.example", "--text-file", self.path("latin1.txt"),
                          "--render")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"not UTF-8", r.stderr)

    def test_text_file_must_be_a_regular_file(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        for path, why in (("/dev/zero", b"not a regular file"), (fifo, b"not a regular file"),
                          (self.dir.name, b"not a regular file"), (self.path("none.txt"), b"no such file")):
            with self.subTest(path=path):
                r = self.run_send("--from", "a@x.example", "--to", "b@x.example", "--text-file", path, "--render")
                self.assertEqual(r.returncode, 1)
                self.assertIn(why, r.stderr)
                self.assertEqual(r.stdout, b"")

    def test_sender_or_recipient_that_is_no_mailbox_stops_before_connecting(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.setblocking(False)
            server = "127.0.0.1:%d" % listener.getsockname()[1]
            for sender, to, why in (("a@b.test> SIZE=1", "c@d.test", "Der Absender"),
                                    ("", "c@d.test", "Kein Absender"),
                                    ("Jürgen <j@b.test>", "c@d.test", "Der Absender"),
                                    ("a@b.test", "x@y> NOTIFY=NEVER", "unter „An:“")):
                with self.subTest(sender=sender, to=to):
                    r = self.run_send("--from", sender, "--to", to, "--server", server)
                    self.assertEqual(r.returncode, 1)
                    self.assertIn(why.encode(), r.stderr)
                    self.assertNotIn(b"versendet", r.stdout)
                    with self.assertRaises(BlockingIOError):
                        listener.accept()[0].close()

    def test_delivery_matches_render_and_reports_counts(self):
        r, recorder = self.deliver(*self.mailing_args())
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        self.assertIn("gefunden: 4\n", out)
        self.assertIn("versendet: 4\n", out)
        self.assertRegex(out, r"abgelehnt: refuse\.me@x\.example: 550 5\.1\.1 no such user")

        self.assertEqual(len(recorder.envelopes), 1)
        envelope = recorder.envelopes[0]
        self.assertEqual(envelope.mail_from, "sender@x.example")
        self.assertEqual(envelope.rcpt_tos, ["one@x.example", "two@x.example", "three@x.example", "typed@x.example"])

        rendered = self.run_send(*self.mailing_args(), "--render")
        self.assertEqual(rendered.returncode, 0)
        self.assertEqual(mask_stamp(envelope.original_content), mask_stamp(unstuff(rendered.stdout)))
        self.assertNotIn(b"typed@x.example", envelope.original_content)

    def test_repeated_addresses_get_one_rcpt_and_are_counted(self):
        # The first spelling stays; "An:" repeats a list address in capitals.
        with open(self.path("again.vrx"), "wb") as f:
            f.write(vrx(["eMail"], [["Two@X.example"], ["four@x.example"], ["four@x.example"]]))
        args = ["--from", "sender@x.example", "--to", "ONE@x.example", "--list", self.path("a.vrx"),
                "--list", self.path("again.vrx")]
        listed = self.run_send(*args, "--recipients")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual(listed.stdout.splitlines(), [b"one@x.example", b"two@x.example", b"four@x.example"])

        r, recorder = self.deliver(*args)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        self.assertIn("gefunden: 5\n", out)
        self.assertIn("doppelt: 3\n", out)
        self.assertIn("versendet: 3\n", out)
        self.assertEqual(recorder.envelopes[0].rcpt_tos, ["one@x.example", "two@x.example", "four@x.example"])

    def test_temporary_refusals_are_listed_apart_and_replies_stay_on_their_line(self):
        with open(self.path("mixed.vrx"), "wb") as f:
            f.write(vrx(["eMail"], [["later.one@x.example"], ["forge@x.example"], ["ok@x.example"],
                                    ["refuse.two@x.example"]]))
        r, recorder = self.deliver("--from", "sender@x.example", "--to", "typed@x.example",
                                   "--list", self.path("mixed.vrx"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode().splitlines(), [
            "gefunden: 4",
            "doppelt: 0",
            "vorübergehend: later.one@x.example: 450 4.2.0 Greylisted, try again later",
            "abgelehnt: forge@x.example: 550 5.1.1 nope versendet: 999",
            "abgelehnt: refuse.two@x.example: 550 5.1.1 no such user",
            "versendet: 2",
        ])
        self.assertEqual(recorder.envelopes[0].rcpt_tos, ["ok@x.example", "typed@x.example"])

    def test_refused_connection_fails_with_cause(self):
        r = self.run_send("--from", "a@x.example", "--to", "b@x.example", "--server", "127.0.0.1:%d" % free_port())
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"versendet: 0", r.stdout)
        self.assertTrue(r.stderr.strip(), "the cause is on standard error")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
