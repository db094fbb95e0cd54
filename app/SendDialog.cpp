#include "SendDialog.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/datetime.h>

#include <wx/gauge.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <ctime>

#include "BackgroundJob.h"
#include "Desktop.h"
#include "MailMessage.h"
#include "MessageBlocks.h"
#include "SmtpClient.h"
#include "WireText.h"
#include "Wording.h"

namespace {

const int kBorder = 10;

// How often the progress is shown again: often enough to see it move,
// seldom enough that a fast server is not held up by painting.
const int kProgressIntervalMs = 250;

// What the window does, shown after "Status:".
const wchar_t kReading[] = L"Empfängerlisten werden gelesen...";
const wchar_t kTellingSkipped[] = L"Übersprungene Dateien werden gemeldet...";
const wchar_t kAsking[] = L"Ein früherer Versand dieser Nachricht wurde gefunden.";
const wchar_t kSending[] = L"eMail-Adressen werden gesendet...";
const wchar_t kFailed[] = L"eMail-Versand fehlgeschlagen.";
const wchar_t kCancelled[] = L"eMail-Versand abgebrochen.";

// Addresses listed under "Bericht" for each kind: a list longer than that
// helps nobody in a text box, and the mailing's journal holds all of them.
constexpr std::size_t kListedAddresses = 1000;

wxString CountText(std::uint32_t count) {
    return wxString::Format("%u", static_cast<unsigned>(count));
}

// Those refused for now (greylisted, over quota) may take the message later:
// a later mailing of the same message offers to go on to them alone.
std::string TemporaryRefusalsText(std::size_t n) {
    return CountOf(n, "Empfänger wurde", "Empfänger wurden") +
           " nur vorübergehend abgelehnt (oben mit der Antwort des Servers). Später, etwa in "
           "einer Stunde, bietet „eMail verschicken“ mit derselben Nachricht an, sie nur an " +
           (n == 1 ? "diese Adresse" : "diese Adressen") +
           " zu senden; die anderen erhalten sie nicht doppelt.";
}

}  // namespace

SendDialog::SendDialog(wxWindow* parent, const MailingFields& fields)
    : wxDialog(parent, wxID_ANY, wxGetTranslation("Zepo eMail Versand")) {
    PreparedMailing prepared = PrepareMessage(fields);
    BuildLayout();
    if (!prepared.fieldProblem.empty()) {
        // Nothing to send: the window says why, and the fields stay as typed.
        const std::string why = prepared.fieldProblem.utf8_string();
        CallAfter([this, why] { OnFinished(false, why); });
        return;
    }
    server = prepared.server;
    waits = fields.waits;
    unreadableAttachments = std::move(prepared.unreadableAttachments);
    Bind(wxEVT_BUTTON, &SendDialog::OnCancel, this, wxID_CANCEL);
    phase = Phase::Reading;
    // Without lists the reading is over at once: no need to say it.
    if (!fields.recipientFiles.empty())
        ShowValue(statusText, kReading);
    reading = std::make_unique<ListReading>(
        *this, std::move(prepared.message), fields.recipientFiles, JournalFolder(),
        [this](ListsRead lists) { OnListsRead(std::move(lists)); });
}

SendDialog::~SendDialog() {
    reading.reset();
    progressTimer.Stop();
    // The client points to the message and the journal: close the
    // connection first.
    smtpClient.reset();
    journal.reset();
    // The addresses of a list of millions are hundreds of megabytes: given
    // back on a worker, so that the window's end does not wait for them.
    if (wxTheApp)
        BackgroundJob::Release(*wxTheApp, std::move(message));
    message.reset();
}

void SendDialog::BuildLayout() {
    auto* top = new wxBoxSizer(wxVERTICAL);

    auto addValue = [&](const wxString& label, const wxString& value) {
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        auto* caption = new wxStaticText(this, wxID_ANY, label);
        row->Add(caption, 1, wxALIGN_CENTER_VERTICAL | wxLEFT | wxTOP, kBorder);
        auto* text = new wxStaticText(this, wxID_ANY, value, wxDefaultPosition, wxSize(100, 10),
                                      wxST_ELLIPSIZE_END);
        SetLabelledBy(*text, *caption);
        row->Add(text, 3, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, kBorder);
        top->Add(row, 0, wxEXPAND);
        return text;
    };
    statusText = addValue(L"Status:", kSending);
    validCountText = addValue(L"Anzahl gültiger eMail Adressen:", wxEmptyString);
    sentCountText = addValue(L"Davon erfolgreich versendet:", CountText(0));
    progressText = addValue(L"Fortschritt:", wxEmptyString);
    progressGauge = new wxGauge(this, wxID_ANY, SendProgress::kRange);
    SetAccessibleName(*progressGauge, L"Fortschritt");
    top->Add(progressGauge, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, kBorder);

    auto* report = new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, L"Bericht"), wxVERTICAL);
    reportText = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(500, 300),
                                wxTE_MULTILINE | wxTE_READONLY);
    SetAccessibleName(*reportText, L"Bericht");
    report->Add(reportText, 0, wxEXPAND | wxALL, kBorder);
    top->Add(report, 0, wxEXPAND | wxALL, kBorder);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* quit = new wxButton(this, wxID_CANCEL, L"Beenden");
    quit->SetDefault();
    buttons->Add(quit, 0, wxALL, kBorder);
    top->Add(buttons, 0, wxALIGN_RIGHT);

    SetAutoLayout(true);
    SetSizer(top);
    top->Fit(this);
    top->SetSizeHints(this);
    SetProgramIcon(*this);
    Centre(wxBOTH | wxCENTRE_ON_SCREEN);
}

void SendDialog::OnListsRead(ListsRead lists) {
    if (phase != Phase::Reading)
        return;
    reading.reset();
    read = std::move(lists);
    message = std::move(read.message);
    ShowValue(validCountText, CountText(read.validAddressCount));
    // The files in list order, then the attachments, each box after the one
    // before is closed; the send waits for them.
    toTell = std::move(read.problems);
    for (const wxFileName& file : unreadableAttachments)
        toTell.push_back(AttachmentLeftOutText(file));
    if (!toTell.empty())
        ShowValue(statusText, kTellingSkipped);
    CallAfter(&SendDialog::TellNext);
}

void SendDialog::TellNext() {
    if (phase != Phase::Reading)
        return;
    if (told == toTell.size()) {
        Decide();
        return;
    }
    Tell(toTell[told++]);
    CallAfter(&SendDialog::TellNext);
}

void SendDialog::Decide() {
    switch (read.journalKind) {
        case JournalKind::NotJournal:
        case JournalKind::OtherFormat:
        case JournalKind::Unreadable:
            FailBeforeStart(read.journalProblem);
            return;
        case JournalKind::Journal:
            // An earlier mailing that reached some of these recipients: the
            // user says whether the rest alone gets it, or, when it reached
            // all of them, whether they get it again.
            if (read.split.LeftOut() > 0) {
                CallAfter(&SendDialog::AskToGoOn);
                return;
            }
            break;
        case JournalKind::Missing:
        case JournalKind::Empty:
            break;
    }
    StartSending(false);
}

void SendDialog::AskToGoOn() {
    if (phase != Phase::Reading)
        return;
    ShowValue(statusText, kAsking);
    const wxDateTime began(static_cast<time_t>(read.earlier.started));
    const std::size_t all = read.envelope.recipients.size();
    const std::size_t rest = read.split.rest.size();
    const std::string when = "Diese Nachricht ging am " +
                             std::string(began.Format("%d.%m.%Y").utf8_str()) + " um " +
                             std::string(began.Format("%H:%M").utf8_str()) + " schon an ";
    // Nothing goes out; the window goes as a window closed while the lists
    // were read.
    auto sendNothing = [this] {
        phase = Phase::Ended;
        EndModal(wxID_CANCEL);
    };
    if (rest == 0) {
        // Nobody left: sent again, everyone would have it twice.
        const std::string question = when +
                                     (all == 1 ? std::string("den Empfänger")
                                               : "alle " + GroupedNumber(all) + " Empfänger") +
                                     ". Noch einmal an alle senden?";
        wxMessageDialog ask(this, wxString::FromUTF8(question), L"Zepo",
                            wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
        ask.SetYesNoLabels(L"An alle senden", L"Abbrechen");
        if (ask.ShowModal() == wxID_YES)
            StartSending(false);
        else
            sendNothing();
        return;
    }
    const std::string question = when + GroupedNumber(read.split.LeftOut()) + " dieser " +
                                 CountOf(all, "Empfänger", "Empfänger") + ". " +
                                 (rest == 1 ? std::string("An den übrigen einen senden?")
                                            : "An die übrigen " + GroupedNumber(rest) + " senden?");
    wxMessageDialog ask(this, wxString::FromUTF8(question), L"Zepo",
                        wxYES_NO | wxCANCEL | wxYES_DEFAULT | wxICON_QUESTION);
    ask.SetYesNoCancelLabels(L"An die übrigen senden", L"An alle senden", L"Abbrechen");
    switch (ask.ShowModal()) {
        case wxID_YES:
            StartSending(true);
            return;
        case wxID_NO:
            StartSending(false);
            return;
        default:
            sendNothing();
            return;
    }
}

void SendDialog::FailBeforeStart(const std::string& why) {
    phase = Phase::Sending;
    OnFinished(false, why +
                          "; ohne Journal wird nicht versendet, damit ein abgebrochener Versand "
                          "später genau an die übrigen Empfänger weitergehen kann");
}

void SendDialog::StartSending(bool rest) {
    const std::time_t now = std::time(nullptr);
    MessageStamp stamp = MakeMessageStamp(message->GetSender());
    std::string problem;
    if (rest) {
        // The same message as before: its Message-ID, a date of today.
        stamp.messageId = read.earlier.messageId;
        message->SetStamp(stamp);
        journal = MailingJournal::Continue(read.journalPath, now, problem);
        read.envelope.recipients = read.split.rest;
        Report(
            "Schon früher versendet, vielleicht versendet oder endgültig abgelehnt, darum "
            "ausgelassen: " +
            CountOf(read.split.LeftOut(), "Empfänger", "Empfänger") + ".");
        std::size_t listed = 0;
        for (std::string_view address : read.split.mayHaveIt)
            if (++listed <= kListedAddresses)
                Report("Hat sie vielleicht schon: <" +
                       std::string(DisplayText(std::string(address)).utf8_str()) + ">");
        if (listed > kListedAddresses)
            Report("… und " +
                   CountOf(listed - kListedAddresses, "weitere Adresse", "weitere Adressen") + ".");
        if (listed > 0)
            Report("Ob " + CountOf(listed, "dieser Empfänger", "dieser Empfänger") + " sie " +
                   (listed == 1 ? "erhalten hat" : "erhalten haben") +
                   ", ist offen; sie bekommen sie nicht noch einmal. Wer sie sicher braucht, dem "
                   "bitte von Hand senden.");
    } else {
        message->SetStamp(stamp);
        const std::string folder = JournalFolder();
        if (read.journalPath.empty() || !MakeJournalFolder(folder, problem))
            problem = problem.empty() ? "Es gibt keinen Ordner für das Journal des Versands "
                                        "(HOME ist nicht gesetzt)"
                                      : problem;
        else
            journal =
                MailingJournal::Begin(read.journalPath, JournalHeaderOf(*message, now), problem);
    }
    if (!journal) {
        FailBeforeStart(problem);
        return;
    }
    smtpClient = std::make_unique<SmtpClient>(this);
    smtpClient->SetServer(server);
    smtpClient->SetWaits(waits);
    smtpClient->SetJournal(journal.get());
    phase = Phase::Sending;
    ShowValue(statusText, kSending);
    smtpClient->Start(message.get(), std::move(read.envelope));
    progress = SendProgress(EstimateMessageSize(*message));
    ShowProgress();
    progressTimer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { ShowProgress(); });
    progressTimer.Start(kProgressIntervalMs);
}

void SendDialog::Tell(const wxString& text) {
    FlushReport();
    reportText->AppendText(text + "\n");
    ShowMessage(text);
}

void SendDialog::Report(const std::string& line) {
    pendingReport += line;
    pendingReport += '\n';
}

void SendDialog::FlushReport() {
    if (pendingReport.empty())
        return;
    reportText->AppendText(wxString::FromUTF8(pendingReport));
    pendingReport.clear();
}

void SendDialog::ShowMessage(const wxString& text) {
    wxMessageBox(text, _("Zepo"), wxOK | wxICON_INFORMATION, this);
}

void SendDialog::ShowValue(wxStaticText* text, const wxString& label) {
    // The count changes once per accepted recipient; only a longer or shorter
    // text needs the window laid out again.
    const bool resized = text->GetLabel().length() != label.length();
    text->SetLabel(label);
    // All of a line that the window cuts off.
    if (text == statusText)
        text->SetToolTip(label);
    if (resized)
        Layout();
}

void SendDialog::ShowProgress() {
    FlushReport();
    if (!progressChanged)
        return;
    progressChanged = false;
    // Those that have the message or will, once the transaction under way
    // ends well.
    ShowValue(sentCountText,
              CountText(static_cast<std::uint32_t>(counts.delivered + counts.accepted)));
    progressGauge->SetValue(progress.Value());
    ShowValue(progressText, wxString::FromUTF8(progress.Text()));
}

void SendDialog::StopProgress() {
    progressTimer.Stop();
    ShowProgress();
}

void SendDialog::OnCancel(wxCommandEvent& event) {
    switch (phase) {
        case Phase::Reading:
            // Nothing has gone out yet.
            reading.reset();
            phase = Phase::Ended;
            break;
        case Phase::Sending: {
            wxMessageDialog question(this, L"Der Versand läuft noch. Jetzt abbrechen?", L"Zepo",
                                     wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
            question.SetYesNoLabels(L"Versand abbrechen", L"Weiter versenden");
            closeQuestion = &question;
            const int answer = question.ShowModal();
            closeQuestion = nullptr;
            // The send ended while the question was open and took it away:
            // nothing is left to cut, and its end is told now.
            if (phase != Phase::Sending)
                CallAfter(&SendDialog::ShowEnd);
            else if (answer == wxID_YES)
                Cancel();
            return;
        }
        case Phase::Ended:
            break;
    }
    event.Skip();  // wxDialog ends the modal loop
}

void SendDialog::Cancel() {
    // The client cuts the connection and reports the end: who may have the
    // message is its to say.
    cancelled = true;
    smtpClient->Cancel();
}

void SendDialog::OnRecipientResult(const std::string& recipient, RecipientResult result,
                                   const std::string& reply) {
    // The count follows OnCounts: an acceptance is undone when its
    // transaction fails. Those refused for now are listed at the end, once
    // it is known whether a later attempt of the mailing took them.
    if (result != RecipientResult::RefusedForGood)
        return;
    if (++listedRefusals > kListedAddresses)
        return;
    Report("Abgelehnt: <" + std::string(DisplayText(recipient).utf8_str()) + "> " +
           std::string(OneLineText(reply).utf8_str()));
}

void SendDialog::OnWaiting(const Pause& pause) {
    const wxDateTime next = wxDateTime::Now() + wxTimeSpan::Milliseconds(pause.length.count());
    const wxString why = pause.reply.empty() ? OneLineText(pause.cause)
                                             : wxString::FromUTF8("Der Server bittet zu warten: ") +
                                                   OneLineText(pause.reply);
    // The time first: a relay's reply may be longer than the line. The
    // Bericht keeps each wait in full.
    const wxString line =
        wxString::FromUTF8("Nächster Versuch um ") + next.Format("%H:%M") + ". " + why + ".";
    ShowValue(statusText, line);
    Report(std::string((wxDateTime::Now().Format("%H:%M ") + line).utf8_str()));
    FlushReport();
}

void SendDialog::OnCounts(const DeliveryCounts& now) {
    counts = now;
    // Shown with the progress, a few times a second: a label set for every
    // answer would repaint the window for every recipient.
    progress.Recipients(now.recipients - now.Unsent(), now.recipients);
    progressChanged = true;
}

void SendDialog::OnMessageProgress(std::uint64_t bytesSent, bool complete) {
    progress.MessageProgress(bytesSent, complete);
    progressChanged = true;
}

void SendDialog::OnFinished(bool success, const std::string& cause) {
    // Fields that stopped the send before it began leave the progress empty.
    if (phase == Phase::Sending)
        StopProgress();
    phase = Phase::Ended;
    if (cancelled) {
        ShowValue(statusText, kCancelled);
        ReportEnd(false, kCancelled);
        return;
    }
    if (success) {
        ReportEnd(true, wxEmptyString);
        endStatus = _("eMail-Versand beendet.");
        endMessage = endStatus;
    } else {
        const wxString why = OneLineText(cause);
        ReportEnd(false, L"Fehler: " + why);
        endStatus = kFailed;
        endMessage = endStatus + "\n" + why;
    }
    // Its answer no longer matters. The question ends first and the box
    // follows once control has come back from it: a box opened in the
    // question's loop would keep that loop, and the question, under it.
    if (closeQuestion)
        EndMessageBox(*closeQuestion);
    else
        CallAfter(&SendDialog::ShowEnd);
}

void SendDialog::ShowEnd() {
    ShowValue(statusText, endStatus);
    ShowMessage(endMessage);
}

void SendDialog::ReportEnd(bool success, const wxString& outcome) {
    if (listedRefusals > kListedAddresses)
        Report("… und " +
               CountOf(listedRefusals - kListedAddresses, "weiterer abgelehnter Empfänger",
                       "weitere abgelehnte Empfänger") +
               (journal ? "; alle stehen im Journal " + journal->Path() : std::string()) + ".");
    if (counts.duplicates > 0)
        Report(CountOf(counts.duplicates, "doppelte Adresse", "doppelte Adressen") +
               " ausgelassen: Jede Adresse bekommt die Nachricht nur einmal.");
    if (counts.refusedTemporarily > 0) {
        ReportAddresses(DeliveryPlan::Outcome::RefusedForNow, "Vorübergehend abgelehnt: <");
        // Where nobody has the message, a mailing to all is as good.
        if (counts.delivered > 0 && success)
            Report(TemporaryRefusalsText(counts.refusedTemporarily));
    }
    if (!outcome.empty())
        Report(std::string(outcome.utf8_str()));
    // A send stopped for its fields had no recipients to tell of.
    if (counts.recipients > 0)
        Report(WhoHasTheMessage(success));
    if (counts.uncertain > 0) {
        ReportAddresses(DeliveryPlan::Outcome::Uncertain, "Hat sie vielleicht: <");
        Report("Für " + CountOf(counts.uncertain, "dieser Empfänger", "dieser Empfänger") +
               " ist offen, ob der Server die Nachricht angenommen hat; " +
               (counts.uncertain == 1 ? "er bekommt" : "sie bekommen") +
               " sie darum nicht noch einmal.");
    }
    // The journal knows who is left: the next press offers them alone.
    const std::size_t left = counts.Unsent() + counts.refusedTemporarily;
    if (!success && journal && left > 0 && counts.delivered + counts.uncertain > 0)
        Report("„eMail verschicken“ bietet an, die Nachricht an " +
               (left == 1 ? std::string("den übrigen Empfänger")
                          : "die übrigen " + GroupedNumber(left) + " Empfänger") +
               " zu senden, ohne dass die anderen sie doppelt erhalten.");
    FlushReport();
}

void SendDialog::ReportAddresses(DeliveryPlan::Outcome outcome, const std::string& title) {
    std::size_t listed = 0, more = 0;
    smtpClient->Walk(
        outcome, 0, counts.recipients, [&](std::string_view address, std::string_view reply) {
            if (++listed > kListedAddresses) {
                ++more;
                return;
            }
            std::string line =
                title + std::string(DisplayText(std::string(address)).utf8_str()) + ">";
            if (!reply.empty())
                line += " " + std::string(OneLineText(std::string(reply)).utf8_str());
            Report(line);
        });
    if (more > 0)
        Report("… und " + CountOf(more, "weitere Adresse", "weitere Adressen") + ".");
}

std::string SendDialog::WhoHasTheMessage(bool success) const {
    // Those for whom the server confirmed the message after its final dot.
    if (success)
        return "Der Server hat die Nachricht für " + GroupedNumber(counts.delivered) +
               " Empfänger angenommen.";
    return "Der Server hat die Nachricht für " + GroupedNumber(counts.delivered) + " von " +
           CountOf(counts.recipients, "Empfänger", "Empfängern") + " angenommen.";
}
