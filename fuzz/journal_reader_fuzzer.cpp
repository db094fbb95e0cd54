// Any bytes as a mailing's journal: the reader must not crash or read out of
// its bytes, must find every address that a well-formed entry line before
// the last LF names (in any letter case), and the split must agree with it.
#include "FuzzSupport.h"
#include "MailingJournal.h"

#include <string>
#include <string_view>
#include <vector>

namespace {

using Entry = DeliveryJournal::Entry;

// The words of a recipient's line; the transaction's lines name nobody.
bool IsEntryWord(std::string_view word) {
    for (std::string_view known : {"angenommen", "abgelehnt", "vorübergehend"})
        if (word == known)
            return true;
    return false;
}

bool IsClean(std::string_view text) {
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            return false;
    }
    return true;
}

std::string Upper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = FuzzScratchDir() + "journal";
    WriteFuzzFile(path, data, size);
    const JournalRead read = ReadJournal(path);
    FUZZ_CHECK(read.kind != JournalKind::Missing && read.kind != JournalKind::Unreadable);
    FUZZ_CHECK(read.problem.empty() ==
               (read.kind == JournalKind::Empty || read.kind == JournalKind::Journal));
    if (read.kind != JournalKind::Journal)
        return 0;

    // Addresses of lines that look like entries: a known word, a tab, an
    // address without control characters up to the next tab or the LF.
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> named;
    std::size_t lines = 0;
    for (std::size_t at = 0, end; (end = bytes.find('\n', at)) != std::string_view::npos;
         at = end + 1) {
        ++lines;
        const std::string_view line = bytes.substr(at, end - at);
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos || !IsEntryWord(line.substr(0, tab)))
            continue;
        const std::string_view rest = line.substr(tab + 1);
        const std::string_view address = rest.substr(0, rest.find('\t'));
        if (!address.empty() && IsClean(address) && address.size() == rest.size())
            named.emplace_back(address);
    }
    FUZZ_CHECK(read.entries.AddressCount() <= lines);
    for (const std::string& address : named) {
        Entry entry, again;
        std::string_view reply;
        FUZZ_CHECK(read.entries.Find(address, entry, &reply), address);
        FUZZ_CHECK(read.entries.Find(Upper(address), again) && again == entry, address);
        FUZZ_CHECK(IsClean(reply));
    }

    std::vector<std::string_view> envelope(named.begin(), named.end());
    envelope.emplace_back("nie-genannt@example.org");
    const JournalSplit split = SplitByJournal(envelope, read);
    FUZZ_CHECK(split.rest.size() + split.LeftOut() == envelope.size());
    FUZZ_CHECK(!split.rest.empty());
    return 0;
}
