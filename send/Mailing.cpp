#include "Mailing.h"

#include "MailMessage.h"
#include "RecipientFile.h"
#include "WireText.h"

namespace {

// Trailing blanks, tabs and line breaks go; leading ones stay.
wxString TrimEnd(wxString text) {
    text.Trim(true);
    return text;
}

}  // namespace

wxString AttachmentLeftOutText(const wxFileName& file) {
    return L"Der Anhang " + file.GetFullPath() +
           L" kann nicht gelesen werden und wird nicht verschickt.";
}

PreparedMailing PrepareMailing(const MailingFields& fields, RecipientFileReporter& reporter) {
    PreparedMailing prepared;
    prepared.server = TrimEnd(fields.server);
    prepared.message = std::make_unique<MailMessage>(TrimEnd(fields.subject), TrimEnd(fields.text),
                                                     TrimEnd(fields.sender));
    prepared.message->AddRecipient(ToWireText(TrimEnd(fields.recipient)));
    for (const wxFileName& file : fields.attachments) {
        if (MailAttachment(file).IsReadable())
            prepared.message->AddAttachment(file);
        else
            prepared.unreadableAttachments.push_back(AttachmentLeftOutText(file));
    }
    for (const wxFileName& file : fields.recipientFiles)
        prepared.validAddressCount += ReadRecipientFile(*prepared.message, file, reporter);
    return prepared;
}
