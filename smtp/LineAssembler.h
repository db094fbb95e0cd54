// Cuts a received byte stream into lines at CR LF, whatever the sizes of the
// reads that brought it.
//
//   assembler.Feed(buffer, count);       // after every read
//   std::string_view line;
//   while (assembler.Next(line)) ...;    // every line that is complete now
//
// Only the pair CR LF ends a line: a lone CR or LF is an ordinary byte of the
// line, and a CR that is the last byte fed so far waits for the next read.
// Bytes stay bytes (a NUL is a byte like any other). No socket in here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class LineAssembler {
public:
    // The longest line taken, without its CR LF. SMTP allows 510 bytes of
    // reply text; the cap keeps a peer that never sends CR LF from filling the
    // memory.
    static constexpr std::size_t maxLineLength = 64 * 1024;

    void Feed(const char* data, std::size_t size);

    // The next complete line without its CR LF, valid until the next Feed.
    // False when no complete line is waiting, and from the moment a line is
    // longer than maxLineLength (see Overflowed).
    bool Next(std::string_view& line);

    // A line longer than maxLineLength has come or is coming; the stream is
    // unusable from there on and Next delivers nothing more. Known as soon as
    // Next has looked at the bytes, however they were split.
    bool Overflowed() const { return overflowed; }

    // Bytes fed and not yet delivered as part of a line.
    std::size_t Pending() const { return buffer.size() - start; }

private:
    std::string buffer;
    std::size_t start = 0;    // first byte not yet delivered
    std::size_t scanned = 0;  // bytes after start known to hold no CR LF
    bool overflowed = false;
};
