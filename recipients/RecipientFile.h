// Reader of Verbix address-book tables (.vrx): adds every valid address of the
// first table's "eMail" column to a message.
//
// Problems with a file never stop a send: the reader tells its reporter (the
// send window shows a message box, zepo-send writes to standard error) and
// the send goes on with the other files. Addresses read before a problem stay
// in the message.
#pragma once

#include "CancelToken.h"

#include <wx/filename.h>
#include <wx/string.h>

#include <cstdint>

class MailMessage;

enum class RecipientFileProblem {
    Unreadable,       // missing, unreadable, too short, wrong magic, version above 1
    NoAddressColumn,  // the table has no column named "eMail" (any letter case)
    Truncated,        // the file ends, or a read fails, inside the chunks or the table
};

class RecipientFileReporter {
public:
    virtual ~RecipientFileReporter() = default;
    // text is the complete German message for the user, naming the file.
    virtual void Report(RecipientFileProblem problem, const wxString& text) = 0;
};

// Reads file and adds each valid address with message.AddCheckedListRecipient.
// Returns the number of addresses added. Reports at most one problem; the
// addresses added before it stay in the message. cancel is asked each time
// the reader goes on to the next 64 KiB of the file: once it is set the
// reader stops there, reports nothing and leaves the message with what it
// had added, for a caller that drops it.
std::uint32_t ReadRecipientFile(MailMessage& message, const wxFileName& file,
                                RecipientFileReporter& reporter,
                                const CancelToken& cancel = CancelToken());
