#!/usr/bin/env python3
"""Checks the layers of the program's folders as the build has them.

    base        what every part shares
    mail        the message and its MIME text
    recipients  the .vrx reader          smtp  the SMTP client
    send        a mailing without its window
    app, cli    the windows, zepo-send

Each folder is built as libraries and programs that see only the headers of
what they link, so the compiler refuses an include of a folder that is not
linked. What it cannot refuse is checked here:

  - a link to a folder beside or below it in this list (a folder builds on
    those above it), which would open the headers of that folder too;
  - a folder of the headless core (all but app) that links the GUI (wx::gui,
    GTK) or is compiled without wxUSE_GUI=0, which makes a GUI header an error;
  - an include by a path into another folder ("../smtp/Envelope.h"), which
    needs no link at all.

Prints every breach and exits 1 then.

Usage: scripts/check-layers.py SOURCE_DIR LAYERS_TSV
LAYERS_TSV is written by the configuration (tests/CMakeLists.txt): one line a
target, with its folder, its name, what it links and its compile definitions.
"""

import os
import re
import sys

LAYERS = {"base": 0, "mail": 1, "recipients": 2, "smtp": 2, "send": 3, "app": 4, "cli": 4}
GUI_FOLDERS = {"app"}
GUI_LIBRARIES = {"wx::gui", "PkgConfig::GTK3"}
HEADLESS = "wxUSE_GUI=0"


def read_targets(path):
    targets = []
    with open(path, encoding="utf-8") as table:
        for line in table:
            folder, name, links, definitions = line.rstrip("\n").split("\t")
            targets.append((folder, name, [l for l in links.split(",") if l],
                            [d for d in definitions.split(",") if d]))
    return targets


def link_breaches(targets):
    home = {name: folder for folder, name, _, _ in targets}
    wrong = []
    for folder, name, links, definitions in targets:
        if folder not in LAYERS:
            continue
        for link in links:
            target = home.get(link)
            if target in LAYERS and target != folder and LAYERS[target] >= LAYERS[folder]:
                wrong.append("%s (%s/) links %s of %s/, which is not above it"
                             % (name, folder, link, target))
        if folder in GUI_FOLDERS:
            continue
        for link in links:
            if link in GUI_LIBRARIES:
                wrong.append("%s (%s/) is headless but links %s" % (name, folder, link))
        if HEADLESS not in definitions:
            wrong.append("%s (%s/) is headless but not compiled with %s" % (name, folder, HEADLESS))
    return wrong


def include_breaches(top):
    wrong = []
    for folder in LAYERS:
        for name in sorted(os.listdir(os.path.join(top, folder))):
            if not name.endswith((".h", ".cpp")):
                continue
            with open(os.path.join(top, folder, name), encoding="utf-8") as source:
                for number, line in enumerate(source, 1):
                    m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                    if m and "/" in m.group(1):
                        wrong.append("%s/%s:%d includes %s by a path, past what it links"
                                     % (folder, name, number, m.group(1)))
    return wrong


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.split("\n\n")[-1])
    top, table = sys.argv[1], sys.argv[2]
    targets = read_targets(table)
    missing = sorted(set(LAYERS) - {folder for folder, _, _, _ in targets} - GUI_FOLDERS)
    wrong = ["no target of %s/ in %s" % (folder, table) for folder in missing]
    wrong += link_breaches(targets) + include_breaches(top)
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
