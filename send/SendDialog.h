// The modal window of one send.
//
// The constructor does the whole preparation before the window is shown: it
// builds the message from the fields (PrepareMailing), shows a message box
// for every recipient-list file it has to skip, and starts the SMTP session.
// ShowModal then runs the session from socket events; the window counts the
// recipients that have the message or are accepted for it, shows the
// progress (a gauge and a line of text, repainted a few times a second from
// a timer, not per recipient), shows how the send ended and lists refusals,
// failures, left-out repeats and how many have the message under "Bericht".
// Closing the window while the send runs asks first; once it has ended it
// closes at once. The destructor closes the connection without a further
// command.
#pragma once

#include <wx/arrstr.h>
#include <wx/dialog.h>
#include <wx/timer.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Mailing.h"
#include "RecipientFile.h"
#include "SendProgress.h"
#include "SmtpListener.h"

class MailMessage;
class SmtpClient;
class wxGauge;
class wxStaticText;
class wxTextCtrl;

class SendDialog : public wxDialog, public SmtpListener, private RecipientFileReporter {
public:
    SendDialog(wxWindow* parent, const MailingFields& fields);
    ~SendDialog() override;

    void OnRecipientResult(const std::string& recipient, RecipientResult result,
                           const std::string& reply) override;
    void OnAttachmentLeftOut(const wxFileName& file) override;
    void OnMessageProgress(std::uint64_t bytesSent, bool complete) override;
    void OnFinished(bool success, const std::string& cause) override;
    void OnCounts(const DeliveryCounts& now) override;

private:
    void Report(RecipientFileProblem problem, const wxString& text) override;
    void BuildLayout(std::uint32_t validAddressCount);
    // Sets the text of one of the value labels; lays the rows out again when
    // its length changes.
    void ShowValue(wxStaticText* text, const wxString& label);
    // Shows the progress if it changed since it was last shown.
    void ShowProgress();
    // "Beenden", Escape and the close box.
    void OnCancel(wxCommandEvent& event);

    std::unique_ptr<SmtpClient> smtpClient;
    std::unique_ptr<MailMessage> message;  // outlives smtpClient, which points to it
    wxStaticText* statusText = nullptr;
    wxStaticText* validCountText = nullptr;
    wxStaticText* sentCountText = nullptr;
    wxStaticText* progressText = nullptr;
    wxGauge* progressGauge = nullptr;
    wxTextCtrl* reportText = nullptr;
    std::uint32_t sentCount = 0;  // delivered, and accepted in the transaction under way
    DeliveryCounts counts;
    SendProgress progress{0};
    bool progressChanged = true;
    bool sending = false;  // from Start to OnFinished
    wxTimer progressTimer;
    wxArrayString skippedFiles;  // reports of the preparation, for "Bericht"
};
