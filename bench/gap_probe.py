"""How long the send window leaves a screen reader waiting, measured from
outside: starts bench/send-gap (the real main window, a mailing filled in),
presses "eMail verschicken" with a real click, and asks the window over the
accessibility bus (AT-SPI) for its size, again and again, until send-gap says
the send has ended. Each question is a round trip that the program's event
loop answers, so the longest wait is the longest time the window did not
answer; the first question is timed from the press.

libatspi gives up on a call after 800 ms by default, which would end the probe
at the first long freeze, the very thing it is there to measure: here a call
waits up to --deadline (an hour unless told), which bounds the whole run too.
"No time-out" (-1) will not do: such a call still timed out within a freeze
of 30 s.

Usage: /usr/bin/python3 gap_probe.py [--cancel-when FILE] [--deadline SECONDS] [--quiet]
           SEND_GAP [ARGS...]                 (under with-xvfb.sh --a11y)

--cancel-when FILE clicks the send window's "Beenden" once FILE exists (the
send-gap program answers the question that follows with "Ja").

--quiet asks the window nothing (gap_ms and calls are then 0): the time from
the press to the end without the questions' load on the window's event loop,
which answers each of them (a few hundred a second) between its other work.

Prints "gap_ms=G at_s=T calls=N seconds=S peak_mb=M answered=A status=TEXT
result=TEXT": the longest wait, when it began (seconds after the press), the
questions asked, the time from the press to the end, the window's peak
memory, the window's questions that send-gap answered (its "answered" lines,
comma-separated, or "none"), its status line at the end and the message that
ended the send.
"""

import argparse
import os
import queue
import subprocess
import sys
import threading
import time

import pyatspi
from gi.repository import Atspi

PAUSE = 0.001  # between two questions: the loop has other work too


def lines_of(stream, out):
    for line in stream:
        out.put(line.decode(errors="replace").rstrip("\n"))
    out.put(None)


def expect(lines, prefix, timeout):
    deadline = time.monotonic() + timeout
    while True:
        try:
            line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            sys.exit("send-gap did not say %r within %d s" % (prefix, timeout))
        if line is None:
            sys.exit("send-gap ended before it said %r" % prefix)
        if line.startswith(prefix):
            return line


def find(pid, title, role, name, timeout=20):
    """The accessible of role and name in the window title of pid."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for app in pyatspi.Registry.getDesktop(0):
            if app is None or app.get_process_id() != pid:
                continue
            for window in app:
                if window is None or window.name != title:
                    continue
                found = pyatspi.findDescendant(
                    window, lambda a: a.getRoleName() == role and a.name == name)
                if found is not None:
                    return window, found
        time.sleep(0.1)
    sys.exit("no %s %r in a window %r of send-gap" % (role, name, title))


def start(argv):
    """Starts send-gap (argv) and waits for its main window on the bus: the
    child, the queue of its lines, the window and its button "eMail
    verschicken"."""
    child = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    lines = queue.Queue()
    threading.Thread(target=lines_of, args=(child.stdout, lines), daemon=True).start()
    try:
        expect(lines, "ready", 60)
        window, button = find(child.pid, "Zepo - Zepo", "push button", "eMail verschicken")
    except BaseException:
        child.kill()
        raise
    return child, lines, window, button


def peak_mb(pid):
    """The peak resident set of a running process, in MB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024 / 1e6
    return 0.0


def watchdog(child, seconds):
    """Ends the run after seconds: a window that never answers again would
    otherwise hold the probe for good, now that calls do not time out."""
    time.sleep(seconds)
    print("gap_probe: no end within %d s" % seconds, file=sys.stderr, flush=True)
    child.kill()
    os._exit(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cancel-when", metavar="FILE")
    ap.add_argument("--deadline", type=float, default=3600)
    ap.add_argument("--quiet", action="store_true",
                    help="ask nothing: only the time from the press to the end")
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()

    # The second figure is libatspi's grace for an application that starts.
    Atspi.set_timeout(int(args.deadline * 1000), 15000)
    child, lines, window, button = start(args.command)
    threading.Thread(target=watchdog, args=(child, args.deadline), daemon=True).start()
    try:
        frame = window.queryComponent()
        x, y, w, h = button.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2)], check=True)
        # The click goes out while the questions already run: the first is
        # timed from the press, however long xdotool takes to start and end.
        pressed = time.perf_counter()
        clicks = [subprocess.Popen(["xdotool", "click", "1"])]
        worst = 0.0
        worst_at = 0.0
        calls = 0
        asked = pressed
        cancel_at = None  # where "Beenden" is, once the send window is shown
        finished = None
        told = []  # send-gap's answers to the window's questions
        while finished is None:
            if not args.quiet:
                frame.getExtents(pyatspi.DESKTOP_COORDS)
                answered = time.perf_counter()
                if answered - asked > worst:
                    worst, worst_at = answered - asked, asked - pressed
                calls += 1
            try:
                line = lines.get(timeout=0.01) if args.quiet else lines.get_nowait()
                if line is None:
                    sys.exit("send-gap ended before the send did")
                if line.startswith("sending ") and args.cancel_when:
                    cancel_at = line.split()[1:3]
                elif line.startswith("answered "):
                    told.append(line[len("answered "):].replace(" ", "_"))
                elif line.startswith("finished"):
                    finished = line
            except queue.Empty:
                pass
            if cancel_at and os.path.exists(args.cancel_when):
                clicks.append(subprocess.Popen(["xdotool", "mousemove", *cancel_at, "click", "1"]))
                cancel_at = None
            if not args.quiet:
                time.sleep(PAUSE)
            asked = time.perf_counter()
        seconds = time.perf_counter() - pressed
        if any(click.wait() != 0 for click in clicks):
            sys.exit("xdotool could not click")
        status, result = finished.split(" result=", 1)
        print("gap_ms=%.1f at_s=%.3f calls=%d seconds=%.2f peak_mb=%.0f answered=%s %s result=%s"
              % (worst * 1e3, worst_at, calls, seconds, peak_mb(child.pid),
                 ",".join(told) or "none", status[len("finished "):], result), flush=True)
    finally:
        child.stdin.close()
        try:
            child.wait(timeout=60)
        except subprocess.TimeoutExpired:
            child.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main())
