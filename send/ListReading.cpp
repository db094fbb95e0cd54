/*
 * Reads a mailing's recipient lists into its message on a background job, then makes the envelope
 * and, given a journal folder, splits the recipients by what an earlier run recorded. The order
 * matters: the envelope needs every list address, and the split needs the envelope.
 */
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
               const std::string& journalFolder, const CancelToken& cancel) {
    ListsRead read;
    Collector collector(read.problems);
    for (const wxFileName& file : files) {
        // The reader asks cancel only beyond a file's first 64 KiB, so many small files would
        // otherwise all be read after a cancel.
        if (cancel.Cancelled())
            return read;
        read.validAddressCount += ReadRecipientFile(*message, file, collector, cancel);
    }
    read.envelope = EnvelopeOf(*message, cancel);
    if (!journalFolder.empty() && !cancel.Cancelled()) {
        // The fingerprint covers sender, subject, body and attachments but no recipients, so the
        // same message finds its journal even when its lists have changed.
        const std::string fingerprint = MessageFingerprint(*message);
        read.journalPath = JournalPath(journalFolder, fingerprint);
        const JournalRead journal = ReadJournal(read.journalPath);
        read.journalKind = journal.kind;
        read.journalProblem = journal.problem;
        // The file is named by the fingerprint; what it says decides.
        if (journal.kind == JournalKind::Journal && journal.header.fingerprint == fingerprint) {
            read.earlier = journal.header;
            read.split = SplitByJournal(read.envelope.recipients, journal);
        } else if (journal.kind == JournalKind::Journal) {
            // Its entries stay unused: they would leave out recipients for what happened to
            // another message.
            read.journalKind = JournalKind::NotJournal;
            read.journalProblem = "Das Journal " + read.journalPath +
                                  " gehört zu einer anderen Nachricht als sein Name sagt";
        }
    }
    read.message = std::move(message);
    return read;
}

}  // namespace

ListReading::ListReading(wxEvtHandler& handler, std::unique_ptr<MailMessage> message,
                         std::vector<wxFileName> files, std::string journalFolder, Done done) {
    // The lambda is mutable because a const capture could not be moved from; it can therefore run
    // only once.
    job.Start(
        handler,
        [message = std::move(message), files = std::move(files),
         journalFolder = std::move(journalFolder)](const CancelToken& cancel) mutable {
            return Read(std::move(message), files, journalFolder, cancel);
        },
        std::move(done));
}
