#!/usr/bin/env python3
"""Checks that the folders include each other only downwards.

    base        what every part shares
    mail        the message and its MIME text
    recipients  the .vrx reader          smtp  the SMTP client
    send        a mailing without its window
    app, cli    the windows, zepo-send

A folder may include its own headers and those of the layers below it,
never one beside it or above. Prints every include that breaks this and
exits 1 then.

Usage: scripts/check-layers.py [SOURCE_DIR]
"""

import os
import re
import sys

LAYERS = {"base": 0, "mail": 1, "recipients": 2, "smtp": 2, "send": 3, "app": 4, "cli": 4}


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    home = {}
    for folder in LAYERS:
        for name in os.listdir(os.path.join(top, folder)):
            if name.endswith(".h"):
                home[name] = folder
    wrong = []
    for folder, layer in LAYERS.items():
        for name in sorted(os.listdir(os.path.join(top, folder))):
            if not name.endswith((".h", ".cpp")):
                continue
            with open(os.path.join(top, folder, name), encoding="utf-8") as source:
                for number, line in enumerate(source, 1):
                    m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                    target = home.get(os.path.basename(m.group(1))) if m else None
                    if target and target != folder and LAYERS[target] >= layer:
                        wrong.append("%s/%s:%d includes %s from %s/" %
                                     (folder, name, number, m.group(1), target))
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
