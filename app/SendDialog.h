// The modal window of one send.
//
// The constructor checks the fields and makes the message (PrepareMessage),
// lays the window out and has the recipient-list files read, and the
// message's journal looked up, off the event loop's thread (ListReading), so
// the window shows and answers at once. Once the lists are read it shows a
// message box for every file it has to skip; when the journal shows that an
// earlier mailing of this message reached some of its recipients, it asks
// whether to send to the rest only; then it starts the SMTP session, which
// ShowModal runs from socket events, with the journal kept as it goes
// (MailingJournal.h). Every box is shown from an event of its own, never from
// inside a callback of the lists' reading or of the session. The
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

#include "DeliveryPlan.h"
#include "ListReading.h"
#include "Mailing.h"
#include "MailingJournal.h"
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
    void OnWaiting(const Pause& pause) override;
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
    // The lists are read: their problems are told, one box at a time
    // (TellNext), then the journal decides (Decide), then the send begins.
    void OnListsRead(ListsRead read);
    void TellNext();
    void Decide();
    // The question whether to go on to the rest of an earlier mailing, or
    // to send again to everyone when it left nobody.
    void AskToGoOn();
    // Starts the session: to the rest of the earlier mailing, in its
    // journal, or to everyone, in a journal of its own.
    void StartSending(bool rest);
    // The send cannot begin (its journal): why, as a failed send.
    void FailBeforeStart(const std::string& why);
    // "Versand abbrechen" to the question while sending: the connection is
    // cut.
    void Cancel();
    // How the send ended, in the status line and a message box: queued from
    // OnFinished, so that no box opens inside the listener call, and shown
    // once the question on closing is gone when it was open.
    void ShowEnd();
    // A line of the report that the user is also shown in a message box.
    void Tell(const wxString& text);
    // A line of the report (UTF-8, without its line break), shown with the
    // next repaint of the progress: one append for many lines.
    void Report(const std::string& line);
    void FlushReport();
    void ShowMessage(const wxString& text);
    // The last lines of the report: repeats left out, those refused for now
    // and those that may have the message, how the send ended (outcome,
    // unless it succeeded), who has the message.
    void ReportEnd(bool success, const wxString& outcome);
    // The one place that says who has the message.
    std::string WhoHasTheMessage(bool success) const;
    // Lines for the recipients of outcome, at most kListedAddresses of them.
    void ReportAddresses(DeliveryPlan::Outcome outcome, const std::string& title);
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
    std::unique_ptr<MailMessage> message;     // outlives smtpClient, which points to it
    std::unique_ptr<MailingJournal> journal;  // the same
    // What the reading found, until the send begins.
    ListsRead read;
    std::vector<wxString> toTell;  // boxes still to show, in order
    std::size_t told = 0;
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
    WaitSchedule waits;
    std::vector<wxFileName> unreadableAttachments;  // told once the lists are read
    DeliveryCounts counts;
    // "Ja" to the question: the client reports the end.
    bool cancelled = false;
    // Refusals listed under "Bericht" so far; beyond kListedAddresses they
    // are only counted.
    std::size_t listedRefusals = 0;
    std::string pendingReport;
    SendProgress progress{0};
    bool progressChanged = true;
    wxTimer progressTimer;
};
