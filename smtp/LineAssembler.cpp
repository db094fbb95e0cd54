#include "LineAssembler.h"

#include <cstring>

void LineAssembler::Feed(const char* data, std::size_t size) {
    if (overflowed || size == 0)
        return;
    // Delivered lines are dropped only now, so that the views handed out by
    // Next stay valid until here; dropping at half keeps it linear.
    if (start == buffer.size()) {
        buffer.clear();
        start = 0;
    } else if (start > buffer.size() / 2) {
        buffer.erase(0, start);
        start = 0;
    }
    buffer.append(data, size);
}

bool LineAssembler::Next(std::string_view& line) {
    if (overflowed)
        return false;
    const char* const base = buffer.data() + start;
    const std::size_t size = buffer.size() - start;
    std::size_t from = scanned;
    while (from < size) {
        const void* found = std::memchr(base + from, '\r', size - from);
        if (!found)
            break;
        const std::size_t cr = static_cast<const char*>(found) - base;
        if (cr + 1 == size) {
            // Its LF may come with the next read.
            scanned = cr;
            if (cr > maxLineLength)
                overflowed = true;
            return false;
        }
        if (base[cr + 1] == '\n') {
            if (cr > maxLineLength) {
                overflowed = true;
                return false;
            }
            line = std::string_view(base, cr);
            start += cr + 2;
            scanned = 0;
            return true;
        }
        from = cr + 1;
    }
    scanned = size;
    if (size > maxLineLength)
        overflowed = true;
    return false;
}
