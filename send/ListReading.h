// The recipient-list files of a mailing, read off the event loop's thread
// (a BackgroundJob) together with the envelope made from them and what the
// journal of an earlier mailing of the same message says of them, so that
// the send window answers while a list of a million rows is read (a few
// hundred milliseconds).
//
//   reading = std::make_unique<ListReading>(*window, std::move(message), files, JournalFolder(),
//                                           [](ListsRead read) { ...start the send... });
//   reading.reset();  // before the lists are read: nothing comes
//
// The worker owns the message until it hands it over with the result: nothing
// else may touch it meanwhile. done runs on the thread of handler's event
// loop (the GUI thread), from that loop, and never once the ListReading is
// destroyed. Destroying it early does not wait: the worker stops within 64 KiB
// of the file it reads, or 65,536 recipients of the envelope it makes, and
// frees what it holds itself; BackgroundJob::WaitForAll, at the end of the
// program, waits for that.
#pragma once

#include "BackgroundJob.h"
#include "Envelope.h"
#include "MailingJournal.h"

#include <wx/filename.h>
#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class MailMessage;
class wxEvtHandler;

struct ListsRead {
    std::unique_ptr<MailMessage> message;  // with every valid list address added
    Envelope envelope;                     // of *message
    std::uint32_t validAddressCount = 0;   // addresses taken from the lists
    // One German line for each file skipped or cut short, in file order.
    std::vector<wxString> problems;

    // The message's journal in the journal folder (none without a folder).
    std::string journalPath;
    JournalKind journalKind = JournalKind::Missing;
    std::string journalProblem;  // NotJournal, OtherFormat, Unreadable: why
    // Journal: how the earlier mailing began, and the envelope split by what
    // it left: who has the message, and the rest.
    JournalHeader earlier;
    JournalSplit split;
};

class ListReading {
public:
    using Done = std::function<void(ListsRead read)>;

    // journalFolder: where the message's journal is looked for; empty: not.
    ListReading(wxEvtHandler& handler, std::unique_ptr<MailMessage> message,
                std::vector<wxFileName> files, std::string journalFolder, Done done);

private:
    BackgroundJob job;
};
