// The modal window of one send.
//
// The constructor checks the fields and makes the message (PrepareMessage),
// lays the window out and has the recipient-list files read on a worker
// thread (ListReading), so the window shows and answers at once. Once the
// lists are read it shows a message box for every file it has to skip, then
// starts the SMTP session, which ShowModal runs from socket events. The
// window counts the recipients that have the message or are accepted for it,
// shows the progress (a gauge and a line of text, repainted a few times a
// second from a timer, not per recipient), shows how the send ended and lists
// refusals, failures, left-out repeats and who has the message under
// "Bericht". Closing the window while the send runs asks first: "Versand
// abbrechen" cuts the connection and leaves the window open with its report;
// a send that ends while the question is open takes the question away. While
// the lists are read, and once the send has ended, it closes at once.
#pragma once

#include <wx/dialog.h>
#include <wx/timer.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ListReading.h"
#include "Mailing.h"
#include "SendProgress.h"
#include "SmtpListener.h"

class MailMessage;
class SmtpClient;
class wxGauge;
class wxMessageDialog;
class wxStaticText;
class wxTextCtrl;

class SendDialog : public wxDialog, public SmtpListener {
public:
    SendDialog(wxWindow* parent, const MailingFields& fields);
    ~SendDialog() override;

    void OnRecipientResult(const std::string& recipient, RecipientResult result,
                           const std::string& reply) override;
    void OnDelivered(const std::vector<std::string_view>& recipients) override;
    void OnMessageProgress(std::uint64_t bytesSent, bool complete) override;
    void OnFinished(bool success, const std::string& cause) override;
    void OnCounts(const DeliveryCounts& now) override;

private:
    enum class Phase {
        Reading,  // the recipient-list files are read
        Sending,  // from the session's start to its end
        Ended,    // finished, failed, cancelled, or not begun for bad fields
    };

    void BuildLayout();
    // The lists are read: their problems are told, then the send begins.
    void OnListsRead(ListsRead read);
    // "Versand abbrechen" to the question while sending: the connection is
    // cut.
    void Cancel();
    // How the send ended, in the status line and a message box: queued from
    // OnFinished, so that no box opens inside the listener call, and shown
    // once the question on closing is gone when it was open.
    void ShowEnd();
    // A line of the report that the user is also shown in a message box.
    void Tell(const wxString& text);
    void ShowMessage(const wxString& text);
    // The last lines of the report: repeats left out, how the send ended
    // (outcome, unless it succeeded), who has the message.
    void ReportEnd(bool success, const wxString& outcome);
    // The one place that says who has the message.
    wxString WhoHasTheMessage(bool success) const;
    // Sets the text of one of the value labels; lays the rows out again when
    // its length changes.
    void ShowValue(wxStaticText* text, const wxString& label);
    // Shows the progress if it changed since it was last shown.
    void ShowProgress();
    void StopProgress();
    // "Beenden", Escape and the close box.
    void OnCancel(wxCommandEvent& event);

    std::unique_ptr<ListReading> reading;
    std::unique_ptr<SmtpClient> smtpClient;
    std::unique_ptr<MailMessage> message;  // outlives smtpClient, which points to it
    wxStaticText* statusText = nullptr;
    wxStaticText* validCountText = nullptr;
    wxStaticText* sentCountText = nullptr;
    wxStaticText* progressText = nullptr;
    wxGauge* progressGauge = nullptr;
    wxTextCtrl* reportText = nullptr;
    Phase phase = Phase::Ended;
    // The question on closing while it is open; the send may end meanwhile.
    wxMessageDialog* closeQuestion = nullptr;
    wxString endStatus;  // what ShowEnd shows
    wxString endMessage;
    wxString server;
    std::vector<wxFileName> unreadableAttachments;  // told once the lists are read
    DeliveryCounts counts;
    // Whom the server confirmed the message for, in that order; views into
    // message.
    std::vector<std::string_view> deliveredTo;
    SendProgress progress{0};
    bool progressChanged = true;
    wxTimer progressTimer;
};
