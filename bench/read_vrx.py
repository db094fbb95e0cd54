"""Reference reader of recipient-list (.vrx) files, written the plain way:
field by field through a buffered file, as the format reads. Prints every
valid address of the "email" column, one per line, like
`zepo-send --recipients` does for the list part.

Usage: read_vrx.py FILE.vrx
"""

import re
import struct
import sys

VALID = re.compile(rb"[-.0-9A-Z_a-z~]+@[-.0-9A-Z_a-z~]+")


def read(path, out):
    with open(path, "rb") as f:

        def u32():
            b = f.read(4)
            if len(b) != 4:
                raise EOFError
            return struct.unpack("<I", b)[0]

        def string():
            n = u32()
            b = f.read(n)
            if len(b) != n:
                raise EOFError
            return b

        if u32() != 0x00787276 or u32() > 1:
            sys.exit("not a recipient-list file: " + path)
        while True:
            kind, size = u32(), u32()
            if kind == 0:
                return
            if kind == 2:
                break
            f.seek(size, 1)
        columns, rows = u32(), u32()
        col = None
        for i in range(columns):
            if string().split(b"\0")[0].lower() == b"email":
                col = i
            u32()
        if col is None:
            sys.exit("no email column: " + path)
        for _ in range(rows):
            for k in range(columns):
                cell = string()
                if k == col and VALID.fullmatch(cell):
                    out.write(cell + b"\n")


def main():
    out = sys.stdout.buffer
    try:
        read(sys.argv[1], out)
    except EOFError:
        pass
    out.flush()


if __name__ == "__main__":
    main()
