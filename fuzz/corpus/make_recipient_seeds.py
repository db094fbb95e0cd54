"""Writes the seed corpus of recipient_file_fuzzer into recipient_file/.

Small files of the shapes that matter: a plain table, a skipped chunk before
it, two tables, version 0, no address column, the end chunk first, counts and
byte counts of 0xFFFFFFFF.
"""

import pathlib
import struct

HUGE = 0xFFFFFFFF


def u32(*values):
    return b"".join(struct.pack("<I", v) for v in values)


def string(text):
    return u32(len(text)) + text


def table(columns, rows, counts=None):
    body = u32(*(counts or (len(columns), len(rows))))
    for name in columns:
        body += string(name) + u32(HUGE)
    for row in rows:
        for cell in row:
            body += string(cell)
    return u32(2, len(body)) + body


def vrx(*chunks, version=1):
    return b"vrx\0" + u32(version) + b"".join(chunks) + u32(0, 0)


ROWS = [[b"Anna", b"anna@example.org", b"Firma"], [b"Bert", b"bert.b@example.org", b""],
        [b"Cleo", b"kein Eintrag", b"X"], [b"Dora", b"dora@example.org ", b"Y"]]
COLUMNS = [b"Name", b"eMail", b"Firma"]

SEEDS = {
    "table": vrx(table(COLUMNS, ROWS)),
    "skipped-chunk": vrx(u32(1, 12) + b"twelve bytes" + table(COLUMNS, ROWS)),
    "two-tables": vrx(table([b"EMAIL"], [[b"a@b.c"]]), table([b"email"], [[b"d@e.f"]])),
    "version-0": vrx(table([b"email"], [[b"x@y.z"]]), version=0),
    "no-address-column": vrx(table([b"Name", b"e-mail"], [[b"a", b"a@b.c"]])),
    "end-first": b"vrx\0" + u32(1, 0, 0) + table(COLUMNS, ROWS),
    "huge-counts": vrx(table([b"eMail"], [[b"a@b.c"]], counts=(HUGE, HUGE))),
    "huge-string": vrx(u32(2, 20, 1, 1, HUGE) + b"eMail"),
    "huge-chunk": vrx(u32(7, HUGE) + table([b"eMail"], [[b"a@b.c"]])),
}

folder = pathlib.Path(__file__).parent / "recipient_file"
folder.mkdir(exist_ok=True)
for name, data in SEEDS.items():
    (folder / name).write_bytes(data)
