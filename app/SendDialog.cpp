#include "SendDialog.h"

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "Desktop.h"
#include "MailMessage.h"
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
const wchar_t kSending[] = L"eMail-Adressen werden gesendet...";
const wchar_t kFailed[] = L"eMail-Versand fehlgeschlagen.";
const wchar_t kCancelled[] = L"eMail-Versand abgebrochen.";

wxString CountText(std::uint32_t count) {
    return wxString::Format("%u", static_cast<unsigned>(count));
}

// Those refused temporarily (greylisted, over quota, a limit of the server)
// may take the message later, but only a mailing to them alone: the others
// have it already.
std::string TemporaryRefusalsText(std::size_t n) {
    return CountOf(n, "Empfänger wurde", "Empfänger wurden") +
           " nur vorübergehend abgelehnt (oben mit der Antwort des Servers). Ein späterer "
           "Versand, etwa in einer Stunde, kann " +
           (n == 1 ? "ihn erreichen: nur an diese Adresse"
                   : "sie erreichen: nur an diese Adressen") +
           ", sonst erhalten die anderen die Nachricht doppelt.\n";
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
    unreadableAttachments = std::move(prepared.unreadableAttachments);
    Bind(wxEVT_BUTTON, &SendDialog::OnCancel, this, wxID_CANCEL);
    phase = Phase::Reading;
    // Without lists the reading is over at once: no need to say it.
    if (!fields.recipientFiles.empty())
        ShowValue(statusText, kReading);
    reading =
        std::make_unique<ListReading>(*this, std::move(prepared.message), fields.recipientFiles,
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
    if (!read.problems.empty() || !unreadableAttachments.empty())
        ShowValue(statusText, kTellingSkipped);
    for (const wxString& text : read.problems)
        Tell(text);
    for (const wxFileName& file : unreadableAttachments)
        Tell(AttachmentLeftOutText(file));
    smtpClient = std::make_unique<SmtpClient>(this);
    smtpClient->SetServer(server);
    phase = Phase::Sending;
    ShowValue(statusText, kSending);
    smtpClient->Start(message.get(), std::move(read.envelope));
    progress = SendProgress(EstimateMessageSize(*message));
    ShowProgress();
    progressTimer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { ShowProgress(); });
    progressTimer.Start(kProgressIntervalMs);
}

void SendDialog::Tell(const wxString& text) {
    reportText->AppendText(text + "\n");
    ShowMessage(text);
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
    // The connection closes with the client: a message short of its final
    // dot is dropped by the server; one that has it may be delivered yet.
    smtpClient.reset();
    phase = Phase::Ended;
    // What the cut leaves of the transaction under way: once its final dot
    // had gone its recipients may have the message, before that they have not.
    if (progress.MessageComplete())
        counts.uncertain += counts.accepted;
    counts.accepted = 0;
    progressChanged = true;
    StopProgress();
    ShowValue(statusText, kCancelled);
    ReportEnd(false, kCancelled);
    if (counts.uncertain > 0)
        reportText->AppendText(wxString::FromUTF8(
            "Für " + CountOf(counts.uncertain, "weiteren Empfänger", "weitere Empfänger") +
            " ist offen, ob der Server die Nachricht angenommen hat.\n"));
}

void SendDialog::OnRecipientResult(const std::string& recipient, RecipientResult result,
                                   const std::string& reply) {
    // The count follows OnCounts: an acceptance is undone when its
    // transaction fails.
    if (result == RecipientResult::Accepted)
        return;
    const wxString what = result == RecipientResult::RefusedTemporarily
                              ? L"Vor\u00FCbergehend abgelehnt: <"
                              : L"Abgelehnt: <";
    reportText->AppendText(what + DisplayText(recipient) + L"> " + OneLineText(reply) + "\n");
}

void SendDialog::OnDelivered(const std::vector<std::string_view>& recipients) {
    deliveredTo.insert(deliveredTo.end(), recipients.begin(), recipients.end());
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
    if (counts.duplicates > 0)
        reportText->AppendText(
            wxString::FromUTF8(CountOf(counts.duplicates, "doppelte Adresse", "doppelte Adressen") +
                               " ausgelassen: Jede Adresse bekommt die Nachricht nur einmal.\n"));
    if (counts.refusedTemporarily > 0)
        reportText->AppendText(
            wxString::FromUTF8(TemporaryRefusalsText(counts.refusedTemporarily)));
    if (!outcome.empty())
        reportText->AppendText(outcome + "\n");
    // A send stopped for its fields had no recipients to tell of.
    if (counts.recipients > 0)
        reportText->AppendText(WhoHasTheMessage(success) + "\n");
}

wxString SendDialog::WhoHasTheMessage(bool success) const {
    // Those for whom the server confirmed the message after its final dot.
    if (success)
        return wxString::FromUTF8("Der Server hat die Nachricht für " +
                                  GroupedNumber(counts.delivered) + " Empfänger angenommen.");
    wxString who = wxString::FromUTF8(
        "Der Server hat die Nachricht für " + GroupedNumber(counts.delivered) + " von " +
        CountOf(counts.recipients, "Empfänger", "Empfängern") + " angenommen.");
    // A send cut short part way: a later one must leave these out, or they
    // get the message twice.
    if (!deliveredTo.empty() && deliveredTo.size() < counts.recipients) {
        std::string list;
        for (std::string_view address : deliveredTo) {
            list += "\n";
            list += address;
        }
        who +=
            (deliveredTo.size() == 1 ? L" Diese Adresse hat sie:" : L" Diese Adressen haben sie:") +
            DisplayText(list);
    }
    return who;
}
