#include "ListReading.h"

#include "MailMessage.h"
#include "RecipientFile.h"

#include <utility>

namespace {

class Collector : public RecipientFileReporter {
public:
    explicit Collector(std::vector<wxString>& problems) : problems(problems) {}
    void Report(RecipientFileProblem, const wxString& text) override { problems.push_back(text); }

private:
    std::vector<wxString>& problems;
};

// On the worker. Once cancelled, what it returns is dropped, whole or not.
ListsRead Read(std::unique_ptr<MailMessage> message, const std::vector<wxFileName>& files,
               const CancelToken& cancel) {
    ListsRead read;
    Collector collector(read.problems);
    for (const wxFileName& file : files) {
        if (cancel.Cancelled())
            return read;
        read.validAddressCount += ReadRecipientFile(*message, file, collector, cancel);
    }
    read.envelope = EnvelopeOf(*message, cancel);
    read.message = std::move(message);
    return read;
}

}  // namespace

ListReading::ListReading(wxEvtHandler& handler, std::unique_ptr<MailMessage> message,
                         std::vector<wxFileName> files, Done done) {
    job.Start(
        handler,
        [message = std::move(message), files = std::move(files)](
            const CancelToken& cancel) mutable { return Read(std::move(message), files, cancel); },
        std::move(done));
}
