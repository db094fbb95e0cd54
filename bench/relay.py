"""A private Postfix on 127.0.0.1 with Debian's default limits, for the relay
benchmark: 1000 recipients per transaction, a second's delay per reply from
the 10th error on, the end of the session at the 20th. Recipients of the
domain example.com are checked against a table of mailboxes (the others get
550 5.1.1 User unknown) and their mail is discarded, so that the disk does
not take part. Needs root; nothing leaves the machine.
"""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

POSTFIX = "/usr/sbin/postfix"


def why_unavailable():
    if not os.access(POSTFIX, os.X_OK):
        return "Postfix is not installed (Debian package postfix)"
    if os.geteuid() != 0:
        return "a private Postfix instance must be started as root"
    return ""


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)
    # Postfix waits for a configuration file younger than a second to settle.
    old = time.time() - 60
    os.utime(path, (old, old))


class Relay:
    def __init__(self, mailboxes, message_size_limit=None):
        """message_size_limit: bytes, instead of Debian's 10,240,000."""
        self.dir = tempfile.mkdtemp(prefix="zepo-relay-")
        os.chmod(self.dir, 0o755)
        for sub in ("etc", "queue", "data", "log"):
            os.mkdir(os.path.join(self.dir, sub))
        shutil.chown(os.path.join(self.dir, "data"), "postfix", "postfix")
        d = self.dir
        _write(d + "/etc/mailboxes", "".join("%s ok\n" % m for m in mailboxes))
        _write(d + "/etc/main.cf", "\n".join([
            "compatibility_level = 3.6",
            "queue_directory = %s/queue" % d,
            "data_directory = %s/data" % d,
            "mail_owner = postfix",
            "setgid_group = postdrop",
            "maillog_file = %s/log/maillog" % d,
            "maillog_file_prefixes = %s/log" % d,
            "myhostname = zepo-bench.localdomain",
            "mydestination =",
            "inet_interfaces = 127.0.0.1",
            "inet_protocols = ipv4",
            "mynetworks = 127.0.0.0/8",
            "relayhost =",
            "default_transport = error:local only",
            "relay_transport = error:local only",
            "local_transport = error:local only",
            "alias_maps =",
            "alias_database =",
            "smtpd_relay_restrictions = reject_unauth_destination",
            "virtual_mailbox_domains = example.com",
            "virtual_mailbox_maps = texthash:%s/etc/mailboxes" % d,
            "virtual_transport = discard:",
            *(["message_size_limit = %d" % message_size_limit] if message_size_limit else []),
            "",
        ]))
        self.port = _free_port()
        _write(d + "/etc/master.cf", "\n".join([
            "127.0.0.1:%d inet n - n - - smtpd" % self.port,
            "pickup    unix  n - n 60 1 pickup",
            "cleanup   unix  n - n - 0 cleanup",
            "qmgr      unix  n - n 300 1 qmgr",
            "rewrite   unix  - - n - - trivial-rewrite",
            "bounce    unix  - - n - 0 bounce",
            "defer     unix  - - n - 0 bounce",
            "trace     unix  - - n - 0 bounce",
            "verify    unix  - - n - 1 verify",
            "proxymap  unix  - - n - - proxymap",
            "error     unix  - - n - - error",
            "retry     unix  - - n - - error",
            "discard   unix  - - n - - discard",
            "anvil     unix  - - n - 1 anvil",
            "scache    unix  - - n - 1 scache",
            "postlog   unix-dgram n - n - 1 postlogd",
            "",
        ]))
        subprocess.run([POSTFIX, "-c", d + "/etc", "start"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        self.close()
        raise RuntimeError("the benchmark's Postfix does not listen")

    def server(self):
        return "127.0.0.1:%d" % self.port

    def log(self):
        try:
            with open(self.dir + "/log/maillog", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def settled_log(self, since, quiet=0.3):
        """The log after offset `since`, once the sessions' disconnect lines
        have come and nothing has been added for `quiet` seconds."""
        text, last = "", None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            text = self.log()[since:]
            if "disconnect from" in text and text == last:
                break
            last = text
            time.sleep(quiet)
        return text

    def rcpt_commands(self, since):
        """RCPT commands of the sessions logged after offset `since`, once
        their disconnect lines have come (smtpd logs rcpt=ok/all, or rcpt=all
        when none was refused)."""
        text = self.settled_log(since)
        return sum(int(m.group(1)) for m in re.finditer(r" rcpt=(?:\d+/)?(\d+)", text))

    def messages(self, since):
        """What the sessions logged after offset `since` delivered: the
        messages queued, the sum of their sizes (the DATA as Postfix took it,
        its own Received line included), the recipients of them, and the
        RCPT commands."""
        text = self.settled_log(since, quiet=1.0)
        queued = [(int(m.group(1)), int(m.group(2))) for m in re.finditer(
            r"qmgr\[\d+\]: \w+: from=<[^>]*>, size=(\d+), nrcpt=(\d+)", text)]
        rcpts = sum(int(m.group(1)) for m in re.finditer(r" rcpt=(?:\d+/)?(\d+)", text))
        return (len(queued), sum(size for size, _ in queued), sum(n for _, n in queued), rcpts)

    def close(self):
        subprocess.run([POSTFIX, "-c", self.dir + "/etc", "stop"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        shutil.rmtree(self.dir, ignore_errors=True)
