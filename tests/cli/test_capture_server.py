"""scripts/capture-server.sh as a user meets it: zepo-send sends to it, the
text of each message reads in its own charset, and its header lines as a mail
program shows them."""

import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ZEPO_SEND = os.environ["ZEPO_SEND"]
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "capture-server.sh")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class CaptureServerTest(unittest.TestCase):
    def test_each_message_is_shown_as_a_mail_program_reads_it(self):
        port = free_port()
        server = subprocess.Popen([SCRIPT, str(port)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 30
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    self.assertIsNone(server.poll(), "the capture server ended")
                    self.assertLess(time.monotonic(), deadline, "the capture server never listened")
                    # Nothing tells when it listens: tried every 0.05 s until the
                    # deadline, the pause only bounding how late it is seen.
                    time.sleep(0.05)
            with tempfile.TemporaryDirectory() as folder:
                attachment = os.path.join(folder, "Bericht für März.txt")
                with open(attachment, "w") as f:
                    f.write("x")
                # ISO-8859-1 where every character fits, UTF-8 otherwise; the
                # subjects go out as encoded-words, the last one folded.
                for name, text, subject in (("latin1.txt", "Grüße aus Köln", "Grüße"),
                                            ("utf8.txt", "Preis 5 € für Öl", "Preis=? " + "€ " * 30 + "Ende")):
                    path = os.path.join(folder, name)
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(text + "\n")
                    sent = subprocess.run([ZEPO_SEND, "--from", "a@x.example", "--to", "b@x.example",
                                           "--subject", subject, "--text-file", path, "--attach", attachment,
                                           "--server", "127.0.0.1:%d" % port],
                                          capture_output=True, timeout=60)
                    self.assertEqual(sent.returncode, 0, sent.stderr)
        finally:
            server.terminate()
            out, err = server.communicate(timeout=30)
        shown = out.decode("utf-8")
        self.assertIn("charset=iso-8859-1", shown)
        self.assertIn("\nGrüße aus Köln\n", shown)
        self.assertIn("\nPreis 5 € für Öl\n", shown)
        self.assertNotIn("\ufffd", shown)
        self.assertIn("\nSubject: Grüße\n", shown)
        self.assertIn("\nSubject: Preis=? " + "€ " * 30 + "Ende\n", shown)
        self.assertEqual(shown.count('; name="Bericht für März.txt"\n'), 2)
        self.assertNotIn("=?", shown.replace("Preis=?", ""))
        self.assertEqual(shown.count("envelope: from <a@x.example> to <b@x.example>"), 2)
        self.assertIn(b"RCPT TO:<b@x.example>", err)  # the dialogue


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
