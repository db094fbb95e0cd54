#!/usr/bin/python3
"""The installed manual pages and AppStream text say the same in English and
in German: each page in both languages with the same sections, the same
entries and the same examples, and every English paragraph of the AppStream
description followed by its German one.

    tests/app/check_languages.py PREFIX
"""

import gzip
import pathlib
import re
import sys
import xml.etree.ElementTree as ET

LANG = "{http://www.w3.org/XML/1998/namespace}lang"
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def outline(page):
    """What both languages must share: the sequence of sections, entries and
    paragraphs (macros only, as the words differ), every option an entry
    names, and the examples verbatim."""
    for escape, letter in (("\\(:a", "ä"), ("\\(:o", "ö"), ("\\(:u", "ü"), ("\\(ss", "ß"), ("\\-", "-")):
        page = page.replace(escape, letter)
    lines = page.splitlines()
    macros = [l.split()[0] for l in lines if re.match(r"\.(SH|TP|PP|nf|fi)\b", l)]
    # What an entry names, without the words around it: an option, an output
    # line's name ("gefunden:") or an exit status.
    entries = [lines[i + 1] for i, l in enumerate(lines[:-1]) if l == ".TP"]
    options = [re.findall(r"--[a-z-]+|(?<![\w-])-[hV]\b|\b[a-zäöü]+:|^\.B \d+$", e) for e in entries]
    examples, block = [], None
    for l in lines:
        if l == ".nf":
            block = []
        elif l == ".fi":
            examples.append(block)
            block = None
        elif block is not None:
            block.append(l)
    return macros, options, examples


def main(prefix):
    man = prefix / "share/man"
    for name in ("zepo", "zepo-send"):
        english, german = man / "man1" / f"{name}.1.gz", man / "de/man1" / f"{name}.1.gz"
        check(english.is_file(), f"no English page {name}(1)")
        check(german.is_file(), f"no German page {name}(1) in share/man/de/man1")
        if not (english.is_file() and german.is_file()):
            continue
        en = outline(gzip.open(english, "rt", encoding="utf-8").read())
        de = outline(gzip.open(german, "rt", encoding="utf-8").read())
        for part, a, b in zip(("sections and paragraphs", "options", "examples"), en, de):
            check(a == b, f"{name}(1): the {part} differ between English and German:\n  {a}\n  {b}")

    metainfo = next((prefix / "share/metainfo").glob("*.metainfo.xml"))
    root = ET.parse(metainfo).getroot()
    check(any(s.get(LANG) == "de" for s in root.findall("summary")), "no German AppStream summary")
    paragraphs = root.find("description").findall("p")
    check(len(paragraphs) % 2 == 0 and paragraphs, "the AppStream description is not in pairs")
    for english, german in zip(paragraphs[::2], paragraphs[1::2]):
        first = " ".join(english.text.split())[:40]
        check(english.get(LANG) is None and german.get(LANG) == "de",
              f"the AppStream paragraph \"{first}...\" is not followed by its German one")
        # The same length, give or take what German words add.
        ratio = len(german.text.split()) / len(english.text.split())
        check(0.7 < ratio < 1.5, f"the German AppStream paragraph after \"{first}...\" says something else")

    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1])))
