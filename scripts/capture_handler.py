"""The message handler of scripts/capture-server.sh: prints every message it
gets, line by line as it came, each part's lines decoded in the charset that
its Content-Type names, so that ISO-8859-1 text reads as such. A part that
names none, or one that does not fit its name, is shown as UTF-8 where it
is, else as ISO-8859-1: never as U+FFFD. Header lines are shown as a mail
program reads them: a folded field on one line, its RFC 2047 encoded-words
decoded ("Subject: Grüße", not "Subject: =?iso-8859-1?B?R3L832U=?=")."""

import re
import sys
from email.errors import HeaderParseError
from email.header import decode_header, make_header
from email.parser import BytesHeaderParser


def decoded(line, charset):
    for name in (charset, "utf-8"):
        try:
            return line.decode(name)
        except (LookupError, UnicodeDecodeError):
            pass
    return line.decode("latin-1")


def header_fields(lines):
    """Each field of a header on one line, its encoded-words decoded; one
    that cannot be decoded (an unknown charset, broken base64) as it came."""
    fields = []
    for line in lines:
        text = decoded(line, "ascii")
        if fields and text[:1] in (" ", "\t"):
            fields[-1] += text
        else:
            fields.append(text)
    for field in fields:
        yield ENCODED_WORDS.sub(decoded_words, field)


# A run of encoded-words, with only blanks between them, which go (RFC 2047
# 6.2); text around the run stays as it is, inside quotes too.
WORD = r"=\?[^?]*\?[bBqQ]\?.*?\?="
ENCODED_WORDS = re.compile(WORD + r"(?:[ \t]+" + WORD + ")*")


def decoded_words(match):
    try:
        return str(make_header(decode_header(match.group(0))))
    except (HeaderParseError, LookupError, UnicodeError):
        return match.group(0)


def readable_lines(content):
    boundaries = []  # of the multiparts around this line, innermost last
    charset = "ascii"
    header = []  # the lines of the header being read; None in a body
    for line in content.splitlines():
        if header is not None:
            if line:
                header.append(line)
                continue
            yield from header_fields(header)
            part = BytesHeaderParser().parsebytes(b"\r\n".join(header) + b"\r\n\r\n")
            header = None
            charset = part.get_content_charset() or "ascii"
            if part.get_content_maintype() == "multipart" and part.get_boundary():
                boundaries.append(part.get_boundary().encode("ascii", "replace"))
                charset = "ascii"
            yield ""
            continue
        delimiter = line.rstrip(b" \t")
        if boundaries and delimiter == b"--" + boundaries[-1]:
            header = []
        elif boundaries and delimiter == b"--" + boundaries[-1] + b"--":
            boundaries.pop()
            charset = "ascii"
        yield decoded(line, charset)
    if header:  # a header without the empty line after it
        yield from header_fields(header)


class Capture:
    def __init__(self, stream=None):
        self.stream = stream or sys.stdout

    async def handle_DATA(self, server, session, envelope):
        out = self.stream
        print("---------- MESSAGE FOLLOWS ----------", file=out)
        print("envelope: from <%s> to %s" % (envelope.mail_from,
                                             ", ".join("<%s>" % r for r in envelope.rcpt_tos)), file=out)
        print(file=out)
        for line in readable_lines(envelope.original_content):
            print(line, file=out)
        print("------------ END MESSAGE ------------", file=out, flush=True)
        return "250 OK"
