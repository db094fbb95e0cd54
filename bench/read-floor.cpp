// The least work a reader of recipient lists can do for what
// `zepo-send --recipients` prints, written as a careful programmer would in
// plain C++ without wxWidgets: the same parsing of the .vrx chunks (one read
// per 64 KiB, skipped chunks passed over by seeking), the same column rule
// and address check, and the same repeat removal (ASCII letter case ignored,
// the first spelling kept).
//
//   read-floor TYPED LIST...
//   read-floor --walk TYPED LIST...
//
// Prints every valid address of the lists that is not a repeat of an earlier
// one, one per line, then TYPED unless it is one. A list that is not such a
// file, or has no address column, is left out without a word; one that
// breaks off gives the addresses before the break.
//
// Like a mailing it holds every valid address read (the repeats too: a
// mailing counts them and walks them), packed end to end in storage reserved
// once per list, and then removes the repeats in one pass over an
// open-addressing table on huge pages, as zepo-send's table is. Addresses
// are checked and hashed eight bytes a step in a 64-bit word.
//
// --walk is the bound below any reader: it prints every cell of the address
// column as it is, with no check, no storage and no repeat removal, then
// TYPED.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

class Reader {
public:
    explicit Reader(const char* path) : fd(open(path, O_RDONLY)) {
        struct stat st {};
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            size = st.st_size;
    }
    ~Reader() {
        if (fd >= 0)
            close(fd);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    std::uint64_t Remaining() const { return std::uint64_t(size - (start + off_t(pos))); }

    bool U32(std::uint32_t& v) {
        if (!Fill(4))
            return false;
        v = Peek();
        pos += 4;
        return true;
    }

    // A string, in place when it fits the buffer; valid until the next call.
    // Most strings are in the buffer already, count and bytes: they need no
    // read and no check against the file's size.
    bool String(std::string_view& s) {
        if (end - pos >= 4) {
            const std::uint32_t n = Peek();
            if (n <= end - pos - 4) {
                s = std::string_view(buf + pos + 4, n);
                pos += 4 + n;
                return true;
            }
        }
        return StringSlowly(s);
    }

    bool SkipString() {
        if (end - pos >= 4) {
            const std::uint32_t n = Peek();
            if (n <= end - pos - 4) {
                pos += 4 + n;
                return true;
            }
        }
        std::uint32_t n;
        return U32(n) && Skip(n);
    }

    // The cell of `column` of the next row, when all of its `columns` cells
    // are in the buffer already, as nearly all are: the row is walked with
    // no read and no check against the file's size. Reads nothing and
    // returns false otherwise.
    bool BufferedRow(std::uint32_t columns, std::uint32_t column, std::string_view& cell) {
        std::size_t at = pos;
        for (std::uint32_t k = 0; k < columns; ++k) {
            if (end - at < 4)
                return false;
            std::uint32_t n;
            std::memcpy(&n, buf + at, 4);
            if (n > end - at - 4)
                return false;
            if (k == column)
                cell = std::string_view(buf + at + 4, n);
            at += 4 + n;
        }
        pos = at;
        return true;
    }

    bool Skip(std::uint64_t n) {
        if (n <= end - pos) {
            pos += n;
            return true;
        }
        if (n > Remaining())
            return false;
        start += off_t(pos + n);
        pos = end = 0;
        return lseek(fd, start, SEEK_SET) == start;
    }

private:
    bool StringSlowly(std::string_view& s) {
        std::uint32_t n;
        if (!U32(n) || n > Remaining())
            return false;
        if (n <= sizeof buf) {
            if (!Fill(n))
                return false;
            s = std::string_view(buf + pos, n);
            pos += n;
            return true;
        }
        long_.clear();
        while (long_.size() < n) {
            if (!Fill(1))
                return false;
            const std::size_t part = std::min(end - pos, n - long_.size());
            long_.append(buf + pos, part);
            pos += part;
        }
        s = long_;
        return true;
    }

    std::uint32_t Peek() const {
        std::uint32_t v;
        std::memcpy(&v, buf + pos, 4);  // the file is little-endian, as is the machine
        return v;
    }

    bool Fill(std::size_t n) {
        if (end - pos >= n)
            return true;
        std::memmove(buf, buf + pos, end - pos);
        start += off_t(pos);
        end -= pos;
        pos = 0;
        while (end < n) {
            const off_t unread = size - (start + off_t(end));
            if (unread <= 0)
                return false;
            const ssize_t got = read(fd, buf + end, std::min<off_t>(unread, sizeof buf - end));
            if (got <= 0)
                return false;
            end += std::size_t(got);
        }
        return true;
    }

    int fd;
    off_t size = 0;
    off_t start = 0;  // file offset of buf[0]
    std::size_t pos = 0, end = 0;
    char buf[64 * 1024];
    std::string long_;
};

// --- eight bytes a step ------------------------------------------------------
// Byte-wise tests on a 64-bit word whose bytes are all below 0x80: each
// sets the high bit of every byte it holds for (the other bits are left as
// they fall, to be masked off once). No sum reaches 0x100, so no byte
// carries into the next.

constexpr std::uint64_t kHigh = 0x8080808080808080ull;

constexpr std::uint64_t Bytes(unsigned char c) {
    return 0x0101010101010101ull * c;
}

std::uint64_t Word(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Added to a byte, sets its high bit unless the byte is 0.
constexpr std::uint64_t kNotZero = Bytes(0x7f);

// The high bit of each byte that is lower than c.
std::uint64_t Below(std::uint64_t w, unsigned char c) {
    return ~(w + Bytes(0x80 - c));
}

std::uint64_t Equal(std::uint64_t w, unsigned char c) {
    return ~((w ^ Bytes(c)) + kNotZero);
}

// The high bit of each byte that may be in an address: a letter, a digit or
// one of "-.@_~". With the 0x20 bit set, the ASCII letters and only they fall
// in "a" to "z". The tests go wrong for a byte of 0x80 and above, and may
// carry into the bytes above it; that byte itself is refused all the same.
// Sets signs to the high bit of each "@".
std::uint64_t AddressBytes(std::uint64_t w, std::uint64_t& signs) {
    const std::uint64_t folded = w | Bytes(0x20);
    const std::uint64_t letter = ~Below(folded, 'a') & Below(folded, 'z' + 1);
    const std::uint64_t dashToNine = ~Below(w, '-') & Below(w, '9' + 1) & ~Equal(w, '/');
    const std::uint64_t notAt = (w ^ Bytes('@')) + kNotZero;
    signs = ~notAt & kHigh;
    const std::uint64_t sign =
        ~(notAt & ((w ^ Bytes('_')) + kNotZero) & ((w ^ Bytes('~')) + kNotZero));
    return (letter | dashToNine | sign) & ~w & kHigh;
}

std::uint64_t Lowered(std::uint64_t w) {
    return w | (~Below(w, 'A') & Below(w, 'Z' + 1) & kHigh) >> 2;
}

// A text shorter than a word as one, padded with "a": allowed, and no "@".
std::uint64_t Padded(std::string_view s) {
    std::uint64_t w = Bytes('a');
    std::memcpy(&w, s.data(), s.size());
    return w;
}

bool IsValid(std::string_view s) {
    const std::size_t n = s.size();
    if (n < 3)
        return false;
    std::uint64_t allowed = kHigh;
    unsigned ats = 0;
    std::size_t at = 0;
    // The word from start on; the bytes before i were looked at already and
    // are left out of the count of "@". No branch but the loop's.
    auto step = [&](std::uint64_t w, std::size_t start, std::size_t i) {
        std::uint64_t signs;
        allowed &= AddressBytes(w, signs);
        signs >>= 8 * (i - start);
        ats += (signs != 0) + ((signs & (signs - 1)) != 0);
        at = signs != 0 ? i + std::size_t(__builtin_ctzll(signs)) / 8 : at;
    };
    if (n < 8) {
        step(Padded(s), 0, 0);
    } else {
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8)
            step(Word(s.data() + i), i, i);
        // The last bytes as one word that ends with the text.
        if (i < n)
            step(Word(s.data() + n - 8), n - 8, i);
    }
    return allowed == kHigh && ats == 1 && at != 0 && at != n - 1;
}

// Every spelling of an address hashes alike: the 0x20 bit, all that tells the
// cases of a letter apart, is set in every byte (a few other pairs, such as
// "@" and "`", hash alike too; Same tells them apart).
std::uint64_t Hash(std::string_view s) {
    constexpr std::uint64_t k = 0x9E3779B97F4A7C15ull;
    std::uint64_t h = s.size() * k;
    auto step = [&h](std::uint64_t w) {
        h = (h ^ (w | Bytes(0x20))) * k;
        h ^= h >> 29;
    };
    if (s.size() < 8) {
        step(Padded(s));
    } else {
        std::size_t i = 0;
        for (; i + 8 <= s.size(); i += 8)
            step(Word(s.data() + i));
        if (i < s.size())
            step(Word(s.data() + s.size() - 8));
    }
    h ^= h >> 32;
    h *= 0xbf58476d1ce4e5b9ull;
    return h ^ h >> 29;
}

// Whether two addresses differ in letter case at most. Lowering never clears
// the high bit of a byte, so the typed address, which is not checked, never
// matches a checked one where it holds a byte of 0x80 or above.
bool Same(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    if (a.size() < 8)
        return Lowered(Padded(a)) == Lowered(Padded(b));
    std::size_t i = 0;
    for (; i + 8 <= a.size(); i += 8)
        if (Lowered(Word(a.data() + i)) != Lowered(Word(b.data() + i)))
            return false;
    const std::size_t last = a.size() - 8;
    return i == a.size() || Lowered(Word(a.data() + last)) == Lowered(Word(b.data() + last));
}

// --- the lists ---------------------------------------------------------------

bool IsAddressColumn(std::string_view name) {
    name = name.substr(0, name.find('\0'));
    constexpr std::string_view email = "email";
    if (name.size() != email.size())
        return false;
    for (std::size_t i = 0; i < email.size(); ++i)
        if ((name[i] >= 'A' && name[i] <= 'Z' ? name[i] + 32 : name[i]) != email[i])
            return false;
    return true;
}

struct List {
    std::string bytes;
    std::vector<std::uint32_t> ends;

    std::string_view operator[](std::size_t i) const {
        const std::uint32_t begin = i == 0 ? 0 : ends[i - 1];
        return std::string_view(bytes.data() + begin, ends[i] - begin);
    }
    void Add(std::string_view address) {
        bytes += address;
        ends.push_back(std::uint32_t(bytes.size()));
    }
};

// Calls reserve(rows, bytes) once the head of the table of the file at path
// is read, with the most rows and address bytes the file can still hold,
// then each(cell) for every cell of its address column.
template <typename Reserve, typename Each>
void ForEachAddressCell(const char* path, Reserve reserve, Each each) {
    Reader in(path);
    std::uint32_t magic, version, type, size;
    if (in.Remaining() <= 8 || !in.U32(magic) || !in.U32(version) || magic != 0x00787276 ||
        version > 1)
        return;
    for (;;) {
        if (!in.U32(type) || type == 0 || !in.U32(size))
            return;
        if (type == 2)
            break;
        if (!in.Skip(size))
            return;
    }
    std::uint32_t columns, rows;
    if (!in.U32(columns) || !in.U32(rows))
        return;
    std::uint32_t column = columns;
    for (std::uint32_t i = 0; i < columns; ++i) {
        std::string_view name;
        if (!in.String(name) || !in.Skip(4))
            return;
        if (IsAddressColumn(name))
            column = i;
    }
    if (column == columns)
        return;
    // Every cell takes at least its 4-byte count: no more rows than that, and
    // no more address bytes than the file holds. Reserved, not touched: the
    // kernel hands out only the pages that are written.
    reserve(std::min<std::uint64_t>(rows, in.Remaining() / 4 / columns), in.Remaining());
    for (std::uint32_t row = 0; row < rows; ++row) {
        std::string_view cell;
        if (in.BufferedRow(columns, column, cell)) {
            each(cell);
            continue;
        }
        for (std::uint32_t k = 0; k < column; ++k)
            if (!in.SkipString())
                return;
        if (!in.String(cell))
            return;
        each(cell);
        for (std::uint32_t k = column + 1; k < columns; ++k)
            if (!in.SkipString())
                return;
    }
}

// Standard output in writes of a megabyte.
class Output {
public:
    Output() { lines.reserve(kFlush + 4096); }
    ~Output() { Flush(); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void Line(std::string_view s) {
        lines += s;
        lines += '\n';
        if (lines.size() >= kFlush)
            Flush();
    }
    bool Flush() {
        for (std::size_t done = 0; done < lines.size();) {
            const ssize_t w = write(STDOUT_FILENO, lines.data() + done, lines.size() - done);
            if (w <= 0)
                return ok = false;
            done += std::size_t(w);
        }
        lines.clear();
        return ok;
    }
    bool ok = true;

private:
    static constexpr std::size_t kFlush = 1 << 20;
    std::string lines;
};

// Zeroed slots, asked of the kernel directly: it clears each page as it is
// first touched, on huge pages where it can.
class Table {
public:
    explicit Table(std::size_t count) {
        constexpr std::size_t huge = 2 << 20;
        bytes = count * sizeof(std::uint32_t) + huge;
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            std::perror("mmap");
            std::exit(1);
        }
        base = p;
        const std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) & ~(huge - 1);
        slots = reinterpret_cast<std::uint32_t*>(at);
        madvise(slots, (count * sizeof(std::uint32_t) + huge - 1) & ~(huge - 1), MADV_HUGEPAGE);
    }
    ~Table() { munmap(base, bytes); }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    std::uint32_t& operator[](std::size_t i) { return slots[i]; }

private:
    void* base;
    std::size_t bytes;
    std::uint32_t* slots;
};

int Walk(int argc, char** argv) {
    Output out;
    for (int i = 3; i < argc; ++i)
        ForEachAddressCell(
            argv[i], [](std::uint64_t, std::uint64_t) {},
            [&out](std::string_view cell) { out.Line(cell); });
    out.Line(argv[2]);
    return out.Flush() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--walk") == 0)
        return Walk(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: read-floor [--walk] TYPED LIST...\n");
        return 2;
    }
    List list;
    for (int i = 2; i < argc; ++i)
        ForEachAddressCell(
            argv[i],
            [&list](std::uint64_t rows, std::uint64_t bytes) {
                list.ends.reserve(list.ends.size() + rows);
                list.bytes.reserve(list.bytes.size() + bytes);
            },
            [&list](std::string_view cell) {
                if (IsValid(cell))
                    list.Add(cell);
            });
    list.Add(argv[1]);

    // At most half full. A slot is 0 when empty, else the index plus one in
    // its low bits and hash bits above them, so that most misses end at the
    // slot. The table is far larger than the caches: the slot of the address
    // 16 places ahead is fetched while this one is looked up.
    const std::size_t count = list.ends.size();
    std::size_t slots = 16;
    while (slots < 2 * count)
        slots *= 2;
    const std::size_t mask = slots - 1;
    unsigned bits = 1;
    while (bits < 32 && std::uint64_t(1) << bits <= count)
        ++bits;
    const std::uint32_t indexMask = bits == 32 ? ~0u : (1u << bits) - 1;
    Table table(slots);
    constexpr std::size_t ahead = 16;
    std::uint64_t hashes[ahead];
    for (std::size_t i = 0; i < ahead && i < count; ++i)
        hashes[i] = Hash(list[i]);
    Output out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view address = list[i];
        const std::uint64_t hash = hashes[i % ahead];
        if (i + ahead < count) {
            hashes[i % ahead] = Hash(list[i + ahead]);
            __builtin_prefetch(&table[hashes[i % ahead] & mask]);
        }
        const std::uint32_t tag = std::uint32_t(hash >> 32) & ~indexMask;
        std::size_t at = hash & mask;
        while (table[at] != 0 && ((table[at] & ~indexMask) != tag ||
                                  !Same(list[(table[at] & indexMask) - 1], address)))
            at = (at + 1) & mask;
        if (table[at] != 0)
            continue;
        table[at] = tag | std::uint32_t(i + 1);
        out.Line(address);
    }
    return out.Flush() ? 0 : 1;
}
