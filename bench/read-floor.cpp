// The least work a reader of recipient lists can do for what
// `zepo-send --recipients` prints: the same parsing of the .vrx chunks (one
// read per 64 KiB, skipped chunks passed over by seeking), the same column
// rule and address check, and the same repeat removal (ASCII letter case
// ignored, the first spelling kept), in plain C++ without wxWidgets.
//
//   read-floor TYPED LIST...
//
// Prints every valid address of the lists that is not a repeat of an earlier
// one, one per line, then TYPED unless it is one. A list that is not such a
// file, or has no address column, is left out without a word; one that
// breaks off gives the addresses before the break.
//
// Like a mailing it holds every valid address read (the repeats too: a
// mailing counts them and walks them), packed end to end, and then removes
// the repeats in one pass over an open-addressing table (FNV-1a of the
// lower-cased bytes, linear probing).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
        const auto* p = reinterpret_cast<const unsigned char*>(buf + pos);
        v = p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
        pos += 4;
        return true;
    }

    // A string, in place when it fits the buffer; valid until the next call.
    bool String(std::string_view& s) {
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

    bool SkipString() {
        std::uint32_t n;
        return U32(n) && Skip(n);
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

constexpr std::array<bool, 256> kAllowed = [] {
    std::array<bool, 256> a{};
    for (unsigned char c : std::string_view("-.@_~"))
        a[c] = true;
    for (int c = '0'; c <= '9'; ++c)
        a[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c)
        a[c] = a[c + 32] = true;
    return a;
}();

bool IsValid(std::string_view s) {
    if (s.size() < 3)
        return false;
    std::size_t ats = 0, at = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = s[i];
        if (!kAllowed[c])
            return false;
        if (c == '@') {
            ++ats;
            at = i;
        }
    }
    return ats == 1 && at != 0 && at != s.size() - 1;
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c + 32) : c;
}

bool IsAddressColumn(std::string_view name) {
    name = name.substr(0, name.find('\0'));
    constexpr std::string_view email = "email";
    if (name.size() != email.size())
        return false;
    for (std::size_t i = 0; i < email.size(); ++i)
        if (Lower(name[i]) != email[i])
            return false;
    return true;
}

struct List {
    std::string bytes;
    std::vector<std::uint32_t> ends;

    std::string_view operator[](std::size_t i) const {
        const std::uint32_t begin = i == 0 ? 0 : ends[i - 1];
        return std::string_view(bytes).substr(begin, ends[i] - begin);
    }
};

void ReadList(const char* path, List& list) {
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
    // Every cell takes at least its 4-byte count: no more rows than that.
    list.ends.reserve(list.ends.size() +
                      std::min<std::uint64_t>(rows, in.Remaining() / 4 / columns));
    for (std::uint32_t row = 0; row < rows; ++row) {
        for (std::uint32_t k = 0; k < columns; ++k) {
            if (k != column) {
                if (!in.SkipString())
                    return;
                continue;
            }
            std::string_view cell;
            if (!in.String(cell))
                return;
            if (IsValid(cell)) {
                list.bytes += cell;
                list.ends.push_back(std::uint32_t(list.bytes.size()));
            }
        }
    }
}

std::uint64_t Hash(std::string_view s) {
    std::uint64_t h = 14695981039346656037ull;
    for (char c : s)
        h = (h ^ static_cast<unsigned char>(Lower(c))) * 1099511628211ull;
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    return h ^ h >> 32;
}

bool Same(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: read-floor TYPED LIST...\n");
        return 2;
    }
    List list;
    for (int i = 2; i < argc; ++i)
        ReadList(argv[i], list);
    list.bytes += argv[1];
    list.ends.push_back(std::uint32_t(list.bytes.size()));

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
    std::vector<std::uint32_t> table(slots);
    constexpr std::size_t ahead = 16;
    std::uint64_t hashes[ahead];
    for (std::size_t i = 0; i < ahead && i < count; ++i)
        hashes[i] = Hash(list[i]);
    std::string out;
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
        out += address;
        out += '\n';
        if (out.size() >= 1 << 20) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
