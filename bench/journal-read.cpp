// Reading the journal of a long mailing, as the press of "eMail verschicken"
// does before it asks whether to go on to the rest: the journal read and
// split by the envelope of the mailing.
//
//   journal-read make JOURNAL LINES         writes a journal of LINES entries
//   journal-read ours JOURNAL RECIPIENTS    ReadJournal and SplitByJournal
//   journal-read map JOURNAL RECIPIENTS     the same with std::getline and a
//                                           std::unordered_map of the
//                                           addresses in lower case: the
//                                           plain way
//
// The journal is of a mailing to about LINES addresses (LongJournal.h). The
// envelope holds RECIPIENTS addresses in the order of the lists: those of
// the journal first, then the ones added since. ours and map print the same
// counts, and the milliseconds of the reading and the split (the envelope is
// made before the clock starts).
#include "LongJournal.h"
#include "MailingJournal.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using Entry = DeliveryJournal::Entry;

std::string Address(std::size_t i) {
    char text[64];
    std::snprintf(text, sizeof text, "empfaenger%07zu@example.org", i);
    return text;
}

// The addresses of the mailing, packed, and views of them in list order.
struct Envelope {
    std::string bytes;
    std::vector<std::string_view> recipients;

    explicit Envelope(std::size_t count) {
        const std::size_t size = Address(0).size();
        bytes.reserve(count * size);
        for (std::size_t i = 0; i < count; ++i)
            bytes += Address(i);
        for (std::size_t i = 0; i < count; ++i)
            recipients.emplace_back(bytes.data() + i * size, size);
    }
};

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int Make(const char* path, std::size_t lines) {
    JournalHeader header;
    header.fingerprint = std::string(64, '0');
    header.messageId = "<bench@example.org>";
    header.sender = "ich@example.org";
    header.subject = "Benchmark";
    std::string problem;
    auto journal = MailingJournal::Begin(path, header, problem);
    if (!journal) {
        std::fprintf(stderr, "journal-read: %s\n", problem.c_str());
        return 1;
    }
    if (!WriteLongJournal(*journal, lines, Address)) {
        std::fprintf(stderr, "journal-read: %s\n", journal->Problem().c_str());
        return 1;
    }
    return 0;
}

void Print(std::size_t rest, std::size_t delivered, std::size_t refused, std::size_t mayHaveIt,
           double ms) {
    std::printf("rest=%zu delivered=%zu refused=%zu may=%zu work_ms=%.1f\n", rest, delivered,
                refused, mayHaveIt, ms);
}

int Ours(const char* path, std::size_t recipients) {
    const Envelope envelope(recipients);
    const Clock::time_point start = Clock::now();
    const JournalRead read = ReadJournal(path);
    if (read.kind != JournalKind::Journal) {
        std::fprintf(stderr, "journal-read: %s\n", read.problem.c_str());
        return 1;
    }
    const double readMs = MillisecondsSince(start);
    const JournalSplit split = SplitByJournal(envelope.recipients, read);
    const double ms = MillisecondsSince(start);
    std::fprintf(stderr, "read_ms=%.1f split_ms=%.1f\n", readMs, ms - readMs);
    Print(split.rest.size(), split.delivered, split.refusedForGood, split.mayHaveIt.size(), ms);
    return 0;
}

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

int Map(const char* path, std::size_t recipients) {
    const Envelope envelope(recipients);
    const Clock::time_point start = Clock::now();
    std::ifstream in(path, std::ios::binary);
    std::unordered_map<std::string, Entry> stands;
    const std::pair<std::string_view, Entry> words[] = {
        {"angenommen", Entry::Accepted},
        {"abgelehnt", Entry::RefusedForGood},
        {"vorübergehend", Entry::RefusedForNow},
    };
    const std::pair<std::string_view, Entry> transactionWords[] = {
        {"schluss", Entry::Uncertain},
        {"versendet", Entry::Delivered},
        {"unsicher", Entry::Uncertain},
        {"verloren", Entry::Lost},
    };
    std::vector<std::string> open;  // accepted in the open transaction
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        if (header) {
            header = line.compare(0, 7, "Beginn\t") != 0;
            continue;
        }
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos) {
            for (const auto& [text, entry] : transactionWords) {
                if (line == text) {
                    for (const std::string& address : open)
                        stands[address] = entry;
                    if (text != "schluss")
                        open.clear();
                }
            }
            continue;
        }
        const std::string_view word(line.data(), tab);
        for (const auto& [text, entry] : words) {
            if (word == text) {
                const std::size_t end = line.find('\t', tab + 1);
                std::string address = Lower(line.substr(tab + 1, end - tab - 1));
                if (entry == Entry::Accepted)
                    open.push_back(address);
                stands[std::move(address)] = entry;
                break;
            }
        }
    }
    std::size_t rest = 0, delivered = 0, refused = 0, mayHaveIt = 0;
    for (std::string_view address : envelope.recipients) {
        const auto found = stands.find(Lower(address));
        if (found == stands.end() || found->second == Entry::RefusedForNow ||
            found->second == Entry::Lost || found->second == Entry::Accepted)
            ++rest;
        else if (found->second == Entry::Delivered)
            ++delivered;
        else if (found->second == Entry::RefusedForGood)
            ++refused;
        else
            ++mayHaveIt;
    }
    Print(rest, delivered, refused, mayHaveIt, MillisecondsSince(start));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "make") == 0)
        return Make(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (argc == 4 && std::strcmp(argv[1], "ours") == 0)
        return Ours(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (argc == 4 && std::strcmp(argv[1], "map") == 0)
        return Map(argv[2], std::strtoull(argv[3], nullptr, 10));
    std::fprintf(stderr,
                 "usage: journal-read make JOURNAL LINES | ours JOURNAL RECIPIENTS | "
                 "map JOURNAL RECIPIENTS\n");
    return 2;
}
