"""How soon the program ends once its send window was closed while a long
recipient list was still read: starts bench/send-gap (the real main window,
the list filled in), presses "eMail verschicken" and, in the send window,
"Beenden" with real clicks, then ends the main window (send-gap's standard
input closes) and times the process until it is gone. The worker that reads
the list sees its cancel at the next 64 KiB; the end of the program waits for
it.

Usage: /usr/bin/python3 exit_probe.py SEND_GAP [ARGS...]   (under with-xvfb.sh --a11y)

Prints "exit_ms=E closed_s=C result=TEXT": the time from the main window's
end to the end of the process, when the send window was closed (seconds after
the press), and the message that ended the send (none: it never began; with
a list short enough to be read before the click, the send's own end).
"""

import subprocess
import sys
import time

import pyatspi

from gap_probe import expect, find, start


def click(accessible):
    x, y, w, h = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1"],
                   check=True)


def main():
    child, lines, _, send = start(sys.argv[1:])
    try:
        pressed = time.perf_counter()
        click(send)
        try:
            _, close = find(child.pid, "Zepo eMail Versand", "push button", "Beenden", 5)
            click(close)
        except SystemExit:
            pass  # a short list: the send has ended, and its window with it
        closed = time.perf_counter() - pressed
        line = expect(lines, "finished", 60)
        result = line.split("result=", 1)[1] if "result=" in line else ""
        ended = time.perf_counter()
        child.stdin.close()
        child.wait(timeout=120)
        gone = time.perf_counter()
        print("exit_ms=%.1f closed_s=%.3f result=%s" % ((gone - ended) * 1e3, closed, result),
              flush=True)
    finally:
        if child.poll() is None:
            child.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main())
