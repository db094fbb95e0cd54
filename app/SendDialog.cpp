#include "SendDialog.h"

#include <wx/button.h>
#include <wx/datetime.h>
#include <wx/gauge.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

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

const wchar_t kReading[] = L"Empfängerlisten werden gelesen...";
const wchar_t kSending[] = L"eMail-Adressen werden gesendet...";
const wchar_t kFailed[] = L"eMail-Versand fehlgeschlagen.";
const wchar_t kCancelled[] = L"Versand abgebrochen.";

// Addresses listed under "Bericht" for each kind: a list longer than that
// helps nobody in a text box, and the mailing's journal holds all of them.
constexpr std::size_t kListedAddresses = 1000;

wxString CountText(std::uint32_t count) {
    return wxString::Format("%u", static_cast<unsigned>(count));
}

// Those refused for now (greylisted, over quota) even after the waits may
// take the message later: a later mailing of the same message goes on to
// them, and to nobody who has it.
std::string TemporaryRefusalsText(std::size_t n) {
    return CountOf(n, "Empfänger wurde", "Empfänger wurden") +
           " auch nach dem Warten nur vorübergehend abgelehnt (oben mit der Antwort des "
           "Servers). Später, etwa in einer Stunde, bietet „eMail verschicken“ an, die Nachricht " +
           (n == 1 ? "ihm" : "ihnen") + " zu senden, ohne dass die anderen sie doppelt erhalten.";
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
        *this, std::move(prepared.message), fields.recipientFiles, std::string(),
        [this](ListsRead read) { OnListsRead(std::move(read)); });
}

SendDialog::~SendDialog() {
    reading.reset();
    progressTimer.Stop();
    // The client points to the message: close the connection first.
    smtpClient.reset();
    message.reset();
}

void SendDialog::BuildLayout() {
    auto* top = new wxBoxSizer(wxVERTICAL);

    auto addValue = [&](const wxString& label, const wxString& value) {
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        auto* caption = new wxStaticText(this, wxID_ANY, label);
        row->Add(caption, 1, wxALIGN_CENTER_VERTICAL | wxLEFT | wxTOP, kBorder);
        auto* text = new wxStaticText(this, wxID_ANY, value, wxDefaultPosition, wxSize(100, 10));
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

void SendDialog::OnListsRead(ListsRead read) {
    if (phase != Phase::Reading)
        return;
    reading.reset();
    message = std::move(read.message);
    ShowValue(validCountText, CountText(read.validAddressCount));
    // The files in list order, then the attachments, each box after the one
    // before is closed; the send waits for them.
    for (const wxString& text : read.problems)
        Tell(text);
    for (const wxFileName& file : unreadableAttachments)
        Tell(AttachmentLeftOutText(file));
    smtpClient = std::make_unique<SmtpClient>(this);
    smtpClient->SetServer(server);
    smtpClient->SetWaits(waits);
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
            question.SetYesNoLabels(L"Ja", L"Nein");
            // The send may end while the question is open; then there is
            // nothing left to cut.
            if (question.ShowModal() == wxID_YES && phase == Phase::Sending)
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
    ShowValue(statusText,
              wxString::FromUTF8("Der Server bittet zu warten: ") + OneLineText(pause.reply) +
                  wxString::FromUTF8(". Nächster Versuch um ") + next.Format("%H:%M") + ".");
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
        ShowValue(statusText, _("eMail-Versand beendet."));
        ShowMessage(_("eMail-Versand beendet."));
        return;
    }
    const wxString why = OneLineText(cause);
    ReportEnd(false, L"Fehler: " + why);
    ShowValue(statusText, kFailed);
    ShowMessage(wxString(kFailed) + "\n" + why);
}

void SendDialog::ReportEnd(bool success, const wxString& outcome) {
    if (listedRefusals > kListedAddresses)
        Report("… und " +
               CountOf(listedRefusals - kListedAddresses, "weiterer abgelehnter Empfänger",
                       "weitere abgelehnte Empfänger") +
               ".");
    if (counts.duplicates > 0)
        Report(CountOf(counts.duplicates, "doppelte Adresse", "doppelte Adressen") +
               " ausgelassen: Jede Adresse bekommt die Nachricht nur einmal.");
    if (counts.refusedTemporarily > 0) {
        ReportAddresses(DeliveryPlan::Outcome::RefusedForNow, "Vorübergehend abgelehnt: <");
        Report(TemporaryRefusalsText(counts.refusedTemporarily));
    }
    if (counts.uncertain > 0) {
        ReportAddresses(DeliveryPlan::Outcome::Uncertain, "Hat sie vielleicht: <");
        Report("Für " + CountOf(counts.uncertain, "Empfänger", "Empfänger") +
               " ist offen, ob der Server die Nachricht angenommen hat; " +
               (counts.uncertain == 1 ? "er bekommt" : "sie bekommen") +
               " sie darum nicht noch einmal.");
    }
    if (!outcome.empty())
        Report(std::string(outcome.utf8_str()));
    // A send stopped for its fields had no recipients to tell of.
    if (counts.recipients > 0)
        Report(WhoHasTheMessage(success));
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
