// Any bytes as a recipient-list file: the reader must not crash, loop or
// allocate by counts the file cannot back, and what it adds must be valid
// addresses, counted once, with at most one problem reported.
#include "AddressCheck.h"
#include "FuzzSupport.h"
#include "MailMessage.h"
#include "RecipientFile.h"

#include <wx/filename.h>

namespace {

struct CountingReporter : RecipientFileReporter {
    int reports = 0;
    RecipientFileProblem last = RecipientFileProblem::Unreadable;
    void Report(RecipientFileProblem problem, const wxString& text) override {
        ++reports;
        last = problem;
        FUZZ_CHECK(!text.empty());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = FuzzScratchDir() + "list.vrx";
    WriteFuzzFile(path, data, size);

    MailMessage message(wxEmptyString, wxEmptyString, wxEmptyString);
    CountingReporter reporter;
    const std::uint32_t added = ReadRecipientFile(message, wxFileName(path), reporter);

    FUZZ_CHECK(reporter.reports <= 1);
    FUZZ_CHECK(added == message.GetRecipientCount());
    // An address cell needs its 4-byte length and at least 3 bytes.
    FUZZ_CHECK(added <= size / 7);
    if (added > 0)
        FUZZ_CHECK(reporter.reports == 0 || reporter.last == RecipientFileProblem::Truncated);
    for (std::size_t i = 0; i < message.GetRecipientCount(); ++i) {
        const std::string_view address = message.RecipientAt(i);
        FUZZ_CHECK(IsValidAddress(address.data(), address.size()));
    }
    return 0;
}
