"""zepo-send end to end: its modes, its exit statuses, and a real delivery to
aiosmtpd on loopback whose received bytes are compared with --render."""

import asyncio
import contextlib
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
    those with 'full', greylists those with 'later' (refused for now when first asked, taken
    when asked again), and answers those with 'forge' with a reply that holds a bare LF."""

    def __init__(self):
        self.envelopes = []
        self.asked = set()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("refuse"):
            return "550 5.1.1 no such user"
        if address.startswith("full"):
            return "452 4.2.2 Mailbox over quota"
        if address.startswith("later") and address not in self.asked:
            self.asked.add(address)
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

    def run_send(self, *args, **kwargs):
        if "input" not in kwargs:
            kwargs.setdefault("stdin", subprocess.DEVNULL)
        kwargs.setdefault("stdout", subprocess.PIPE)
        return subprocess.run([ZEPO_SEND, *args], stderr=subprocess.PIPE, timeout=60, **kwargs)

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

    USAGE = "zepo-send: Aufruf: zepo-send --from ADRESSE --to ADRESSE [OPTION]...; alle Optionen zeigt „zepo-send --help“."

    def test_usage_errors_exit_2_with_the_cause_and_the_usage(self):
        ab = ["--from", "a@x.example", "--to", "c@x.example"]
        for args, why in (
                ([], "--from und --to müssen angegeben werden."),
                (["--from", "a@x.example"], "--to muss angegeben werden."),
                (["--to=c@x.example"], "--from muss angegeben werden."),
                ([*ab, "--render", "--recipients"], "--render und --recipients schließen einander aus."),
                ([*ab, "--bogus", "x"], "Unbekannte Option „--bogus“."),
                ([*ab, "--bogus=x"], "Unbekannte Option „--bogus“."),
                ([*ab, "--fro", "a@x.example"], "Unbekannte Option „--fro“."),  # no abbreviations
                ([*ab, "-x"], "Unbekannte Option „-x“."),
                ([*ab, "-hV"], "Unbekannte Option „-hV“."),
                ([*ab, "--bo\x1b[2Jgus"], "Unbekannte Option „--bo?[2Jgus“."),  # no terminal control
                (["--from"], "--from erwartet einen Wert."),
                ([*ab, "--attach"], "--attach erwartet einen Wert."),
                ([*ab, "--render=ja"], "--render erwartet keinen Wert."),
                ([*ab, "--skip-unreadable="], "--skip-unreadable erwartet keinen Wert."),
                ([*ab, "brief.pdf"], "Unerwartetes Argument „brief.pdf“."),
                ([*ab, "-"], "Unerwartetes Argument „-“."),
                ([*ab, "--", "--render"], "Unerwartetes Argument „--render“."),
                ([*ab, "--subject", b"M\xe4rz"], "Der Wert von --subject ist nicht UTF-8-kodiert."),
                ([*ab, "--timeout"], "--timeout erwartet einen Wert."),
                ([*ab, "--timeout=0"], "--timeout erwartet ganze Sekunden von 1 bis 86.400.")):
            with self.subTest(args=args):
                r = self.run_send(*args)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stderr.decode().splitlines(), ["zepo-send: " + why, self.USAGE])
                self.assertEqual(r.stdout, b"")

    def test_help_and_version_go_to_stdout_with_status_0(self):
        help_text = self.run_send("--help")
        self.assertEqual(help_text.returncode, 0)
        self.assertTrue(help_text.stdout.startswith("Aufruf: zepo-send".encode()))
        version = self.run_send("--version")
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout, rb"^zepo-send \d+\.\d+\n$")
        for args, same in ((["-h"], help_text), (["-V"], version),
                           (["--from", "a@x.example", "--help", "--bogus"], help_text)):
            with self.subTest(args=args):
                r = self.run_send(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, same.stdout, b""))

    def test_help_and_manual_page_name_every_option(self):
        options = ["--from", "--to", "--subject", "--text-file", "--attach", "--list", "--server", "--timeout",
                   "--max-wait", "--first-wait", "--journal", "--skip-unreadable", "--render", "--recipients",
                   "-h, --help", "-V, --version"]
        help_text = self.run_send("--help").stdout.decode()
        page = open(os.path.join(os.path.dirname(__file__), "..", "..", "packaging", "zepo-send.1"),
                    encoding="utf-8").read().replace("\\-", "-")
        for option in options:
            with self.subTest(option=option):
                self.assertRegex(help_text, r"(?m)^ +%s\b" % re.escape(option))
                for name in option.split(", "):
                    self.assertTrue(re.search(r"(?m)^\.TP\n\.B[IR]? (.*\s)?%s\b" % re.escape(name), page),
                                    "zepo-send(1) has no entry for " + name)

    def test_every_value_option_takes_its_value_after_equals_or_as_the_next_argument(self):
        base = ["--from", "a@x.example", "--to", "b@x.example"]
        text = self.path("text.txt")
        for option, value, mode in (("--from", "other@x.example", "--render"),
                                    ("--to", "other@x.example", "--recipients"),
                                    ("--subject", "Preise für März", "--render"),
                                    ("--subject", "-x=y", "--render"),  # starts with "-", holds "="
                                    ("--text-file", text, "--render"),
                                    ("--attach", self.path("photo.jpg"), "--render"),
                                    ("--list", self.path("a.vrx"), "--recipients")):
            with self.subTest(option=option, value=value):
                joined = self.run_send(*base, option + "=" + value, mode)
                apart = self.run_send(*base, option, value, mode)
                without = self.run_send(*base, mode)
                for r in (joined, apart, without):
                    self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(mask_stamp(joined.stdout), mask_stamp(apart.stdout))
                self.assertNotEqual(mask_stamp(joined.stdout), mask_stamp(without.stdout))
        # An empty value is a value: "--to=" adds no recipient, as an empty "An:".
        r = self.run_send("--from=a@x.example", "--to=", "--list=" + self.path("a.vrx"), "--recipients")
        self.assertEqual(r.stdout.splitlines(), [b"one@x.example", b"two@x.example"])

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
                              "--server=127.0.0.1:%d" % port, "--timeout=1")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Zeitüberschreitung".encode(), r.stderr)

    def test_recipients_in_rcpt_order_lists_first_typed_last_trimmed(self):
        r = self.run_send(*self.mailing_args(), "--recipients")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines(),
                         [b"one@x.example", b"two@x.example", b"refuse.me@x.example", b"three@x.example",
                          b"typed@x.example"])

    @contextlib.contextmanager
    def untouched_server(self):
        """A --server that must see no connection by the time the block ends."""
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.setblocking(False)
            yield "127.0.0.1:%d" % listener.getsockname()[1]
            with self.assertRaises(BlockingIOError):
                listener.accept()[0].close()

    def test_list_problems_go_to_stderr_and_do_not_stop(self):
        missing, no_column = self.path("missing.vrx"), self.path("no-column.vrx")
        with open(no_column, "wb") as f:
            f.write(vrx(["Name"], [["A"]]))
        r = self.run_send("--from", "a@x.example", "--to", "b@x.example", "--list", missing,
                          "--list", no_column, "--list", self.path("a.vrx"), "--recipients")
        self.assertEqual(r.returncode, 0)
        # Each on one line with the program's name, though the window breaks the second.
        self.assertEqual(r.stderr.decode().splitlines(), [
            "zepo-send: Fehler beim Öffnen der Datei %s, diese Datei wird ignoriert." % missing,
            "zepo-send: Die Datei %s enthält keine Tabellenspalte mit dem Namen 'eMail' und wird daher ignoriert."
            % no_column])
        self.assertEqual(r.stdout.splitlines(), [b"one@x.example", b"two@x.example", b"b@x.example"])

    def test_an_unreadable_attachment_stops_before_connecting_unless_skipped(self):
        base = ["--from", "a@x.example", "--to", "b@x.example"]
        photo, gone, folder = self.path("photo.jpg"), self.path("gone.pdf"), self.dir.name
        unreadable = "zepo-send: Der Anhang %s kann nicht gelesen werden."
        for mode, files, lines in (
                ([], [photo, gone, folder],
                 [unreadable % gone, unreadable % folder,
                  "zepo-send: Abgebrochen; --skip-unreadable lässt die unlesbaren Anhänge weg."]),
                (["--render"], [gone, photo],
                 [unreadable % gone, "zepo-send: Abgebrochen; --skip-unreadable lässt den unlesbaren Anhang weg."]),
                (["--recipients"], [folder], None)):
            with self.subTest(mode=mode), self.untouched_server() as server:
                attach = [arg for f in files for arg in ("--attach", f)]
                r = self.run_send(*base, *attach, *mode, "--server", server)
                self.assertEqual(r.returncode, 1)
                if lines:
                    self.assertEqual(r.stderr.decode().splitlines(), lines)
                self.assertEqual(r.stdout, b"")

        r, recorder = self.deliver(*base, "--attach", photo, "--attach", gone, "--skip-unreadable")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.decode().splitlines(),
                         ["zepo-send: Der Anhang %s kann nicht gelesen werden und wird nicht versendet." % gone])
        self.assertIn(b"versendet: 1\n", r.stdout)
        content = recorder.envelopes[0].original_content
        self.assertIn(b'filename="photo.jpg"', content)
        self.assertNotIn(b"gone.pdf", content)

    def test_an_attachment_that_fails_at_its_first_read_fails_the_run(self):
        # sysfs gives 4096 as the length of a file of a few bytes: it opens,
        # and then reads shorter than its length, as a file cut short would.
        short = "/sys/devices/system/cpu/online"
        try:
            with open(short, "rb") as f:
                if len(f.read()) >= os.stat(short).st_size:
                    self.skipTest(short + " does not overstate its length here")
        except OSError:
            self.skipTest(short + " is not there")
        base = ["--from", "a@x.example", "--to", "b@x.example", "--attach", self.path("photo.jpg"),
                "--attach", short, "--skip-unreadable"]
        failed = ("zepo-send: Der Anhang %s konnte nicht zu Ende gelesen werden" % short).encode()
        r = self.run_send(*base, "--render")
        self.assertEqual(r.returncode, 1)
        self.assertIn(failed, r.stderr)
        self.assertNotIn(b"\r\n.\r\n", r.stdout)
        r, recorder = self.deliver(*base)
        self.assertEqual(r.returncode, 1)
        self.assertIn(failed, r.stderr)
        self.assertIn(b"versendet: 0\n", r.stdout)
        self.assertEqual(recorder.envelopes, [], "no message without the file")

    def test_text_file_problems_stop_before_anything_is_written(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        latin1 = self.path("latin1.txt")
        with open(latin1, "wb") as f:
            f.write("Grüße".encode("latin-1"))
        none = self.path("none.txt")
        for path, stdin, why in (
                ("/dev/zero", None, "Die Textdatei /dev/zero ist keine reguläre Datei."),
                (fifo, None, "Die Textdatei %s ist keine reguläre Datei." % fifo),
                (self.dir.name, None, "Die Textdatei %s ist keine reguläre Datei." % self.dir.name),
                (none, None, "Die Textdatei %s gibt es nicht." % none),
                (none + "/x", None, "Die Textdatei %s/x gibt es nicht." % none),
                (latin1, None, "Die Textdatei %s ist nicht UTF-8-kodiert." % latin1),
                ("-", "Grüße".encode("latin-1"), "Die Standardeingabe ist nicht UTF-8-kodiert."),
                ("./-", b"Hallo", "Die Textdatei ./- gibt es nicht.")):  # a file named "-", not the input
            with self.subTest(path=path):
                r = self.run_send("--from", "a@x.example", "--to", "b@x.example", "--text-file", path, "--render",
                                  input=stdin)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr.decode(), "zepo-send: %s\n" % why)
                self.assertEqual(r.stdout, b"")

    def test_text_file_dash_reads_standard_input(self):
        args = ["--from", "a@x.example", "--to", "b@x.example", "--render"]
        from_file = self.run_send(*args, "--text-file", self.path("text.txt"))
        with open(self.path("text.txt"), "rb") as f:
            text = f.read()
        for option in (["--text-file", "-"], ["--text-file=-"]):
            with self.subTest(option=option):
                r = self.run_send(*args, *option, input=text)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(mask_stamp(r.stdout), mask_stamp(from_file.stdout))

    def test_a_failed_write_to_standard_output_is_an_error(self):
        with open(self.path("big.bin"), "wb") as f:
            f.write(os.urandom(600 * 1024))  # more than a block: the write fails before the end
        mailing = ["--from", "a@x.example", "--to", "b@x.example", "--list", self.path("a.vrx")]
        full = "zepo-send: Die Standardausgabe lässt sich nicht schreiben: kein Platz mehr auf dem Datenträger.\n"
        with open("/dev/full", "wb") as devfull:
            for args in (["--help"], ["-V"], [*mailing, "--render"],
                         [*mailing, "--attach", self.path("big.bin"), "--render"], [*mailing, "--recipients"]):
                with self.subTest(args=args):
                    r = self.run_send(*args, stdout=devfull)
                    self.assertEqual((r.returncode, r.stderr.decode()), (1, full))
            # The first result line is written before connecting: no mailing without its results.
            with self.untouched_server() as server:
                r = self.run_send(*mailing, "--server", server, stdout=devfull)
                self.assertEqual((r.returncode, r.stderr.decode()), (1, full))
        closed = subprocess.run(["/bin/sh", "-c", 'exec "$0" "$@" >&-', ZEPO_SEND, "--version"],
                                capture_output=True, timeout=60)
        self.assertEqual((closed.returncode, closed.stderr.decode()),
                         (1, "zepo-send: Die Standardausgabe lässt sich nicht schreiben: sie ist nicht geöffnet.\n"))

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
        # Without waits those refused for now stay so, listed at the end.
        r, recorder = self.deliver("--from", "sender@x.example", "--to", "typed@x.example",
                                   "--list", self.path("mixed.vrx"), "--max-wait", "0")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode().splitlines(), [
            "gefunden: 4",
            "doppelt: 0",
            "abgelehnt: forge@x.example: 550 5.1.1 nope versendet: 999",
            "abgelehnt: refuse.two@x.example: 550 5.1.1 no such user",
            "vorübergehend: later.one@x.example: 450 4.2.0 Greylisted, try again later",
            "versendet: 2",
        ])
        self.assertEqual(recorder.envelopes[0].rcpt_tos, ["ok@x.example", "typed@x.example"])

    def test_greylisted_recipients_are_asked_again_after_a_wait(self):
        with open(self.path("grey.vrx"), "wb") as f:
            f.write(vrx(["eMail"], [["later.one@x.example"], ["ok@x.example"]]))
        r, recorder = self.deliver("--from", "sender@x.example", "--to", "typed@x.example",
                                   "--list", self.path("grey.vrx"), "--first-wait", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        # Asked again once the others have it, after one wait of a second.
        self.assertEqual(r.stdout.decode().splitlines(), [
            "gefunden: 2",
            "doppelt: 0",
            "warte: 1: 450 4.2.0 Greylisted, try again later",
            "versendet: 3",
        ])
        self.assertEqual([e.rcpt_tos for e in recorder.envelopes],
                         [["ok@x.example", "typed@x.example"], ["later.one@x.example"]])

    def test_journal_goes_on_to_exactly_the_rest(self):
        with open(self.path("rest.vrx"), "wb") as f:
            f.write(vrx(["eMail"], [["later.one@x.example"], ["ok@x.example"], ["refuse.me@x.example"]]))
        journal = self.path("rest.journal")
        args = ["--from", "sender@x.example", "--to", "typed@x.example", "--subject", "Rest",
                "--list", self.path("rest.vrx"), "--journal", journal, "--max-wait", "0"]
        first, recorder = self.deliver(*args)
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertIn("vorübergehend: later.one@x.example: 450 4.2.0 Greylisted, try again later",
                      first.stdout.decode())
        self.assertEqual(os.stat(journal).st_mode & 0o777, 0o600)
        # Again, with one more recipient and a wait for the greylisted: only
        # those without a final answer and the new one, with the first
        # mailing's Message-ID.
        args[-2:] = ["--first-wait", "1"]
        second, recorder2 = self.deliver(*args, "--to", "new@x.example")
        self.assertEqual(second.returncode, 0, second.stderr)
        out = second.stdout.decode().splitlines()
        self.assertIn("schon: 3", out)
        self.assertEqual(out[-1], "versendet: 2")
        self.assertEqual([e.rcpt_tos for e in recorder2.envelopes],
                         [["new@x.example"], ["later.one@x.example"]])
        def message_id(envelope):
            return re.search(rb"(?m)^Message-ID: ([^\r\n]*)", envelope.original_content).group(1)
        self.assertEqual(message_id(recorder2.envelopes[0]), message_id(recorder.envelopes[0]))
        # Nothing is left: nothing goes out.
        third, recorder3 = self.deliver(*args, "--to", "new@x.example")
        self.assertEqual(third.returncode, 0, third.stderr)
        self.assertIn("schon: 5", third.stdout.decode().splitlines())
        self.assertEqual(recorder3.envelopes, [])

    def test_a_journal_of_another_message_or_none_is_a_usage_error(self):
        journal = self.path("other.journal")
        base = ["--from", "sender@x.example", "--to", "typed@x.example", "--journal"]
        r, _ = self.deliver(*base, journal, "--subject", "Eins")
        self.assertEqual(r.returncode, 0, r.stderr)
        r, recorder = self.deliver(*base, journal, "--subject", "Zwei")
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"einer anderen Nachricht", r.stderr)
        self.assertEqual(recorder.envelopes, [])
        with open(self.path("letter.txt"), "wb") as f:
            f.write(b"Liebe Oma,\n")
        r, recorder = self.deliver(*base, self.path("letter.txt"))
        self.assertEqual(r.returncode, 2)
        with open(self.path("letter.txt"), "rb") as f:
            self.assertEqual(f.read(), b"Liebe Oma,\n", "never overwritten")

    def test_refused_connection_fails_with_cause(self):
        r = self.run_send("--from", "a@x.example", "--to", "b@x.example", "--server", "127.0.0.1:%d" % free_port())
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"versendet: 0", r.stdout)
        self.assertTrue(r.stderr.strip(), "the cause is on standard error")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
