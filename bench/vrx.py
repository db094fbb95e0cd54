"""Writes recipient-list (.vrx) files of any size, fast.

Layout: magic "vrx\\0", version 1, one chunk of an unknown type (which a reader
must seek over), the table chunk, the end chunk. Integers are little-endian
u32, strings a u32 byte count and the bytes.

Every row has the same size (zero-padded numbers), so one block of rows is
built once and later blocks only differ in the leading digits of each
number, which bytes.replace fills in at C speed.

    make_vrx(path, rows, domain) -> the addresses are address(i, domain)
    make_vrx(path, rows, domain, repeats=True) -> 30 % of them repeat the row
        before in capitals (rows ending in 3, 6 and 9); envelope() lists the rest

Command line: vrx.py ROWS OUT.vrx [ADDRESSES.txt]
"""

import struct
import sys

COLUMNS = [b"Name", b"eMail", b"Firma", b"Ort", b"Telefon"]
BLOCK = 10_000  # rows per template block: the low 4 digits of a row number
MAX_ROWS = 10_000_000  # 7-digit row numbers
MARK = b"\x01\x02\x03"  # stands for the 3 high digits inside the template


def u32(n):
    return struct.pack("<I", n)


def s(b):
    return u32(len(b)) + b


DOMAIN = b"example.com"


def address(i, domain=DOMAIN):
    return b"user%07d@" % i + domain


def is_repeat(i):
    """Whether row i of a list with repeats repeats the row before."""
    return i % 10 in (3, 6, 9)


def envelope(rows, domain=DOMAIN, repeats=False):
    """The addresses of make_vrx's list without its repeats, in order."""
    return [address(i, domain) for i in range(rows) if not (repeats and is_repeat(i))]


def _row(hi, lo, domain, repeats):
    n = hi + b"%04d" % lo
    mail = b"user" + n + b"@" + domain
    if repeats and is_repeat(lo):
        mail = (b"user" + hi + b"%04d" % (lo - 1) + b"@" + domain).upper()
    return b"".join(
        (
            s(b"Kunde " + n),
            s(mail),
            s(b"Firma " + n + b" GmbH"),
            s(b"M\xfcnchen"),  # ISO-8859-1, as the address book stores it
            s(b"+49 89 " + n),
        )
    )


def make_vrx(path, rows, domain=DOMAIN, repeats=False):
    if not 0 <= rows <= MAX_ROWS:
        raise ValueError("rows must be within 0..%d" % MAX_ROWS)
    template = b"".join(_row(MARK, lo, domain, repeats) for lo in range(BLOCK))
    row_size = len(template) // BLOCK

    head = u32(len(COLUMNS)) + u32(rows)
    for i, name in enumerate(COLUMNS):
        head += s(name) + u32(i)
    with open(path, "wb") as f:
        f.write(b"vrx\0" + u32(1))
        f.write(u32(1) + u32(12) + b"\xff" * 12)  # passed over by seeking
        f.write(u32(2) + u32(len(head) + rows * row_size) + head)
        for hi in range((rows + BLOCK - 1) // BLOCK):
            block = template.replace(MARK, b"%03d" % hi)
            left = rows - hi * BLOCK
            f.write(block if left >= BLOCK else block[: left * row_size])
        f.write(u32(0) + u32(0))


def make_vrx_of(path, addresses):
    """A .vrx whose eMail column holds the given addresses (bytes), in order."""
    head = u32(len(COLUMNS)) + u32(len(addresses))
    for i, name in enumerate(COLUMNS):
        head += s(name) + u32(i)
    rows = b"".join(s(b"Kunde") + s(a) + s(b"Firma") + s(b"Ort") + s(b"0") for a in addresses)
    with open(path, "wb") as f:
        f.write(b"vrx\0" + u32(1))
        f.write(u32(2) + u32(len(head) + len(rows)) + head + rows)
        f.write(u32(0) + u32(0))


def main(argv):
    if len(argv) not in (3, 4):
        sys.exit("usage: vrx.py ROWS OUT.vrx [ADDRESSES.txt]")
    rows = int(argv[1])
    make_vrx(argv[2], rows)
    if len(argv) == 4:
        with open(argv[3], "wb") as f:
            f.writelines(address(i) + b"\n" for i in range(rows))


if __name__ == "__main__":
    main(sys.argv)
