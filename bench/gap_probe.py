"""How long the send window leaves a screen reader waiting, measured from
outside: starts bench/send-gap (the real main window, a mailing filled in),
presses "eMail verschicken" with a real click, and asks the window over the
accessibility bus (AT-SPI) for its size, again and again, until send-gap says
the send has ended. Each question is a round trip that the program's event
loop answers, so the longest wait is the longest time the window did not
answer; the first question is timed from the press.

Usage: /usr/bin/python3 gap_probe.py SEND_GAP [ARGS...]   (under with-xvfb.sh --a11y)

Prints "gap_ms=G at_s=T calls=N seconds=S result=TEXT": the longest wait,
when it began (seconds after the press), the questions asked, the time from
the press to the end, and the message that ended the send.
"""

import queue
import subprocess
import sys
import threading
import time

import pyatspi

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


def main():
    child, lines, window, button = start(sys.argv[1:])
    try:
        frame = window.queryComponent()
        x, y, w, h = button.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2)], check=True)
        # The click goes out while the questions already run: the first is
        # timed from the press, however long xdotool takes to start and end.
        pressed = time.perf_counter()
        click = subprocess.Popen(["xdotool", "click", "1"])
        worst = 0.0
        worst_at = 0.0
        calls = 0
        asked = pressed
        result = None
        while result is None:
            frame.getExtents(pyatspi.DESKTOP_COORDS)
            answered = time.perf_counter()
            if answered - asked > worst:
                worst, worst_at = answered - asked, asked - pressed
            calls += 1
            try:
                line = lines.get_nowait()
                if line is None:
                    sys.exit("send-gap ended before the send did")
                if line.startswith("finished"):
                    result = line.split("result=", 1)[1] if "result=" in line else ""
            except queue.Empty:
                pass
            time.sleep(PAUSE)
            asked = time.perf_counter()
        seconds = time.perf_counter() - pressed
        if click.wait() != 0:
            sys.exit("xdotool could not click")
        print("gap_ms=%.1f at_s=%.3f calls=%d seconds=%.2f result=%s"
              % (worst * 1e3, worst_at, calls, seconds, result), flush=True)
    finally:
        child.stdin.close()
        try:
            child.wait(timeout=30)
        except subprocess.TimeoutExpired:
            child.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main())
