#include "MailingJournal.h"

#include "Ascii.h"
#include "Envelope.h"
#include "Files.h"
#include "MailMessage.h"
#include "Sha256.h"
#include "WireText.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

using Entry = DeliveryJournal::Entry;

// The first line names the format and its version; a reader takes only its
// own version, and a writer replaces no other.
constexpr std::string_view formatWord = "Zepo-Journal ";
constexpr std::string_view formatLine = "Zepo-Journal 1";

constexpr std::string_view fingerprintKey = "Fingerabdruck";
constexpr std::string_view messageIdKey = "Message-ID";
constexpr std::string_view senderKey = "Absender";
constexpr std::string_view subjectKey = "Betreff";
constexpr std::string_view attachmentKey = "Anhang";
constexpr std::string_view startKey = "Beginn";
constexpr std::string_view continuedWord = "fortgesetzt";

// The words of zepo-send's output where they mean the same.
const struct {
    Entry entry;
    std::string_view word;
} entryWords[] = {
    {Entry::Accepted, "angenommen"},      {Entry::Delivered, "versendet"},
    {Entry::RefusedForGood, "abgelehnt"}, {Entry::RefusedForNow, "vorübergehend"},
    {Entry::Uncertain, "unsicher"},       {Entry::Lost, "verloren"},
    {Entry::FinalDot, "schluss"},
};

std::string_view WordOf(Entry entry) {
    for (const auto& row : entryWords)
        if (row.entry == entry)
            return row.word;
    return std::string_view();
}

bool EntryOf(std::string_view word, Entry& entry) {
    for (const auto& row : entryWords) {
        if (row.word == word) {
            entry = row.entry;
            return true;
        }
    }
    return false;
}

bool HasReply(Entry entry) {
    return entry == Entry::RefusedForGood || entry == Entry::RefusedForNow;
}

// Entries wait in memory up to this many bytes (about a thousand lines)
// before they are written, synced or not.
constexpr std::size_t keptAtMost = 64 * 1024;
// Written bytes between two requests to start their writeback.
constexpr std::size_t kickEvery = 4 << 20;

// The 32-bit offsets of the table.
constexpr std::uint64_t largestJournal = std::uint64_t(1) << 32;

bool IsLineBreaker(char c) {
    return IsControlCharacter(c) || c == '\t';
}

bool HoldsLineBreaker(std::string_view text) {
    return std::any_of(text.begin(), text.end(), IsLineBreaker);
}

// text as one field of a line: no tab, no line break, no control character.
std::string OneField(std::string_view text) {
    std::string field(text);
    std::replace_if(field.begin(), field.end(), IsLineBreaker, ' ');
    return field;
}

std::string Shown(std::string_view bytes) {
    return DisplayText(std::string(bytes)).utf8_string();
}

std::string JournalNamed(const std::string& path) {
    return "Das Journal " + Shown(path);
}

// --- time, as in the file: 2027-01-03T14:02:11+01:00 ---------------------

std::string JournalTime(std::time_t when) {
    struct tm local {};
    localtime_r(&when, &local);
    const long offset = local.tm_gmtoff / 60;
    const long minutes = offset < 0 ? -offset : offset;
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return text;
}

// Days from 1970-01-01 to the civil date y-m-d (proleptic Gregorian).
long long DaysFromCivil(long long y, int m, int d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yearOfEra = y - era * 400;
    const long long dayOfYear = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

bool ParseJournalTime(std::string_view text, std::time_t& when) {
    if (text.size() != 25 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || (text[19] != '+' && text[19] != '-') ||
        text[22] != ':')
        return false;
    bool digits = true;
    auto number = [&](std::size_t at, std::size_t length) {
        long long value = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            digits = digits && IsAsciiDigit(text[i]);
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const long long year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const long long hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    const long long offset = (number(20, 2) * 60 + number(23, 2)) * (text[19] == '-' ? -60 : 60);
    if (!digits || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 60)
        return false;
    when = static_cast<std::time_t>(DaysFromCivil(year, int(month), int(day)) * 86400 +
                                    hour * 3600 + minute * 60 + second - offset);
    return true;
}

// --- the header ------------------------------------------------------------

std::string HeaderText(const JournalHeader& header) {
    std::string text(formatLine);
    text += '\n';
    auto line = [&text](std::string_view key, std::string_view value) {
        text += key;
        text += '\t';
        text += OneField(value);
        text += '\n';
    };
    line(fingerprintKey, header.fingerprint);
    line(messageIdKey, header.messageId);
    line(senderKey, header.sender);
    line(subjectKey, header.subject);
    for (const std::string& name : header.attachments)
        line(attachmentKey, name);
    line(startKey, JournalTime(header.started));
    return text;
}

enum class HeaderState {
    Complete,
    Incomplete,  // the bytes end within it
    NotJournal,
    OtherFormat,
};

struct HeaderParse {
    HeaderState state = HeaderState::Incomplete;
    JournalHeader header;
    std::size_t end = 0;  // Complete: where the entries begin
    std::string format;   // OtherFormat: the first line
};

bool AllNul(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

// The header at the start of bytes, which may end anywhere. A header that a
// crash cut holds no mailing: Begin returns only once it is on disk. Bytes
// that never reached the disk read as NULs on some file systems.
HeaderParse ParseHeader(std::string_view bytes) {
    HeaderParse parse;
    std::size_t at = 0;
    std::string_view line;
    auto nextLine = [&]() {
        const std::size_t end = bytes.find('\n', at);
        if (end == std::string_view::npos)
            return false;
        line = bytes.substr(at, end - at);
        at = end + 1;
        return true;
    };
    if (!nextLine()) {
        const std::string_view start = bytes.substr(0, formatWord.size());
        if (formatWord.substr(0, start.size()) != start && !AllNul(bytes))
            parse.state = HeaderState::NotJournal;
        return parse;
    }
    if (line != formatLine) {
        parse.state = line.substr(0, formatWord.size()) == formatWord ? HeaderState::OtherFormat
                                                                      : HeaderState::NotJournal;
        parse.format = OneField(line.substr(0, 80));
        return parse;
    }
    // Key, tab, value: false when the line is another or damaged.
    std::string_view value;
    bool cut = false;
    auto field = [&](std::string_view key) {
        if (!nextLine()) {
            cut = true;
            return false;
        }
        if (line.find('\0') != std::string_view::npos) {
            cut = true;
            return false;
        }
        if (line.size() <= key.size() || line.substr(0, key.size()) != key ||
            line[key.size()] != '\t')
            return false;
        value = line.substr(key.size() + 1);
        return !HoldsLineBreaker(value);
    };
    auto damaged = [&]() {
        parse.state = cut ? HeaderState::Incomplete : HeaderState::NotJournal;
        return parse;
    };
    JournalHeader& header = parse.header;
    if (!field(fingerprintKey))
        return damaged();
    header.fingerprint = value;
    if (!field(messageIdKey))
        return damaged();
    header.messageId = value;
    if (!field(senderKey))
        return damaged();
    header.sender = value;
    if (!field(subjectKey))
        return damaged();
    header.subject = value;
    for (;;) {
        const std::size_t before = at;
        if (field(attachmentKey)) {
            header.attachments.emplace_back(value);
            continue;
        }
        if (cut)
            return damaged();
        at = before;
        if (!field(startKey) || !ParseJournalTime(value, header.started))
            return damaged();
        break;
    }
    parse.state = HeaderState::Complete;
    parse.end = at;
    return parse;
}

std::string ForeignProblem(const std::string& path, const HeaderParse& parse) {
    if (parse.state == HeaderState::OtherFormat)
        return "Die Datei " + Shown(path) + " ist ein Journal eines anderen Formats (" +
               Shown(parse.format) + ")";
    return "Die Datei " + Shown(path) + " ist kein Journal von Zepo";
}

// --- files -----------------------------------------------------------------

// Never through a symbolic link; never blocking on a FIFO.
constexpr int openFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

class Descriptor {
public:
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0)
            close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd; }
    int Release() { return std::exchange(fd, -1); }

private:
    int fd;
};

// Up to size bytes from offset; fewer at the end of the file. false: errno.
bool ReadAt(int fd, char* into, std::size_t size, off_t offset, std::size_t& got) {
    got = 0;
    while (got < size) {
        const ssize_t n = pread(fd, into + got, size - got, offset + off_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += std::size_t(n);
    }
    return true;
}

// The header of the open file, read as far as it takes. false: errno.
bool ReadHeader(int fd, HeaderParse& parse) {
    std::string bytes;
    // Twice as much each time: a file that is one long line costs a few
    // reads of it, not one per block.
    for (std::size_t step = 4096;; step *= 2) {
        const std::size_t before = bytes.size();
        bytes.resize(before + step);
        std::size_t got;
        if (!ReadAt(fd, &bytes[before], step, off_t(before), got))
            return false;
        bytes.resize(before + got);
        parse = ParseHeader(bytes);
        if (parse.state != HeaderState::Incomplete || got < step)
            return true;
    }
}

// Where the last complete line of the open file ends, at least at from.
bool LastLineEnd(int fd, std::uint64_t size, std::uint64_t from, std::uint64_t& end) {
    char block[4096];
    for (std::uint64_t top = size; top > from;) {
        const std::uint64_t bottom = top - std::min<std::uint64_t>(top - from, sizeof block);
        std::size_t got;
        if (!ReadAt(fd, block, std::size_t(top - bottom), off_t(bottom), got))
            return false;
        for (std::size_t i = got; i > 0; --i) {
            if (block[i - 1] == '\n') {
                end = bottom + i;
                return true;
            }
        }
        top = bottom;
    }
    end = from;
    return true;
}

bool SyncFolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    Descriptor dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.Get() >= 0 && fsync(dir.Get()) == 0;
}

bool IsJournalName(std::string_view name) {
    constexpr std::string_view ending = ".journal";
    if (name.size() != 64 + ending.size() || name.substr(64) != ending)
        return false;
    return std::all_of(name.begin(), name.begin() + 64,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether the open file begins as a journal, or is empty.
bool BeginsAsJournal(int fd) {
    char start[formatWord.size()];
    std::size_t got;
    if (!ReadAt(fd, start, sizeof start, 0, got))
        return false;
    const std::string_view bytes(start, got);
    return formatWord.substr(0, got) == bytes || AllNul(bytes);
}

}  // namespace

// --- the fingerprint -------------------------------------------------------

std::string MessageFingerprint(const MailMessage& message) {
    // Each field with its length in front: no two messages feed the same
    // bytes.
    Sha256 hash;
    auto field = [&hash](std::string_view bytes) {
        hash.Update(std::to_string(bytes.size()));
        hash.Update(":");
        hash.Update(bytes);
        hash.Update(",");
    };
    field("Zepo-Nachricht 1");
    field(message.GetSender());
    field(message.GetSubject().utf8_string());
    field(message.GetBody().utf8_string());
    field(std::to_string(message.GetAttachments().size()));
    for (const MailAttachment& attachment : message.GetAttachments()) {
        const wxFileName& file = attachment.GetFileName();
        field(file.GetFullName().utf8_string());
        struct stat status;
        const wxCharBuffer path = file.GetFullPath().fn_str();
        if (stat(path.data(), &status) == 0) {
            field(std::to_string(status.st_size));
            field(std::to_string(status.st_mtim.tv_sec) + "." +
                  std::to_string(status.st_mtim.tv_nsec));
        } else {
            field("-");
            field("-");
        }
    }
    return hash.HexDigest();
}

JournalHeader JournalHeaderOf(const MailMessage& message, std::time_t started) {
    JournalHeader header;
    header.fingerprint = MessageFingerprint(message);
    header.messageId = OneField(message.GetStamp().messageId);
    header.sender = OneField(message.GetSender());
    header.subject = OneField(message.GetSubject().utf8_string());
    for (const MailAttachment& attachment : message.GetAttachments())
        header.attachments.push_back(
            OneField(attachment.GetFileName().GetFullName().utf8_string()));
    header.started = started;
    return header;
}

// --- reading ---------------------------------------------------------------

const std::uint64_t* JournalEntries::Slot(std::string_view address, std::uint64_t hash) const {
    const std::uint64_t tag = hash & tagMask;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const std::uint64_t slot = table[i];
        if (slot == 0)
            return &table[i];
        if ((slot & tagMask) != tag)
            continue;
        // The bytes end with a LF: the address, and the tab or LF after it,
        // are within them.
        const std::size_t at = slot & 0xFFFFFFFF;
        if (at + address.size() < bytes.size() &&
            (bytes[at + address.size()] == '\t' || bytes[at + address.size()] == '\n') &&
            SameEnvelopeAddress(std::string_view(bytes).substr(at, address.size()), address))
            return &table[i];
    }
}

std::uint64_t* JournalEntries::Slot(std::string_view address, std::uint64_t hash) {
    return const_cast<std::uint64_t*>(std::as_const(*this).Slot(address, hash));
}

void JournalEntries::Prefetch(std::uint64_t hash) const {
    if (!table.empty())
        __builtin_prefetch(&table[hash & mask]);
}

void JournalEntries::Grow() {
    std::vector<std::uint64_t> old(table.size() * 2, 0);
    old.swap(table);
    mask = table.size() - 1;
    const std::string_view all = bytes;
    for (const std::uint64_t slot : old) {
        if (slot == 0)
            continue;
        const std::size_t at = slot & 0xFFFFFFFF;
        const std::size_t end = all.find_first_of("\t\n", at);
        const std::uint64_t hash = EnvelopeAddressHash(all.substr(at, end - at));
        std::size_t i = hash & mask;
        while (table[i] != 0)
            i = (i + 1) & mask;
        table[i] = slot;
    }
}

void JournalEntries::Note(Entry entry, std::size_t at, std::string_view address,
                          std::uint64_t hash) {
    std::uint64_t* slot = Slot(address, hash);
    if (*slot == 0 && 2 * (count + 1) > table.size()) {
        Grow();
        slot = Slot(address, hash);
    }
    if (*slot == 0)
        ++count;
    *slot = (hash & tagMask) | std::uint64_t(entry) << 32 | at;
}

const std::uint64_t* JournalEntries::Found(std::string_view address, std::uint64_t hash) const {
    if (table.empty())
        return nullptr;
    const std::uint64_t* slot = Slot(address, hash);
    return *slot == 0 ? nullptr : slot;
}

JournalEntries::Entry JournalEntries::EntryOf(std::uint64_t slot) {
    return static_cast<Entry>((slot >> 32) & 7);
}

bool JournalEntries::Find(std::string_view address, Entry& entry, std::string_view* reply) const {
    const std::uint64_t* slot = Found(address, EnvelopeAddressHash(address));
    if (!slot)
        return false;
    entry = EntryOf(*slot);
    if (reply) {
        const std::size_t end = (*slot & 0xFFFFFFFF) + address.size();
        *reply = std::string_view();
        if (bytes[end] == '\t')
            *reply = std::string_view(bytes).substr(end + 1, bytes.find('\n', end) - end - 1);
    }
    return true;
}

// Fills a JournalRead from the bytes of a file.
class JournalReader {
public:
    explicit JournalReader(JournalRead& read) : read(read) {}

    void Read(const std::string& path, std::string&& bytes) {
        const HeaderParse parse = ParseHeader(bytes);
        switch (parse.state) {
            case HeaderState::Incomplete:
                read.kind = JournalKind::Empty;
                return;
            case HeaderState::NotJournal:
            case HeaderState::OtherFormat:
                read.kind = parse.state == HeaderState::NotJournal ? JournalKind::NotJournal
                                                                   : JournalKind::OtherFormat;
                read.problem = ForeignProblem(path, parse);
                return;
            case HeaderState::Complete:
                break;
        }
        read.kind = JournalKind::Journal;
        read.header = parse.header;
        // What follows the last LF was cut.
        bytes.resize(bytes.rfind('\n') + 1);
        JournalEntries& entries = read.entries;
        entries.bytes = std::move(bytes);
        const std::string_view all = entries.bytes;
        // Most addresses have one line (accepted, or refused): at most half
        // full without growing then.
        const std::size_t lines = std::count(all.begin() + parse.end, all.end(), '\n');
        std::size_t slots = 16;
        while (slots < 2 * lines)
            slots *= 2;
        entries.table.assign(slots, 0);
        entries.mask = slots - 1;
        for (std::size_t at = parse.end; at < all.size();) {
            const std::size_t end = all.find('\n', at);
            Line(at, all.substr(at, end - at));
            at = end + 1;
        }
        Flush();
    }

private:
    // A long journal makes a table far larger than the caches: the slot of
    // the line this many places ahead is fetched while this one is noted.
    // Noted in the order of the file all the same: the last line wins.
    static constexpr std::size_t ahead = 16;

    struct Waiting {
        std::uint64_t hash;
        std::size_t at;  // of the address
        std::size_t size;
        Entry entry;
    };

    void Note(const Waiting& line) {
        read.entries.Note(line.entry, line.at,
                          std::string_view(read.entries.bytes).substr(line.at, line.size),
                          line.hash);
    }

    void Line(std::size_t at, std::string_view line) {
        const std::size_t tab = line.find('\t');
        const std::string_view word = line.substr(0, tab);
        Entry entry;
        if (tab == std::string_view::npos) {
            if (EntryOf(word, entry) && DeliveryJournal::OfTransaction(entry))
                Transaction(entry);
            else
                ++read.damagedLines;
            return;
        }
        if (word == continuedWord) {
            // A mailing that went on here: what the one before had accepted
            // without its final dot stays without the message.
            read.continued = true;
            Flush();
            group.clear();
            dotGone = false;
            return;
        }
        if (!EntryOf(word, entry) || DeliveryJournal::OfTransaction(entry)) {
            ++read.damagedLines;
            return;
        }
        const std::size_t addressAt = tab + 1;
        const std::size_t addressEnd = std::min(line.find('\t', addressAt), line.size());
        const std::string_view address = line.substr(addressAt, addressEnd - addressAt);
        const std::string_view reply = line.substr(std::min(addressEnd + 1, line.size()));
        if (address.empty() || HoldsLineBreaker(address) ||
            (addressEnd < line.size() && (!HasReply(entry) || HoldsLineBreaker(reply)))) {
            ++read.damagedLines;
            return;
        }
        const Waiting next{EnvelopeAddressHash(address), at + addressAt, address.size(), entry};
        if (entry == Entry::Accepted) {
            // A transaction whose dot has gone is over for its accepted:
            // whoever is accepted now is in the next one.
            if (dotGone) {
                group.clear();
                dotGone = false;
            }
            group.push_back(
                {static_cast<std::uint32_t>(next.at), static_cast<std::uint32_t>(next.size)});
        }
        Queue(next);
    }

    void Queue(const Waiting& next) {
        read.entries.Prefetch(next.hash);
        Waiting& place = waiting[queued++ % ahead];
        if (queued > ahead)
            Note(place);
        place = next;
    }

    // Every line queued so far is noted.
    void Flush() {
        for (std::size_t i = queued > ahead ? queued - ahead : 0; i < queued; ++i)
            Note(waiting[i % ahead]);
        queued = 0;
    }

    // A line of the transaction: every recipient accepted in it since its
    // last such line now stands as it says. After the final dot's line the
    // transaction stays open for its outcome.
    void Transaction(Entry entry) {
        Flush();
        const Entry now = entry == Entry::FinalDot ? Entry::Uncertain : entry;
        const std::string_view all = read.entries.bytes;
        for (const Member& member : group) {
            const std::string_view address = all.substr(member.at, member.size);
            Queue({EnvelopeAddressHash(address), member.at, member.size, now});
        }
        Flush();
        dotGone = entry == Entry::FinalDot;
        if (!dotGone)
            group.clear();
    }

    // An address accepted in the transaction that is open in the file.
    struct Member {
        std::uint32_t at;
        std::uint32_t size;
    };

    JournalRead& read;
    Waiting waiting[ahead];
    std::size_t queued = 0;  // lines queued since the last Flush
    std::vector<Member> group;
    bool dotGone = false;  // the open transaction's "schluss" has come
};

JournalRead ReadJournal(const std::string& path) {
    JournalRead read;
    auto unreadable = [&](const std::string& why) {
        read.kind = JournalKind::Unreadable;
        read.problem = JournalNamed(path) + " lässt sich nicht lesen: " + why;
        return std::move(read);
    };
    Descriptor file(open(path.c_str(), O_RDONLY | openFlags));
    if (file.Get() < 0) {
        if (errno == ENOENT)
            return read;
        return unreadable(FileErrorText(errno));
    }
    struct stat status;
    if (fstat(file.Get(), &status) != 0)
        return unreadable(FileErrorText(errno));
    if (!S_ISREG(status.st_mode))
        return unreadable("es ist keine gewöhnliche Datei");
    if (std::uint64_t(status.st_size) >= largestJournal)
        return unreadable("es ist 4 GiB groß oder größer");
    // What is appended while it is read is left for the next time.
    std::string bytes(std::size_t(status.st_size), '\0');
    std::size_t got;
    if (!ReadAt(file.Get(), bytes.data(), bytes.size(), 0, got))
        return unreadable(FileErrorText(errno));
    bytes.resize(got);
    if (bytes.empty()) {
        read.kind = JournalKind::Empty;
        return read;
    }
    JournalReader(read).Read(path, std::move(bytes));
    return read;
}

JournalSplit SplitByJournal(const std::vector<std::string_view>& envelope,
                            const JournalRead& journal) {
    JournalSplit split;
    if (journal.kind != JournalKind::Journal) {
        split.rest = envelope;
        return split;
    }
    // As the reader: the slot of the address this many places ahead is
    // fetched while this one is looked up.
    constexpr std::size_t ahead = 16;
    const JournalEntries& entries = journal.entries;
    std::uint64_t hashes[ahead];
    auto hashAhead = [&](std::size_t at) {
        hashes[at % ahead] = EnvelopeAddressHash(envelope[at]);
        entries.Prefetch(hashes[at % ahead]);
    };
    for (std::size_t at = 0; at < ahead && at < envelope.size(); ++at)
        hashAhead(at);
    for (std::size_t at = 0; at < envelope.size(); ++at) {
        const std::string_view address = envelope[at];
        const std::uint64_t hash = hashes[at % ahead];
        if (at + ahead < envelope.size())
            hashAhead(at + ahead);
        const std::uint64_t* slot = entries.Found(address, hash);
        if (!slot) {
            split.rest.push_back(address);
            continue;
        }
        switch (JournalEntries::EntryOf(*slot)) {
            case Entry::Delivered:
                ++split.delivered;
                break;
            case Entry::RefusedForGood:
                ++split.refusedForGood;
                break;
            case Entry::Uncertain:
            case Entry::FinalDot:
                split.mayHaveIt.push_back(address);
                break;
            // Accepted without its transaction's final dot: never had it.
            case Entry::Accepted:
            case Entry::RefusedForNow:
            case Entry::Lost:
                split.rest.push_back(address);
                break;
        }
    }
    return split;
}

// --- writing ---------------------------------------------------------------

MailingJournal::MailingJournal(std::string path, int fd) : path(std::move(path)), fd(fd) {}

MailingJournal::~MailingJournal() {
    Sync();
    close(fd);
}

void MailingJournal::Fail(const std::string& what, int error) {
    if (problem.empty())
        problem = JournalNamed(path) + what + FileErrorText(error);
    kept.clear();
}

void MailingJournal::Record(Entry entry, std::string_view recipient, std::string_view reply) {
    if (!problem.empty())
        return;
    // The transaction's: one line, for all of its accepted.
    if (DeliveryJournal::OfTransaction(entry)) {
        kept += WordOf(entry);
        kept += '\n';
        if (kept.size() > keptAtMost)
            Write();
        return;
    }
    // No envelope address holds one; a line with one would name another
    // address, or none.
    if (recipient.empty() || HoldsLineBreaker(recipient)) {
        problem = "Die Adresse " + Shown(recipient) + " lässt sich nicht ins Journal " +
                  Shown(path) + " schreiben: sie ist leer oder enthält ein Steuerzeichen";
        kept.clear();
        return;
    }
    kept += WordOf(entry);
    kept += '\t';
    kept += recipient;
    if (HasReply(entry)) {
        kept += '\t';
        kept += OneField(reply);
    }
    kept += '\n';
    if (kept.size() > keptAtMost)
        Write();
}

bool MailingJournal::Write() {
    if (!problem.empty())
        return false;
    std::size_t done = 0;
    while (done < kept.size()) {
        const ssize_t n = write(fd, kept.data() + done, kept.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            Fail(" lässt sich nicht schreiben: ", n < 0 ? errno : EIO);
            return false;
        }
        done += std::size_t(n);
        unsynced = true;
    }
    unkicked += kept.size();
    kept.clear();
    if (unkicked >= kickEvery) {
        // Starts the writeback and waits for nothing; the sync before the
        // final dot is what makes the lines durable.
        sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        unkicked = 0;
    }
    return true;
}

bool MailingJournal::Sync() {
    if (!Write())
        return false;
    if (!unsynced)
        return true;
    // After a failed sync the kernel may have dropped what it held: there
    // is no second try.
    if (fdatasync(fd) != 0) {
        Fail(" lässt sich nicht schreiben: ", errno);
        return false;
    }
    unsynced = false;
    unkicked = 0;
    return true;
}

namespace {

// Locks the open journal for this process alone.
bool Lock(int fd, const std::string& path, std::string& problem) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    problem = errno == EWOULDBLOCK
                  ? JournalNamed(path) + " wird gerade von einem anderen Versand geschrieben"
                  : JournalNamed(path) + " lässt sich nicht sperren: " + FileErrorText(errno);
    return false;
}

}  // namespace

std::unique_ptr<MailingJournal> MailingJournal::Begin(const std::string& path,
                                                      const JournalHeader& header,
                                                      std::string& problem) {
    const std::string cannot = JournalNamed(path) + " lässt sich nicht anlegen: ";
    // Without O_TRUNC: what is there is looked at, and locked, first.
    bool created = true;
    int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | openFlags, 0600);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = open(path.c_str(), O_RDWR | O_APPEND | openFlags);
    }
    if (fd < 0) {
        problem = cannot + FileErrorText(errno);
        return nullptr;
    }
    Descriptor file(fd);
    struct stat status;
    if (fstat(fd, &status) != 0) {
        problem = cannot + FileErrorText(errno);
        return nullptr;
    }
    if (!S_ISREG(status.st_mode)) {
        problem = cannot + "dort ist keine gewöhnliche Datei";
        return nullptr;
    }
    if (!Lock(fd, path, problem))
        return nullptr;
    if (!created) {
        HeaderParse parse;
        if (!ReadHeader(fd, parse)) {
            problem = cannot + FileErrorText(errno);
            return nullptr;
        }
        if (parse.state == HeaderState::NotJournal || parse.state == HeaderState::OtherFormat) {
            problem = ForeignProblem(path, parse) + " und wird nicht überschrieben";
            return nullptr;
        }
        if (ftruncate(fd, 0) != 0) {
            problem = cannot + FileErrorText(errno);
            return nullptr;
        }
    }
    // The umask, or an earlier owner, may have left it otherwise.
    if ((status.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0) {
        problem = cannot + FileErrorText(errno);
        return nullptr;
    }
    std::unique_ptr<MailingJournal> journal(new MailingJournal(path, file.Release()));
    journal->kept = HeaderText(header);
    if (!journal->Sync()) {
        problem = journal->problem;
        return nullptr;
    }
    // Its name in the folder must outlast a power cut as well.
    if (created && !SyncFolderOf(path)) {
        problem = cannot + FileErrorText(errno);
        return nullptr;
    }
    return journal;
}

std::unique_ptr<MailingJournal> MailingJournal::Continue(const std::string& path, std::time_t now,
                                                         std::string& problem) {
    const std::string cannot = JournalNamed(path) + " lässt sich nicht öffnen: ";
    Descriptor file(open(path.c_str(), O_RDWR | O_APPEND | openFlags));
    struct stat status;
    if (file.Get() < 0 || fstat(file.Get(), &status) != 0) {
        problem = cannot + FileErrorText(errno);
        return nullptr;
    }
    if (!S_ISREG(status.st_mode)) {
        problem = cannot + "es ist keine gewöhnliche Datei";
        return nullptr;
    }
    if (!Lock(file.Get(), path, problem))
        return nullptr;
    HeaderParse parse;
    if (!ReadHeader(file.Get(), parse)) {
        problem = cannot + FileErrorText(errno);
        return nullptr;
    }
    if (parse.state == HeaderState::Incomplete) {
        problem = JournalNamed(path) + " enthält keinen Versand";
        return nullptr;
    }
    if (parse.state != HeaderState::Complete) {
        problem = ForeignProblem(path, parse);
        return nullptr;
    }
    // A line that an end in the middle cut goes: appended to, it would read
    // as another line.
    std::uint64_t end;
    if (!LastLineEnd(file.Get(), std::uint64_t(status.st_size), parse.end, end) ||
        (end < std::uint64_t(status.st_size) && ftruncate(file.Get(), off_t(end)) != 0)) {
        problem = JournalNamed(path) + " lässt sich nicht schreiben: " + FileErrorText(errno);
        return nullptr;
    }
    std::unique_ptr<MailingJournal> journal(new MailingJournal(path, file.Release()));
    journal->kept = std::string(continuedWord) + '\t' + JournalTime(now) + '\n';
    if (!journal->Sync()) {
        problem = journal->problem;
        return nullptr;
    }
    return journal;
}

// --- the folder --------------------------------------------------------------

namespace {

std::string WithoutTrailingSlashes(std::string path) {
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    return path;
}

}  // namespace

std::string JournalFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/')
        return WithoutTrailingSlashes(state) + "/zepo";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return WithoutTrailingSlashes(home) + "/.local/state/zepo";
    return std::string();
}

bool MakeJournalFolder(const std::string& folder, std::string& problem) {
    if (folder.empty() || folder[0] != '/') {
        problem = "Es gibt keinen Ordner für die Journale: HOME ist kein absoluter Pfad";
        return false;
    }
    const std::string cannot = "Der Ordner " + Shown(folder) + " lässt sich nicht anlegen: ";
    for (std::size_t end = 1; end <= folder.size(); ++end) {
        if (end < folder.size() && folder[end] != '/')
            continue;
        if (folder[end - 1] == '/')
            continue;
        const std::string part = folder.substr(0, end);
        if (mkdir(part.c_str(), 0700) == 0) {
            // Whatever the umask took away.
            if (chmod(part.c_str(), 0700) != 0) {
                problem = cannot + FileErrorText(errno);
                return false;
            }
        } else if (errno != EEXIST) {
            problem = cannot + FileErrorText(errno);
            return false;
        }
    }
    struct stat status;
    if (stat(folder.c_str(), &status) != 0) {
        problem = cannot + FileErrorText(errno);
        return false;
    }
    if (!S_ISDIR(status.st_mode)) {
        problem = cannot + "dort steht schon etwas anderes";
        return false;
    }
    return true;
}

std::string JournalPath(const std::string& folder, const std::string& fingerprint) {
    return folder + "/" + fingerprint + ".journal";
}

std::size_t RemoveOldJournals(const std::string& folder, std::time_t now) {
    DIR* listing = opendir(folder.c_str());
    if (!listing)
        return 0;
    const int dir = dirfd(listing);
    const std::time_t limit = now - std::time_t(journalDays) * 24 * 60 * 60;
    std::size_t removed = 0;
    while (const dirent* item = readdir(listing)) {
        const char* name = item->d_name;
        struct stat status;
        if (!IsJournalName(name) || fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode) || status.st_mtime > limit)
            continue;
        // The lock is held until it is gone: no mailing can be using it.
        Descriptor file(openat(dir, name, O_RDONLY | openFlags));
        if (file.Get() >= 0 && flock(file.Get(), LOCK_EX | LOCK_NB) == 0 &&
            BeginsAsJournal(file.Get()) && unlinkat(dir, name, 0) == 0)
            ++removed;
    }
    closedir(listing);
    return removed;
}
