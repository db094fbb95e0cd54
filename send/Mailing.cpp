#include "Mailing.h"

#include "MailMessage.h"
#include "Mailbox.h"
#include "RecipientFile.h"
#include "WireText.h"

namespace {

// Trailing blanks, tabs and line breaks go; leading ones stay.
wxString TrimEnd(wxString text) {
    text.Trim(true);
    return text;
}

wxString TrimBoth(wxString text) {
    text.Trim(true).Trim(false);
    return text;
}

// A typed text quoted in a message: defused, and cut short when long.
wxString Quoted(const wxString& text) {
    constexpr std::size_t shown = 60;
    wxString quoted = DisplayText(text);
    if (quoted.length() > shown)
        quoted = quoted.Left(shown) + L"…";
    return L"„" + quoted + L"“";
}

const wchar_t mailboxRule[] =
    L" ist keine gültige eMail-Adresse: Erlaubt ist nur die Adresse selbst (name@domain, nur "
    L"ASCII-Zeichen, höchstens 254 Zeichen), ohne Namen und ohne spitze Klammern.";

// Why sender or recipient cannot go into MAIL FROM or RCPT TO, or empty.
wxString CheckAddresses(const wxString& sender, const wxString& recipient) {
    // An empty sender would be MAIL FROM:<>, the null sender of bounces, to
    // which nobody can reply.
    if (sender.empty())
        return L"Kein Absender angegeben.";
    if (!sender.IsAscii() || !IsSmtpMailbox(sender.ToStdString()))
        return L"Der Absender " + Quoted(sender) + mailboxRule;
    if (!recipient.empty() && (!recipient.IsAscii() || !IsSmtpMailbox(recipient.ToStdString())))
        return L"Der Empfänger " + Quoted(recipient) + L" unter „An:“" + mailboxRule;
    return wxString();
}

}  // namespace

wxString AttachmentLeftOutText(const wxFileName& file) {
    return L"Der Anhang " + DisplayText(file.GetFullPath()) +
           L" kann nicht gelesen werden und wird nicht versendet.";
}

PreparedMailing PrepareMailing(const MailingFields& fields, RecipientFileReporter& reporter) {
    PreparedMailing prepared = PrepareMessage(fields);
    if (!prepared.fieldProblem.empty())
        return prepared;
    for (const wxFileName& file : fields.recipientFiles)
        prepared.validAddressCount += ReadRecipientFile(*prepared.message, file, reporter);
    return prepared;
}

PreparedMailing PrepareMessage(const MailingFields& fields) {
    PreparedMailing prepared;
    const wxString sender = TrimBoth(fields.sender);
    const wxString recipient = TrimBoth(fields.recipient);
    prepared.fieldProblem = CheckAddresses(sender, recipient);
    if (!prepared.fieldProblem.empty())
        return prepared;
    prepared.server = TrimEnd(fields.server);
    prepared.message =
        std::make_unique<MailMessage>(TrimEnd(fields.subject), TrimEnd(fields.text), sender);
    if (!recipient.empty())
        prepared.message->AddRecipient(ToWireText(recipient));
    for (const wxFileName& file : fields.attachments)
        if (!prepared.message->AddAttachment(file))
            prepared.unreadableAttachments.push_back(file);
    return prepared;
}
