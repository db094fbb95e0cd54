// The recipient-list files of a mailing, read off the event loop's thread
// (a BackgroundJob) together with the envelope made from them, so that the
// send window answers while a list of a million rows is read (a few hundred
// milliseconds).
//
//   reading = std::make_unique<ListReading>(*window, std::move(message), files,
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
};

class ListReading {
public:
    using Done = std::function<void(ListsRead read)>;

    ListReading(wxEvtHandler& handler, std::unique_ptr<MailMessage> message,
                std::vector<wxFileName> files, Done done);

private:
    BackgroundJob job;
};
