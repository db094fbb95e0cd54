"""Zepo's benchmarks: zepo-send against peers measured in the same run.

Makes every input in a temporary folder, runs ours and the peers in turn
(round robin, so that a noisy neighbour hits both alike), keeps the best time
and the lowest peak memory of each, and prints one table with the ratio
ours/peer and whether it meets its target. Time is wall-clock time of the
whole process (start-up included); peak memory is the child's maximum
resident set size from wait4(), the figure GNU time prints as %M. All files
are read from a warm page cache. Network traffic stays on 127.0.0.1.

The targets hold at the base sizes (25 MB, 1,000,000 rows, 10 MB to 10,000
recipients, a journal of 1,000,000 lines) and for a render of 250 MB; a tenth and ten times of each show
how the cost grows, and at a tenth start-up weighs more. The exit status is
1 when a target is missed.

Run through bench/run.sh, which builds what this needs.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import relay  # noqa: E402
import vrx  # noqa: E402

PYTHON = "/usr/bin/python3"  # Debian's: its email and smtplib are the peers
WITH_XVFB = os.path.join(HERE, "..", "scripts", "with-xvfb.sh")
SENDER = "a@b.example"
TYPED = "c@d.example"
MB = 1_000_000
MiB = 1 << 20
# Addresses of 35 bytes on average ("user0000001@" and 23 more), beside the
# 23 of the default list.
LONG_DOMAIN = b"mail.example-company.de"
MEASURE = None  # the measure launcher, set by main()


# --- running and measuring -------------------------------------------------


@dataclass
class Run:
    seconds: float
    peak_kb: int
    out: bytes  # captured standard output, when asked for


# A command given as [NO_HUGE_PAGES, ...] runs with transparent huge pages
# turned off for it: its MADV_HUGEPAGE hints are then ignored.
NO_HUGE_PAGES = "--no-huge-pages"


def run_once(cmd, capture=False):
    """Runs cmd with stdout to /dev/null (or captured) under the measure
    launcher, and returns its cost."""
    launcher = [MEASURE]
    if cmd[0] == NO_HUGE_PAGES:
        launcher.append(cmd[0])
        cmd = cmd[1:]
    with tempfile.TemporaryFile() as err, tempfile.TemporaryFile() as out, \
            tempfile.NamedTemporaryFile("r") as result:
        status = subprocess.call([*launcher, result.name, *cmd], stdin=subprocess.DEVNULL,
                                 stdout=out if capture else subprocess.DEVNULL, stderr=err)
        wall_ns, peak_kb = map(int, result.read().split())
        if status != 0:
            err.seek(0)
            sys.exit("failed (%d): %s\n%s"
                     % (status, " ".join(cmd), err.read().decode(errors="replace")[-2000:]))
        out.seek(0)
        return Run(wall_ns / 1e9, peak_kb, out.read())


@dataclass
class Best:
    seconds: float = float("inf")
    peak_kb: int = 1 << 62
    runs: int = 0

    def add(self, r):
        self.seconds = min(self.seconds, r.seconds)
        self.peak_kb = min(self.peak_kb, r.peak_kb)
        self.runs += 1


# A command faster than this runs three times a round: cheap runs buy a
# steadier best time on a machine that others share.
QUICK = 0.3


def measure(commands, rounds, budget, check=None):
    """Runs every named command once per round (a quick one three times),
    round robin, for up to `rounds` rounds or until `budget` seconds have
    passed (one round at least). `check(name, run)` may look at captured
    output; returns {name: Best}."""
    best = {name: Best() for name in commands}
    start = time.perf_counter()
    for i in range(rounds):
        if i > 0 and time.perf_counter() - start > budget:
            break
        for name, (cmd, capture) in commands.items():
            for _ in range(1 if i == 0 or best[name].seconds >= QUICK else 3):
                r = run_once(cmd, capture)
                if check:
                    check(name, r)
                best[name].add(r)
    print("  %s runs" % ", ".join("%s %d" % (n, b.runs) for n, b in best.items()),
          file=sys.stderr, flush=True)
    return best


# --- the table ---------------------------------------------------------------


@dataclass
class Row:
    bench: str
    size: str
    ours: float  # seconds, or MB for a memory row
    ours_mb: float  # peak memory of ours, MB (None for a memory row)
    peer: str
    peer_value: float
    peer_mb: float
    target: float  # ours/peer must not exceed this
    memory: bool = False
    judged: bool = True  # the target holds at the base size only
    count: bool = False  # ours and peer are counts, not times
    absolute: bool = False  # a memory row of peaks, not of growth over idle

    @property
    def missed(self):
        return self.judged and self.ratio > self.target

    @property
    def ratio(self):
        return self.ours / self.peer_value


def fmt_time(s):
    return "%.0f ms" % (s * 1e3) if s >= 0.1 else "%.1f ms" % (s * 1e3)


def fmt_count(n):
    return "%d" % n if n == int(n) else "%.2f" % n


def fmt_mb(mb):
    return "" if mb is None else "%.0f MB" % mb


def fmt_ratio(r):
    return "%.3fx" % r if r < 0.1 else "%.2fx" % r


def print_table(rows, out=sys.stdout):
    head = ("benchmark", "size", "ours", "ours peak", "peer", "peer", "peer peak",
            "ours/peer", "target", "")
    cells = [head]
    for r in rows:
        if r.count:
            ours, peer = fmt_count(r.ours), fmt_count(r.peer_value)
        elif r.memory:
            ours, peer = ("" if r.absolute else "+") + fmt_mb(r.ours), fmt_mb(r.peer_value)
        else:
            ours, peer = fmt_time(r.ours), fmt_time(r.peer_value)
        cells.append((r.bench, r.size, ours, fmt_mb(r.ours_mb), r.peer, peer,
                      fmt_mb(r.peer_mb), fmt_ratio(r.ratio),
                      "<= %gx" % r.target if r.judged else "",
                      "" if not r.judged else "MISS" if r.missed else "pass"))
    widths = [max(len(c[i]) for c in cells) for i in range(len(head))]
    right = {2, 3, 5, 6, 7}
    for n, c in enumerate(cells):
        line = "  ".join(
            c[i].rjust(widths[i]) if i in right else c[i].ljust(widths[i])
            for i in range(len(head)))
        print(line.rstrip(), file=out)
        if n == 0:
            print("  ".join("-" * w for w in widths), file=out)


def print_growth(series, out=sys.stdout):
    """Cost at a tenth, once and ten times the size. The marginal cost of
    going from 1x to 10x, per unit of size, over that from 0.1x to 1x: 1.00
    is linear; start-up costs cancel out."""
    def marginal(t):
        return (t[2] - t[1]) / (t[1] - t[0]) / 10

    cells = [("benchmark", "sizes", "ours 0.1x", "ours 1x", "ours 10x", "marginal", "peer",
              "marginal")]
    for name, points in series.items():
        if len(points) != 3:
            continue
        ours = [p[1] for p in points]
        peer = [p[3] for p in points]
        cells.append((name, " / ".join(p[0] for p in points), *map(fmt_time, ours),
                      "%.2f" % marginal(ours), points[0][2], "%.2f" % marginal(peer)))
    if len(cells) == 1:
        return
    print(file=out)
    widths = [max(len(c[i]) for c in cells) for i in range(len(cells[0]))]
    for n, c in enumerate(cells):
        print("  ".join(c[i].rjust(widths[i]) if i in (2, 3, 4, 5, 7) else c[i].ljust(widths[i])
                        for i in range(len(c))).rstrip(), file=out)
        if n == 0:
            print("  ".join("-" * w for w in widths), file=out)


# --- inputs --------------------------------------------------------------------


class Inputs:
    def __init__(self, folder):
        self.folder = folder

    def path(self, name):
        return os.path.join(self.folder, name)

    def attachment(self, size, pieces=False):
        """A file of random bytes, laid out as a user's file is: written with
        ordinary writes of 128 KiB (the size cp and cat use) and copied into
        place with cp. The page cache keeps a file in pieces about as large
        as the writes that made it, and large pieces read faster: written in
        16 MB pieces (pieces=True), the file is shown beside, not judged."""
        p = self.path("anhang-%d%s.bin" % (size, "-16mb" if pieces else ""))
        if os.path.exists(p):
            return p
        piece = 16 * MB if pieces else 128 * 1024
        written = p + ".neu" if not pieces else p
        with open(written, "wb", buffering=0) as f:
            left = size
            while left:
                n = min(left, piece)
                f.write(os.urandom(n))
                left -= n
        if not pieces:
            subprocess.run(["cp", written, p], check=True)
            os.remove(written)
        return p

    def recipient_list(self, rows, domain=vrx.DOMAIN, repeats=False):
        """A .vrx of `rows` addresses, and the envelope a send gets from it."""
        tag = "%d-%s%s" % (rows, domain.decode(), "-repeats" if repeats else "")
        p, txt = self.path("liste-%s.vrx" % tag), self.path("rcpt-%s.txt" % tag)
        if not os.path.exists(p):
            vrx.make_vrx(p, rows, domain, repeats)
            with open(txt, "wb") as f:
                f.writelines(a + b"\n" for a in vrx.envelope(rows, domain, repeats))
                f.write(TYPED.encode() + b"\n")
        return p, txt


def size_label(n, unit):
    if unit == "B":
        return "%g MB" % (n / MB)
    if unit == "MiB":
        return "%g GiB" % (n / 1024 / MiB) if n >= 1024 * MiB else "%g MiB" % round(n / MiB, 2)
    if n >= 1_000_000:
        return "%gM %s" % (n / 1_000_000, unit)
    if n >= 1000:
        return "%gk %s" % (n / 1000, unit)
    return "%d %s" % (n, unit)


# --- the benchmarks --------------------------------------------------------------


class Bench:
    def __init__(self, zepo_send, floor, read_floor, folder, rounds, budget):
        self.zepo = zepo_send
        self.floor = floor
        self.read_floor = read_floor
        self.inputs = Inputs(folder)
        self.rounds = rounds
        self.budget = budget
        self.rows = []
        self.judged = True  # whether rows added now are at the size their target is for
        # Inputs scaled below the base sizes measure start-up more than the
        # work: their rows show ratios but judge no target.
        self.full_size = True
        # benchmark -> [(size, ours seconds, peer, peer seconds)], for growth
        self.series = {}
        self.notes = []  # lines printed under the table

    def add(self, row, judged=True):
        """Adds a row; judged=False shows it without its target."""
        row.judged = judged and self.judged and self.full_size
        self.rows.append(row)

    def ours(self, *args):
        return [self.zepo, "--from", SENDER, "--to", TYPED, "--subject", "S", *args]

    def note(self, text):
        print(text, file=sys.stderr, flush=True)

    # Render: --render of a message with one attachment, against base64 -w 72
    # and cat of the file. The large size has targets of its own. Where a
    # size takes more than one piece of 16 MB, the same size written in such
    # pieces is shown beside.
    def render(self, size, with_python, large):
        f = self.inputs.attachment(size)
        tiny = self.inputs.attachment(1000)
        label = size_label(size, "B")
        self.note("render, %s attachment" % label)

        rendered = run_once(self.ours("--attach", f, "--render"), capture=True).out
        if len(rendered) < size * 4 // 3 or not rendered.endswith(b"\r\n.\r\n"):
            sys.exit("zepo-send --render gave %d bytes for a %d-byte file" % (len(rendered), size))

        commands = {
            "ours": (self.ours("--attach", f, "--render"), False),
            "idle": (self.ours("--attach", tiny, "--render"), False),
            "base64": (["base64", "-w", "72", f], False),
        }
        if large:
            commands["cat"] = (["cat", f], False)
        pieces = size > 16 * MB
        if pieces:
            p = self.inputs.attachment(size, pieces=True)
            commands["ours, pieces"] = (self.ours("--attach", p, "--render"), False)
            commands["base64, pieces"] = (["base64", "-w", "72", p], False)
            if large:
                commands["cat, pieces"] = (["cat", p], False)
        if with_python:
            commands["email"] = ([PYTHON, os.path.join(HERE, "render_email.py"),
                                  SENDER, "S", "-", f], False)
        b = measure(commands, self.rounds, self.budget)
        for mode, bench in (("", "render"), (", pieces", "render, 16 MB pieces")):
            if mode and not pieces:
                continue
            ours = b["ours" + mode]
            peers = [("base64 -w 72", "base64", 0.3 if large else 0.4)]
            if large:
                peers.append(("cat", "cat", 3.0))
            for peer, name, target in peers:
                peer_run = b[name + mode]
                row = Row(bench, label, ours.seconds, ours.peak_kb / 1e3, peer, peer_run.seconds,
                          peer_run.peak_kb / 1e3, target)
                self.add(row, judged=not mode)
        ours = b["ours"]
        if with_python:
            self.add(Row("render", label, ours.seconds, ours.peak_kb / 1e3,
                         "python email", b["email"].seconds, b["email"].peak_kb / 1e3, 0.1))
        self.series.setdefault("render", []).append(
            (label, ours.seconds, "base64 -w 72", b["base64"].seconds))
        above_idle = (ours.peak_kb - b["idle"].peak_kb) / 1e3
        self.add(Row("render memory over idle", label, above_idle, None,
                     "file size", size / MB, None, 3.0, memory=True))

    # Recipient-list read: --recipients of one .vrx file, against the floor
    # reader of the same work, with the kernel's huge pages and without, and
    # beside the bound below any reader: the address column printed as it
    # is, with no check and no repeat removal.
    def read(self, rows, with_python, domain=vrx.DOMAIN, repeats=False):
        f, txt = self.inputs.recipient_list(rows, domain, repeats)
        label = size_label(rows, "rows")
        if domain != vrx.DOMAIN:
            label += ", %d B addresses" % len(vrx.address(0, domain))
        if repeats:
            label += ", 30 % repeats"
        self.note("recipient-list read, %s" % label)

        with open(txt, "rb") as t:
            envelope = t.read()
        ours_cmd = self.ours("--list", f, "--recipients")
        floor_cmd = [self.read_floor, TYPED, f]
        if run_once(ours_cmd, capture=True).out != envelope:
            sys.exit("zepo-send --recipients does not list the %d addresses of %s" % (rows, f))
        if run_once(floor_cmd, capture=True).out != envelope:
            sys.exit("read-floor does not give what zepo-send --recipients gives for %s" % f)

        walk_cmd = [self.read_floor, "--walk", TYPED, f]
        walked = run_once(walk_cmd, capture=True).out
        if walked.count(b"\n") != rows + 1 or (not repeats and walked != envelope):
            sys.exit("read-floor --walk does not print the %d cells of %s" % (rows, f))

        reader = [PYTHON, os.path.join(HERE, "read_vrx.py"), f]
        # The reference must do the whole job too. Checked apart: the timed
        # runs write to /dev/null, as ours do (into a file it is 30 % slower).
        if with_python and run_once(reader, capture=True).out + TYPED.encode() + b"\n" != envelope:
            sys.exit("read_vrx.py does not list the %d addresses of %s" % (rows, f))

        commands = {
            "ours": (ours_cmd, False),
            "ours, no huge pages": ([NO_HUGE_PAGES] + ours_cmd, False),
            "floor": (floor_cmd, False),
            "floor, no huge pages": ([NO_HUGE_PAGES] + floor_cmd, False),
            "walk": (walk_cmd, False),
            # Each program with no list: what it holds before it reads one
            # (for ours, the toolkit's libraries, about 4 MB).
            "ours idle": (self.ours("--recipients"), False),
            "floor idle": ([self.read_floor, TYPED], False),
        }
        if not repeats:
            commands["cat"] = (["cat", f], False)
        if with_python:
            commands["python"] = (reader, False)
        b = measure(commands, self.rounds, self.budget)
        ours = b["ours"]
        for mode in ("", ", no huge pages"):
            o, fl = b["ours" + mode], b["floor" + mode]
            self.add(Row("recipient-list read" + mode, label, o.seconds, o.peak_kb / 1e3,
                         "read-floor", fl.seconds, fl.peak_kb / 1e3, 1.0))
            # What the reading costs is judged, each program's peak less its
            # own idle; the whole peaks are shown beside.
            self.add(Row("recipient-list memory over idle" + mode, label,
                         (o.peak_kb - b["ours idle"].peak_kb) / 1e3, None, "read-floor",
                         (fl.peak_kb - b["floor idle"].peak_kb) / 1e3, None, 1.1, memory=True,
                         absolute=True))
            self.add(Row("recipient-list peak RSS" + mode, label, o.peak_kb / 1e3, None,
                         "read-floor", fl.peak_kb / 1e3, None, 1.1, memory=True, absolute=True),
                     judged=False)
        # For scale only, the bound below any reader and cat: the floor
        # itself does what ours does, so the floor rows above are the targets.
        self.add(Row("recipient-list read", label, ours.seconds, ours.peak_kb / 1e3,
                     "walk, no check", b["walk"].seconds, b["walk"].peak_kb / 1e3, 1.0),
                 judged=False)
        if not repeats:
            self.add(Row("recipient-list read", label, ours.seconds, ours.peak_kb / 1e3,
                         "cat", b["cat"].seconds, b["cat"].peak_kb / 1e3, 8), judged=False)
        if domain == vrx.DOMAIN and not repeats:
            self.series.setdefault("recipient-list read", []).append(
                (label, ours.seconds, "read-floor", b["floor"].seconds))
        if with_python:
            self.add(Row("recipient-list read", label, ours.seconds, ours.peak_kb / 1e3,
                         "python reader", b["python"].seconds,
                         b["python"].peak_kb / 1e3, 0.1))

    # Bulk send: one message to a list of recipients through smtp-sink.
    def send(self, port, size, rows, with_python):
        f = self.inputs.attachment(size)
        lst, txt = self.inputs.recipient_list(rows)
        rcpts = rows + 1  # and the typed recipient
        label = "%s x %s" % (size_label(size, "B"), size_label(rows, "rcpt"))
        self.note("bulk send, %s" % label)

        message = self.inputs.path("message-%d-%d.eml" % (size, rows))
        with open(message, "wb") as m:
            m.write(run_once(self.ours("--attach", f, "--list", lst, "--render"),
                             capture=True).out)

        server = "127.0.0.1:%d" % port
        # Every client on one CPU of its own, the sink elsewhere: a client
        # that spreads over CPUs would measure the scheduler.
        pin = ["taskset", "-c", str(os.cpu_count() - 1)]
        send_ours = self.ours("--attach", f, "--list", lst, "--server", server)
        commands = {
            "ours": (pin + send_ours, True),
            "floor": (pin + [self.floor, "127.0.0.1", str(port), str(rcpts), message], True),
        }
        if with_python:
            commands["smtplib"] = (pin + [PYTHON, os.path.join(HERE, "send_smtplib.py"),
                                          "127.0.0.1", str(port), SENDER, txt, message], True)
        # The floor's own figures of its best round trip and transfer, for the
        # notes; its row is its whole run, timed as ours is.
        floor = {"rtt": float("inf"), "data": float("inf")}

        def check(name, r):
            text = r.out.decode(errors="replace")
            if name == "floor":
                m = re.search(r"rtt_ns=(\d+) data_ns=(\d+)", text)
                floor["rtt"] = min(floor["rtt"], int(m.group(1)) / 1e9)
                floor["data"] = min(floor["data"], int(m.group(2)) / 1e9)
            elif "versendet: %d\n" % rcpts not in text:
                sys.exit("%s did not deliver to all %d recipients:\n%s" % (name, rcpts, text))

        b = measure(commands, self.rounds, self.budget, check)
        ours = b["ours"]
        if with_python:
            self.add(Row("bulk send", label, ours.seconds, ours.peak_kb / 1e3,
                         "python smtplib", b["smtplib"].seconds,
                         b["smtplib"].peak_kb / 1e3, 0.5))
        floor_s = b["floor"].seconds
        self.add(Row("bulk send", label, ours.seconds, ours.peak_kb / 1e3,
                     "smtp-floor", floor_s, b["floor"].peak_kb / 1e3, 1.1))
        if self.judged:
            # HELO, MAIL FROM, each RCPT TO, DATA, the end of the data, QUIT.
            exchanges = rcpts + 5
            ours_calls = syscalls(send_ours) / exchanges
            floor_calls = syscalls([self.floor, "127.0.0.1", str(port), str(rcpts),
                                    message]) / exchanges
            self.add(Row("system calls per exchange", label, ours_calls, None, "limit", 5, None,
                         1.0, count=True))
            self.notes.append("system calls per exchange (strace -c -f, whole process): "
                              "ours %.2f, floor %.2f" % (ours_calls, floor_calls))
        self.series.setdefault("bulk send", []).append((label, ours.seconds, "smtp-floor",
                                                        floor_s))
        if self.judged:
            self.journal_cost(pin + send_ours, rcpts, label)
        self.note("  floor: round trip %.1f us, %d bytes in %s (%.0f MB/s)" % (
            floor["rtt"] * 1e6, os.path.getsize(message), fmt_time(floor["data"]),
            os.path.getsize(message) / floor["data"] / MB))
        if with_python and self.judged:
            self.notes.append(
                "bulk send %s: the floor itself takes %.2fx of smtplib's time, round trip %.1f us"
                % (label, floor_s / b["smtplib"].seconds, floor["rtt"] * 1e6))


    # What the journal costs a send: the same send with --journal into a
    # fresh file (in the inputs' folder, on the disk that holds them:
    # fdatasync as a user's state folder has it) and without, in the same
    # rounds; both through the same sh that removes the file first.
    def journal_cost(self, send, rcpts, label):
        self.note("bulk send with the journal, %s" % label)
        path = self.inputs.path("send.journal")
        fresh = ["sh", "-c", 'rm -f "$0" && exec "$@"', path]
        commands = {"with": (fresh + send + ["--journal", path], True),
                    "without": (fresh + send, True)}

        def check(name, r):
            if "versendet: %d\n" % rcpts not in r.out.decode(errors="replace"):
                sys.exit("zepo-send did not deliver to all %d recipients" % rcpts)
            if name == "with":
                with open(path, "rb") as j:
                    if j.read().count(b"\nangenommen\t") != rcpts:
                        sys.exit("the journal does not name the %d recipients" % rcpts)

        b = measure(commands, self.rounds, self.budget, check)
        self.add(Row("journal cost, send", label, b["with"].seconds, b["with"].peak_kb / 1e3,
                     "without --journal", b["without"].seconds, b["without"].peak_kb / 1e3, 1.05))

    # Journal read: what the press of "eMail verschicken" reads before it asks
    # whether to go on to the rest. A journal of `lines` lines (a mailing to
    # about half as many recipients) read and split by an envelope of `lines`
    # addresses, against the same with std::getline and a std::unordered_map
    # of the addresses; the time is that of the work alone, measured in the
    # helper, the envelope made before.
    def journal(self, helper, lines):
        label = size_label(lines, "lines")
        self.note("journal read, %s" % label)
        path = self.inputs.path("journal-%d" % lines)
        if not os.path.exists(path):
            subprocess.run([helper, "make", path, str(lines)], check=True)
        commands = {name: ([helper, name, path, str(lines)], True) for name in ("ours", "map")}
        work, counts = {}, {}

        def check(name, r):
            m = re.search(rb"^(.*) work_ms=([0-9.]+)$", r.out, re.M)
            if not m:
                sys.exit("journal-read %s printed no time:\n%s" % (name, r.out[-500:]))
            counts.setdefault(name, m.group(1))
            work[name] = min(work.get(name, float("inf")), float(m.group(2)) / 1e3)

        b = measure(commands, self.rounds, self.budget, check)
        if counts["ours"] != counts["map"]:
            sys.exit("journal-read: ours gives %s, the map %s" % (counts["ours"], counts["map"]))
        ours, peer = b["ours"], b["map"]
        self.add(Row("journal read and split", label, work["ours"], ours.peak_kb / 1e3,
                     "unordered_map", work["map"], peer.peak_kb / 1e3, 0.5))
        if self.judged:  # well under a second; the limit is for the base size
            self.add(Row("journal read and split", label, work["ours"], None, "limit", 0.25,
                         None, 1.0))
        self.add(Row("journal peak RSS", label, ours.peak_kb / 1e3, None, "unordered_map",
                     peer.peak_kb / 1e3, None, 1.1, memory=True, absolute=True))
        self.series.setdefault("journal read and split", []).append(
            (label, work["ours"], "unordered_map", work["map"]))

    # Relay: one message to a list with stale addresses through a Postfix with
    # Debian's default limits, against the same list without them: spread out,
    # and as a dead block of 150 at the start (an old domain in a sorted list).
    def relay(self, size, rows):
        why = relay.why_unavailable()
        if why:
            self.notes.append("relay send skipped: " + why)
            return
        label = "%s x %s" % (size_label(size, "B"), size_label(rows, "rcpt"))
        self.note("relay send, %s, 5 %% unknown" % label)
        f = self.inputs.attachment(size)
        known, mixed, clean = self.relay_lists(rows)
        dead = [vrx.address(rows + i) for i in range(150)]  # no mailboxes: 550 5.1.1
        dead_first = self.inputs.path("relay-dead-first.vrx")
        vrx.make_vrx_of(dead_first, dead + known)
        # The typed recipient is one of the list: left out as a repeat.
        typed = known[0].decode()
        postfix = relay.Relay([a.decode() for a in known])
        try:
            cmd, check = self.relay_send(postfix, typed, f, known)
            commands = {"ours": (cmd(mixed), True), "clean": (cmd(clean), True),
                        "dead first": (cmd(dead_first), True)}
            b = measure(commands, self.rounds, self.budget, check)
            since = len(postfix.log())
            check("ours", run_once(cmd(mixed), capture=True))
            rcpts = postfix.rcpt_commands(since)
        finally:
            postfix.close()
        self.add(Row("relay send, 5 % unknown", label, b["ours"].seconds,
                     b["ours"].peak_kb / 1e3, "same, none unknown", b["clean"].seconds,
                     b["clean"].peak_kb / 1e3, 1.5))
        self.add(Row("relay send, 150 dead first", label, b["dead first"].seconds,
                     b["dead first"].peak_kb / 1e3, "same, none unknown", b["clean"].seconds,
                     b["clean"].peak_kb / 1e3, 1.5))
        self.add(Row("relay RCPT commands", size_label(rows, "rcpt"), rcpts, None,
                     "recipients", rows, None, 2.0, count=True))

    def relay_send(self, postfix, typed, attachment, known):
        """The relay benchmarks' send of a list, and its check that every
        known address got the message."""
        def cmd(lst):
            return [self.zepo, "--from", SENDER, "--to", typed, "--subject", "S",
                    "--attach", attachment, "--list", lst, "--server", postfix.server()]

        def check(name, r):
            text = r.out.decode(errors="replace")
            if "versendet: %d\n" % len(known) not in text:
                sys.exit("%s did not deliver to all %d valid recipients:\n%s"
                         % (name, len(known), text[-2000:]))
        return cmd, check

    def relay_lists(self, rows):
        """The relay benchmarks' lists: `rows` addresses with every 20th (5 %)
        unknown, numbers 10, 30, 50 and so on, and the same without them.
        Returns the known addresses and the two .vrx files."""
        everyone = [vrx.address(i) for i in range(rows)]
        known = [a for i, a in enumerate(everyone) if i % 20 != 10]
        mixed = self.inputs.path("relay-mixed-%d.vrx" % rows)
        clean = self.inputs.path("relay-clean-%d.vrx" % rows)
        if not os.path.exists(mixed):
            vrx.make_vrx_of(mixed, everyone)
            vrx.make_vrx_of(clean, known)
        return known, mixed, clean

    # A large message through a private Postfix with Debian's defaults (its
    # message size limit raised, which a 20 MiB attachment exceeds): the
    # list with 5 % unknown spread through it against the same list without
    # them. Postfix closes a transaction's budget at its errors, so every
    # message the client sends again costs the message's bytes: the bytes
    # on the wire (the sum of the DATA sizes that Postfix logged, from one
    # run of each) and the time, against the clean list's (targets 2x).
    def relay_large(self, size, rows):
        why = relay.why_unavailable()
        if why:
            self.notes.append("relay send of a large message skipped: " + why)
            return
        label = "%s x %s" % (size_label(size, "MiB"), size_label(rows, "rcpt"))
        self.note("relay send, %s, 5 %% unknown" % label)
        f = self.inputs.attachment(size)
        known, mixed, clean = self.relay_lists(rows)
        typed = known[0].decode()
        postfix = relay.Relay([a.decode() for a in known], message_size_limit=4 * size + MB)
        try:
            cmd, check = self.relay_send(postfix, typed, f, known)
            commands = {"mixed": (cmd(mixed), True), "clean": (cmd(clean), True)}
            b = measure(commands, self.rounds, self.budget, check)
            wire = {}
            for name, (c, _) in commands.items():
                since = len(postfix.log())
                check(name, run_once(c, capture=True))
                wire[name] = postfix.messages(since)
        finally:
            postfix.close()
        for name, (messages, size_sum, nrcpt, rcpts) in wire.items():
            if nrcpt != len(known):
                sys.exit("Postfix queued the message for %d recipients of the %s list, not %d"
                         % (nrcpt, name, len(known)))
            self.note("  %s list: %d messages, %.0f MB of DATA, %d RCPT TO" % (
                name, messages, size_sum / MB, rcpts))
        self.add(Row("relay send, 5 % unknown", label, b["mixed"].seconds,
                     b["mixed"].peak_kb / 1e3, "same, none unknown", b["clean"].seconds,
                     b["clean"].peak_kb / 1e3, 2.0))
        self.add(Row("relay bytes on the wire", label, wire["mixed"][1] / MB, None,
                     "same, none unknown", wire["clean"][1] / MB, None, 2.0, memory=True,
                     absolute=True))
        self.add(Row("relay messages", label, wire["mixed"][0], None, "same, none unknown",
                     wire["clean"][0], None, 2.0, count=True), judged=False)
        self.add(Row("relay RCPT commands", label, wire["mixed"][3], None, "recipients",
                     rows, None, 2.0, count=True), judged=False)

    # A relay that caps the RCPT attempts of a connection, refused ones
    # included (script-sink --cap-attempts 20: "450 Too many recipient
    # attempts" beyond, each such answer after a pause of 3 s), with 5 %
    # unknown addresses mixed into the list, against the same list without
    # them: every valid address gets the message once, no connection carries
    # more than one message, in no more than 1.5x the time.
    def relay_cap(self, script_sink, size, rows, cap=20):
        label = "%s x %s, cap %d" % (size_label(size, "B"), size_label(rows, "rcpt"), cap)
        self.note("relay send, %s, 5 %% unknown" % label)
        f = self.inputs.attachment(size)
        known, mixed, clean = self.relay_lists(rows)
        typed = known[0].decode()
        cases = {"mixed": (mixed, ["--unknown-mod", "20", "10"]), "clean": (clean, [])}
        best = {name: Best() for name in cases}
        summaries = {}
        start = time.perf_counter()
        # Two rounds at least: the pauses alone take seconds.
        for i in range(max(2, self.rounds)):
            if i > 1 and time.perf_counter() - start > self.budget:
                break
            for name, (lst, unknown) in cases.items():
                sink = ScriptSink(script_sink, ["--cap-attempts", str(cap), "--check-once",
                                                *unknown])
                try:
                    r = run_once([self.zepo, "--from", SENDER, "--to", typed, "--subject", "S",
                                  "--attach", f, "--list", lst, "--server",
                                  "127.0.0.1:%d" % sink.port], capture=True)
                finally:
                    sink.close()
                got = sink.summary
                if got.get("distinct") != len(known) or got.get("twice") != 0 or \
                        got.get("delivered") != len(known) or got.get("most_messages", 9) > 1:
                    sys.exit("the capped relay got, for the %s list: %s (%d valid)\n%s"
                             % (name, got, len(known), r.out.decode(errors="replace")[-2000:]))
                best[name].add(r)
                summaries[name] = got
        print("  %s runs" % ", ".join("%s %d" % (n, b.runs) for n, b in best.items()),
              file=sys.stderr, flush=True)
        for name, got in summaries.items():
            self.note("  %s list: %d connections, at most %d message each, %d RCPT TO past the "
                      "cap" % (name, got["connections"], got["most_messages"], got["over_cap"]))
        self.add(Row("relay send, 5 % unknown", label, best["mixed"].seconds,
                     best["mixed"].peak_kb / 1e3, "same, none unknown", best["clean"].seconds,
                     best["clean"].peak_kb / 1e3, 1.5))
        self.notes.append(
            "relay send %s: %d connections for the list with 5 %% unknown, %d for the clean "
            "list, each with at most one message; RCPT TO past the cap: %d and %d (a 3 s pause "
            "each)" % (label, summaries["mixed"]["connections"], summaries["clean"]["connections"],
                       summaries["mixed"]["over_cap"], summaries["clean"]["over_cap"]))

    # Peak memory of --render and of a send (one recipient: lists aside) as
    # the attachment grows: one block buffer, whatever the size.
    def memory(self, port, sizes):
        base = sizes[0]
        server = "127.0.0.1:%d" % port
        for what, args in (("render", ["--render"]), ("send", ["--server", server])):
            peaks = {}
            for size in sizes:
                f = self.inputs.attachment(size)
                self.note("%s peak memory, %s attachment" % (what, size_label(size, "MiB")))
                b = measure({"ours": (self.ours("--attach", f, *args), False)}, 1, 0)
                peaks[size] = b["ours"].peak_kb / 1e3
            for size in sizes[1:]:
                self.add(Row("%s peak RSS" % what, size_label(size, "MiB"), peaks[size], None,
                             "with " + size_label(base, "MiB"), peaks[base], None, 1.1,
                             memory=True, absolute=True))

    # The longest time the window does not answer, from the press of "eMail
    # verschicken" to the end of the send, as a screen reader meets it: the
    # real main window under Xvfb, asked over the accessibility bus by
    # gap_probe.py. Against smtp-sink with a large attachment, and while a
    # name is looked up that a silent resolver never answers; the list of a
    # million rows is window_vs_cli's, the press with a long journal
    # journal_press's, and every way a long mailing can end outcomes'.
    def gap(self, send_gap, port, size, rows):
        server = "127.0.0.1:%d" % port
        f = self.inputs.attachment(size)
        lst, _ = self.inputs.recipient_list(rows)
        label = "%s x %s" % (size_label(size, "MiB"), size_label(rows, "rcpt"))
        self.note("window gap, %s" % label)
        best = min(self._gap([send_gap, server, "--attach", f, "--list", lst], "beendet").gap
                   for _ in range(3))
        self.add(Row("window gap", label, best, None, "limit", 0.050, None, 1.0))
        if os.geteuid() != 0:
            self.note("window gap, silent resolver: skipped (needs root for the namespaces)")
            return
        self.note("window gap, silent resolver")
        resolv = self.inputs.path("resolv.conf")
        with open(resolv, "w") as r:
            r.write("nameserver 127.0.0.1\n")
        # A mount and network namespace of its own: its resolv.conf names a
        # loopback DNS port that swallows every query; the machine's file and
        # network stay as they are.
        script = ('ip link set lo up && mount --bind "$1" /etc/resolv.conf && '
                  '{ "$2" "$3" </dev/null >/dev/null 2>&1 & } && sleep 0.3 && '
                  'shift 3 && "$@"; status=$?; kill $! 2>/dev/null; exit $status')
        cmd = ["unshare", "-m", "-n", "sh", "-c", script, "sh", resolv, PYTHON,
               os.path.join(HERE, "silent_dns.py")] + self._probe(
                   [send_gap, "mail.zepo-bench.test"])
        gap = self._gap(cmd, "Name ist unbekannt", wrap=False).gap
        self.add(Row("window gap", "name lookup, silent DNS", gap, None, "limit", 0.050,
                     None, 1.0))

    # The press of "eMail verschicken" when the message's journal holds an
    # earlier mailing of `lines` entries over the list (send-gap --journal
    # writes it where the window looks): the lists and the journal are read
    # and split off the event loop, the window asks whether to go on to the
    # rest, send-gap answers "An die übrigen senden", and the rest is sent
    # to smtp-sink. The longest wait from the press to the end.
    def journal_press(self, send_gap, port, rows, lines):
        lst, _ = self.inputs.recipient_list(rows)
        small = self.inputs.attachment(MiB)
        label = "press, journal of %s" % size_label(lines, "lines")
        self.note("window gap, %s, list of %s" % (label, size_label(rows, "rows")))
        run = self._gap([send_gap, "127.0.0.1:%d" % port, "--attach", small, "--list", lst,
                         "--journal", str(lines)], "beendet", answered="rest")
        self.add(Row("window gap", label, run.gap, None, "limit", 0.050, None, 1.0))

    # The window against zepo-send, the same mailing in the same run: a list
    # of `rows` rows with a 1 MiB attachment to smtp-sink, and `refused_rows`
    # rows with every second address refused (the text alone) to
    # script-sink. The window is timed from the press to the end, as
    # gap_probe.py times it, but asked nothing meanwhile (--quiet): the
    # probe's few hundred questions a second are work for the window's event
    # loop that no user gives it. One run with the questions gives the list's
    # window gap row and its time beside. zepo-send is timed as a whole
    # process; the window keeps the message's journal, so zepo-send runs
    # with --journal into a fresh file (the target), and once without (shown).
    # Peak memory: the window's against zepo-send's plus the window's own
    # with a list of one address (the toolkit and the program idle). The
    # quiet window and zepo-send --journal run `rounds` times, in turn; the
    # best counts.
    def window_vs_cli(self, send_gap, script_sink, port, rows, refused_rows, rounds=2):
        small = self.inputs.attachment(MiB)
        one, _ = self.inputs.recipient_list(1)
        self.note("window idle: a list of one address")
        idle = self._gap([send_gap, "127.0.0.1:%d" % port, "--attach", small, "--list", one],
                         "beendet")
        journal = self.inputs.path("cli.journal")
        fresh = ["sh", "-c", 'rm -f "$0" && exec "$@"', journal]
        cases = [
            ("%s, 1 MiB" % size_label(rows, "rcpt"), rows, ["--attach", small], None),
            ("%s, half refused" % size_label(refused_rows, "rcpt"), refused_rows, [],
             ["--refuse-odd"]),
        ]
        for label, n, attach, sink_args in cases:
            lst, _ = self.inputs.recipient_list(n)
            self.note("window vs zepo-send, %s" % label)
            runs = {"asked": [], "window": [], "journal": Best(), "plain": Best()}
            order = ["asked"] + ["window", "journal"] * rounds + ["plain"]
            for what in order:
                sink = ScriptSink(script_sink, sink_args) if sink_args else None
                server = "127.0.0.1:%d" % (sink.port if sink else port)
                try:
                    if what in ("asked", "window"):
                        self.note("  the window%s" % (", asked over AT-SPI" if what == "asked"
                                                       else ", asked nothing"))
                        runs[what].append(self._gap(
                            [send_gap, server, *attach, "--list", lst], "beendet",
                            quiet=what == "window"))
                        continue
                    cmd = self.ours(*attach, "--list", lst, "--server", server)
                    if what == "journal":
                        cmd = fresh + cmd + ["--journal", journal]
                    r = run_once(cmd, capture=True)
                    if "versendet: " not in r.out.decode(errors="replace"):
                        sys.exit("zepo-send did not send:\n" + r.out.decode()[-2000:])
                    runs[what].add(r)
                    self.note("  zepo-send%s: %s, peak %.0f MB" % (
                        " --journal" if what == "journal" else "", fmt_time(r.seconds),
                        r.peak_kb / 1e3))
                finally:
                    if sink:
                        sink.close()
            asked = runs["asked"][0]
            window = min(r.seconds for r in runs["window"])
            window_mb = min(r.peak_mb for r in runs["window"] + runs["asked"])
            cli, plain = runs["journal"], runs["plain"]
            if sink_args is None:
                self.add(Row("window gap", "list of %s, from the press" % size_label(n, "rows"),
                             asked.gap, None, "limit", 0.050, None, 1.0))
            self.add(Row("window vs zepo-send", label, window, None, "zepo-send --journal",
                         cli.seconds, cli.peak_kb / 1e3, 1.1))
            self.add(Row("window vs zepo-send", label, window, None, "zepo-send", plain.seconds,
                         plain.peak_kb / 1e3, 1.1), judged=False)
            self.add(Row("window, asked over AT-SPI", label, asked.seconds, None,
                         "zepo-send --journal", cli.seconds, cli.peak_kb / 1e3, 1.1),
                     judged=False)
            allowed = cli.peak_kb / 1e3 + idle.peak_mb
            self.add(Row("window peak RSS", label, window_mb, None, "zepo-send + idle window",
                         allowed, None, 1.0, memory=True, absolute=True))
            self.notes.append("window peak RSS %s: %.0f MB against zepo-send --journal's %.0f MB "
                              "and the idle window's %.0f MB" % (label, window_mb,
                                                                 cli.peak_kb / 1e3, idle.peak_mb))

    # How soon the program ends once its send window was closed while a list
    # was read (exit_probe.py): the worker stops at its next 64 KiB, and the
    # end of the program waits for it. The list's reading through, which the
    # end would wait for without the cancel, is measured beside it.
    def exit_wait(self, send_gap, rows):
        lst, _ = self.inputs.recipient_list(rows)
        label = size_label(rows, "rows")
        self.note("end of the program after closing while reading, %s" % label)
        through = measure({"read through": (self.ours("--list", lst, "--recipients"), False)},
                          self.rounds, self.budget)["read through"].seconds
        cmd = [WITH_XVFB, "--a11y", PYTHON, os.path.join(HERE, "exit_probe.py"), send_gap,
               "127.0.0.1:9", "--list", lst]
        best = None
        for _ in range(3):
            out = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True,
                                 timeout=600).stdout.decode(errors="replace")
            m = re.search(r"exit_ms=([0-9.]+) closed_s=([0-9.]+) result=(.*)", out)
            if not m:
                sys.exit("the exit probe did not end as expected:\n" + out[-2000:])
            if m.group(3).strip():
                # The send began: the list was read before the window closed.
                if self.full_size:
                    sys.exit("the list was read before the send window could be closed:\n"
                             + out[-2000:])
                self.note("  the list was read before the send window closed: no row at this size")
                return
            self.note("  gone %s ms after the main window, send window closed %s s after the press"
                      % m.group(1, 2))
            best = float(m.group(1)) if best is None else min(best, float(m.group(1)))
        self.add(Row("end after closing while reading", label, best / 1e3, None, "limit", 0.100,
                     None, 1.0))
        self.notes.append("end after closing while reading %s: the list read through takes %s "
                          "(zepo-send --recipients), what the end would wait for without the cancel"
                          % (label, fmt_time(through)))

    # The window gap for each way a mailing to a list of `rows` rows ends,
    # one run each: a clean send to smtp-sink (with_clean), a relay with
    # Postfix's limit of 1,000 recipients a transaction (fewer for a list
    # below 100,000) that refuses the message for good after its final dot
    # (554) once 9 % of the list has it, which ends the mailing (a relay that
    # goes down part way is waited out now, not the end), a server that
    # refuses every second address, and "Ja" to the question of "Beenden"
    # once half of the list has it (the sink then answers nothing more, so
    # that the send cannot end first). The message has an attachment of
    # 1 MiB, but for the refusals: there a transaction closes after 9
    # refusals, so it carries the text alone.
    def outcomes(self, send_gap, script_sink, port, rows, with_clean):
        lst, _ = self.inputs.recipient_list(rows)
        small = self.inputs.attachment(MiB)
        name = size_label(rows, "rows")
        # Sends of millions take minutes; a probe waits as long as that.
        deadline = max(600, rows * 0.0006)
        if with_clean:
            label = "%s, clean" % name
            self.note("window gap, %s" % label)
            run = self._gap([send_gap, "127.0.0.1:%d" % port, "--attach", small, "--list", lst],
                            "beendet", deadline=deadline)
            self.add(Row("window gap", label, run.gap, None, "limit", 0.050, None, 1.0))

        limit = max(1, min(1000, rows // 100))
        refuse_after = max(1, rows * 9 // 100 // limit)
        mark = self.inputs.path("halbzeit")
        cases = [
            ("%s, refused after %s" % (name, size_label(refuse_after * limit, "delivered")),
             ["--limit", str(limit), "--refuse-after", str(refuse_after)], ["--attach", small],
             "fehlgeschlagen", refuse_after * limit, None),
            ("%s, half refused" % name, ["--refuse-odd"], [], "beendet", None, None),
            ('%s, "Ja" after %s' % (name, size_label(rows // 2, "delivered")),
             ["--limit", str(limit), "--mark", str(rows // 2), mark], ["--attach", small],
             "abgebrochen", None, mark),
        ]
        for label, sink_args, attach, expected, delivered, cancel in cases:
            self.note("window gap, %s" % label)
            if os.path.exists(mark):
                os.remove(mark)
            sink = ScriptSink(script_sink, sink_args)
            try:
                run = self._gap([send_gap, "127.0.0.1:%d" % sink.port, *attach, "--list", lst],
                                expected, deadline=deadline, cancel=cancel)
            finally:
                got = sink.close()
            if delivered is not None and got != delivered:
                sys.exit("script-sink took the message for %d recipients, not %d" % (got, delivered))
            self.add(Row("window gap", label, run.gap, None, "limit", 0.050, None, 1.0))

    @staticmethod
    def _probe(cmd, deadline=None, cancel=None, quiet=False):
        probe = [WITH_XVFB, "--a11y", PYTHON, os.path.join(HERE, "gap_probe.py")]
        if quiet:
            probe.append("--quiet")
        if deadline:
            probe += ["--deadline", str(int(deadline))]
        if cancel:
            probe += ["--cancel-when", cancel]
        return probe + cmd

    def _gap(self, cmd, expected, wrap=True, deadline=None, cancel=None, answered=None,
             quiet=False):
        """One probe run: its GapRun, once the send ended with expected in its
        status or message (and send-gap answered the question `answered`)."""
        out = subprocess.run(self._probe(cmd, deadline, cancel, quiet) if wrap else cmd,
                             stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=(deadline or 900) + 120).stdout.decode(errors="replace")
        m = re.search(r"gap_ms=([0-9.]+) at_s=([0-9.]+) calls=(\d+) seconds=([0-9.]+) "
                      r"peak_mb=(\d+) answered=(\S+) status=(.*) result=(.*)", out, re.S)
        if not m or expected not in m.group(7) + m.group(8) or (
                answered and answered not in m.group(6).split(",")):
            sys.exit("the window gap probe did not end as expected:\n" + out[-2000:])
        self.note("  longest wait %s ms, %s s after the press; %s questions in %s s; "
                  "window peak %s MB; answered %s; %s" % (*m.group(1, 2, 3, 4, 5, 6),
                                                          m.group(7).strip()))
        return GapRun(float(m.group(1)) / 1e3, float(m.group(4)), float(m.group(5)))


@dataclass
class GapRun:
    """What one run of gap_probe.py measured."""
    gap: float  # the longest wait for an answer, seconds
    seconds: float  # from the press to the end of the send
    peak_mb: float  # the window's peak resident set


def syscalls(cmd):
    """System calls of one run of cmd and its threads (strace -c -f)."""
    with tempfile.NamedTemporaryFile("r") as counts:
        subprocess.run(["strace", "-c", "-f", "-o", counts.name, *cmd], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        for line in counts.read().splitlines():
            f = line.split()
            if f and f[-1] == "total":
                return int(f[3] if len(f) == 6 else f[2])
    sys.exit("strace gave no total for " + " ".join(cmd))


class ScriptSink:
    """bench/script-sink on 127.0.0.1 and a port the kernel picks."""

    def __init__(self, program, args):
        self.proc = subprocess.Popen([program, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("port "):
            sys.exit("script-sink did not start")
        self.port = int(line.split()[1])

    def close(self):
        """Ends the sink; returns how many recipients it took the message
        for. self.summary then holds its summary line's figures."""
        self.proc.stdin.close()
        out = self.proc.stdout.read()
        self.proc.wait()
        self.summary = {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", out.split("summary", 1)[-1])}
        delivered = re.findall(r"delivered (\d+)", out)
        return int(delivered[-1]) if delivered else 0


class Sink:
    """Postfix's smtp-sink on 127.0.0.1 and a port the kernel picks."""

    def __init__(self):
        cmd = ["/usr/sbin/smtp-sink"]
        if os.geteuid() == 0:
            cmd += ["-u", "nobody"]  # it refuses to run as root
        # It has no recipient limit: every RCPT gets 250.
        cmd += ["127.0.0.1:0", "64"]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL)
        self.port = self._listening_port()

    def _listening_port(self):
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                sys.exit("smtp-sink did not start")
            inodes = set()
            fd_dir = "/proc/%d/fd" % self.proc.pid
            for fd in os.listdir(fd_dir):
                try:
                    link = os.readlink(os.path.join(fd_dir, fd))
                except OSError:
                    continue
                if link.startswith("socket:["):
                    inodes.add(link[8:-1])
            with open("/proc/net/tcp") as t:
                for line in t.readlines()[1:]:
                    f = line.split()
                    if f[3] == "0A" and f[9] in inodes:  # 0A: LISTEN
                        return int(f[1].split(":")[1], 16)
            time.sleep(0.05)
        sys.exit("smtp-sink is not listening")

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def machine(label):
    cpu = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    return "zepo-send %s on %s (%d CPUs), Linux %s, %s" % (
        label, cpu, os.cpu_count(), os.uname().release, time.strftime("%Y-%m-%d %H:%M UTC",
                                                                      time.gmtime()))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--zepo-send", required=True)
    ap.add_argument("--helpers", required=True,
                    help="folder of the built measure, smtp-floor, read-floor, journal-read, "
                    "send-gap and script-sink programs")
    ap.add_argument("--rounds", type=int, default=5, help="runs of each command at most")
    ap.add_argument("--budget", type=float, default=10,
                    help="seconds after which a benchmark stops repeating")
    ap.add_argument("--no-growth", action="store_true",
                    help="only the base sizes, not a tenth and ten times of them")
    ap.add_argument("--only", choices=["render", "read", "send", "relay", "memory", "gap", "exit",
                                       "journal"],
                    action="append",
                    help="run only this benchmark (may be repeated)")
    ap.add_argument("--long", action="store_true",
                    help="the window gap also with lists of 10,000,000 rows, for every way "
                    "a send ends (about 25 minutes more)")
    ap.add_argument("--keep", action="store_true", help="keep the folder of inputs")
    ap.add_argument("--scale", type=float, default=1,
                    help="multiply every size by this, e.g. 0.01 for a quick check; "
                    "below 1 no target is judged")
    ap.add_argument("--label", default="", help="what was measured, e.g. the commit")
    args = ap.parse_args()

    global MEASURE
    MEASURE = os.path.join(os.path.abspath(args.helpers), "measure")
    floor = os.path.join(os.path.abspath(args.helpers), "smtp-floor")
    read_floor = os.path.join(os.path.abspath(args.helpers), "read-floor")
    send_gap = os.path.join(os.path.abspath(args.helpers), "send-gap")
    script_sink = os.path.join(os.path.abspath(args.helpers), "script-sink")
    folder = tempfile.mkdtemp(prefix="zepo-bench-")
    bench = Bench(os.path.abspath(args.zepo_send), floor, read_floor, folder,
                  args.rounds, args.budget)
    bench.full_size = args.scale >= 1
    growth = not args.no_growth
    only = set(args.only or ["render", "read", "send", "relay", "memory", "gap", "exit", "journal"])
    sink = None
    started = time.perf_counter()
    try:
        steps = [0.1, 1, 10] if growth else [1]
        # The Python peers run at the base size and a tenth of it; at ten
        # times they would take minutes and gigabytes for no new information.
        # 250 MB has targets of its own, so it runs without the growth too.
        for step in (steps if growth else [1, 10]) if "render" in only else []:
            bench.judged = step >= 1
            bench.render(int(25 * MB * step * args.scale), with_python=step <= 1,
                         large=step == 10)
        for step in steps if "read" in only else []:
            bench.judged = step == 1
            bench.read(int(1_000_000 * step * args.scale), with_python=step <= 1)
        if "read" in only:
            bench.judged = True
            bench.read(int(1_000_000 * args.scale), with_python=False, domain=LONG_DOMAIN)
            bench.read(int(1_000_000 * args.scale), with_python=False, repeats=True)
        for step in steps if "journal" in only else []:
            bench.judged = step == 1
            bench.journal(os.path.join(os.path.abspath(args.helpers), "journal-read"),
                          int(1_000_000 * step * args.scale))
        if only & {"send", "memory", "gap"}:
            sink = Sink()
        for step in steps if "send" in only else []:
            bench.judged = step == 1
            bench.send(sink.port, int(10 * MB * step * args.scale),
                       max(1, int(10_000 * step * args.scale)), with_python=True)
        bench.judged = True
        if "memory" in only:
            bench.memory(sink.port, [max(1, int(n * args.scale)) for n in
                                     (MiB, 200 * MiB, 1024 * MiB)])
        if "gap" in only:
            bench.gap(send_gap, sink.port, int(200 * MiB * args.scale),
                      max(1, int(10_000 * args.scale)))
            bench.window_vs_cli(send_gap, script_sink, sink.port,
                                max(1, int(1_000_000 * args.scale)),
                                max(20, int(100_000 * args.scale)))
            bench.journal_press(send_gap, sink.port, max(20, int(1_000_000 * args.scale)),
                                max(20, int(1_000_000 * args.scale)))
            bench.outcomes(send_gap, script_sink, sink.port, max(20, int(100_000 * args.scale)),
                           with_clean=False)
            if args.long:
                bench.outcomes(send_gap, script_sink, sink.port,
                               max(20, int(10_000_000 * args.scale)), with_clean=True)
        if "exit" in only:
            bench.exit_wait(send_gap, max(1, int(10_000_000 * args.scale)))
        if "relay" in only:
            bench.judged = True
            bench.relay(int(100_000 * args.scale), max(20, int(10_000 * args.scale)))
            bench.relay_large(max(1, int(20 * MiB * args.scale)), max(20, int(10_000 * args.scale)))
            bench.relay_cap(script_sink, int(100_000 * args.scale),
                            max(20, int(10_000 * args.scale)))
    finally:
        if sink:
            sink.close()
        if args.keep:
            print("inputs kept in " + folder, file=sys.stderr)
        else:
            shutil.rmtree(folder, ignore_errors=True)

    print(flush=True)
    print(machine(args.label))
    print_table(bench.rows)
    print_growth(bench.series)
    if not bench.full_size:
        bench.notes.append("--scale %g: inputs below the base sizes, so no target is judged"
                           % args.scale)
    if bench.notes:
        print()
        print("\n".join(bench.notes))
    print("\nbest of up to %d runs each (%d of a command under %g s); whole benchmark %.0f s"
          % (args.rounds, 3 * args.rounds - 2, QUICK, time.perf_counter() - started), flush=True)
    return 1 if any(r.missed for r in bench.rows) else 0


if __name__ == "__main__":
    sys.exit(main())
