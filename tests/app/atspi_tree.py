"""Prints windows of a running program as a screen reader sees them: the
accessibility tree that the program's toolkit offers on the AT-SPI bus.

Usage: /usr/bin/python3 atspi_tree.py PID

Reads window titles from standard input, one a line, until it closes. For
each it waits up to 20 s until the program with PID has a window of that
name on the bus, then prints one line for every object in that window, depth
first: depth, role, name, description and relations ("labelled by=Status:",
several joined by "|"), separated by tabs; and "END" as the last line.
One reader for a whole test program: a reader that starts later asks the
toolkit for every object it has made, and GTK answers that with warnings for
objects of windows already closed.
"""

import sys
import time

import pyatspi


def find_window(pid, title):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None or app.get_process_id() != pid:
            continue
        for window in app:
            if window is not None and window.name == title:
                return window
    return None


def text(value):
    """A field of a line: its own tabs and line breaks would end it early."""
    return " ".join((value or "").split("\n")).replace("\t", " ")


def relations(node):
    found = []
    for relation in node.getRelationSet():
        kind = pyatspi.relationToString(relation.getRelationType())
        for i in range(relation.getNTargets()):
            target = relation.getTarget(i)
            found.append("%s=%s" % (kind, text(target.name) if target is not None else ""))
    return "|".join(found)


def walk(node, depth):
    print("%d\t%s\t%s\t%s\t%s" % (depth, node.getRoleName(), text(node.name),
                                  text(node.description), relations(node)))
    for child in node:
        if child is not None:
            walk(child, depth + 1)


def main():
    pid = int(sys.argv[1])
    for line in sys.stdin:
        title = line.rstrip("\n")
        deadline = time.monotonic() + 20
        window = find_window(pid, title)
        # The bus tells no one when a window appears: looked for every 0.1 s
        # until the deadline, the pause only bounding how late it is seen.
        while window is None and time.monotonic() < deadline:
            time.sleep(0.1)
            window = find_window(pid, title)
        if window is not None:
            walk(window, 0)
        print("END", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
