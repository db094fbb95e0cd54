// One mailing as the user typed it, and its preparation into a message.
//
// Shared by the send window and zepo-send, so that both trim, collect and
// report alike.
#pragma once

#include <wx/filename.h>
#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <vector>

class MailMessage;
class RecipientFileReporter;

struct MailingFields {
    wxString server;  // host or host:port
    wxString sender;
    wxString recipient;
    wxString subject;
    wxString text;
    std::vector<wxFileName> attachments;
    std::vector<wxFileName> recipientFiles;
};

struct PreparedMailing {
    // Why the mailing cannot be sent as typed (German), or empty. When set,
    // nothing else was prepared: message is null.
    wxString fieldProblem;
    std::unique_ptr<MailMessage> message;
    wxString server;                      // trimmed at the end
    std::uint32_t validAddressCount = 0;  // addresses taken from recipient-list files
    // Each attachment that cannot be read now: it is left out of the
    // message, and the user should know (AttachmentLeftOutText). Every other
    // one is open in the message from here on, and every transaction reads
    // that open file.
    std::vector<wxFileName> unreadableAttachments;
};

// The line that tells the user an attachment is not sent.
wxString AttachmentLeftOutText(const wxFileName& file);

// Trims trailing white space of every field (leading white space stays; the
// sender and the typed recipient lose it at both ends), checks that the
// sender and a typed recipient are mailboxes that can go into the envelope as
// they stand, builds the message with the typed recipient (none when "An:" is
// empty) and the attachments that can be read, opened, and reads every
// recipient-list file in order, reporting problems to reporter.
PreparedMailing PrepareMailing(const MailingFields& fields, RecipientFileReporter& reporter);

// The same without the recipient-list files, which take time in proportion
// to their size (ListReading.h reads them on a thread of its own): opening
// each attachment is all that touches a file.
PreparedMailing PrepareMessage(const MailingFields& fields);
