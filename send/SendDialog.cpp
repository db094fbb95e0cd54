/*
 * Runs one mailing in a dialog: prepares the message from the typed fields, hands it to the SMTP
 * client and shows counts, progress and a report until the send ends. The constructor does the
 * whole preparation itself, recipient-list files included, so the window can appear only
 * afterwards. From then on the client's callbacks drive it: refusals and left-out attachments go
 * straight into the report, while counts and bytes sent are stored and marked as changed for a
 * timer to paint. Both a send that ran and fields that stopped it end in OnFinished.
 */
#include "SendDialog.h"

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "MailMessage.h"
#include "SmtpClient.h"
#include "WireText.h"
#include "Wording.h"

namespace {

const int kBorder = 10;

// How often the progress is shown again: often enough to see it move,
// seldom enough that a fast server is not held up by painting.
const int kProgressIntervalMs = 250;

void ShowMessage(const wxString& text) {
    // Modal: the caller waits until the user closes the box, so a file problem reported during
    // preparation holds up the constructor until then.
    wxMessageBox(text, _("Zepo"), wxOK | wxICON_INFORMATION);
}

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
           (n == 1 ? "ihn" : "sie") +
           " erreichen: nur an diese Adressen, sonst erhalten die anderen die Nachricht "
           "doppelt.\n";
}

}  // namespace

SendDialog::SendDialog(wxWindow* parent, const MailingFields& fields)
    : wxDialog(parent, wxID_ANY, wxGetTranslation("Zepo eMail Versand")) {
    wxBusyCursor busy;
    // Passing *this means Report runs while the constructor is still here, before BuildLayout has
    // created any control. Report may therefore only collect text and show a box, not touch
    // reportText.
    PreparedMailing prepared = PrepareMailing(fields, *this);
    if (!prepared.fieldProblem.empty()) {
        // Nothing to send: the window says why, and the fields stay as typed.
        BuildLayout(0);
        // The lambda runs from the event loop, after prepared and fields may be gone, so it takes
        // its own copy of the text. Deferring it also lets the constructor return before
        // OnFinished opens its message box.
        const std::string why = prepared.fieldProblem.utf8_string();
        CallAfter([this, why] { OnFinished(false, why); });
        return;
    }
    for (const wxString& text : prepared.unreadableAttachments) {
        // The report box does not exist yet; BuildLayout copies these lines into it. List-file
        // problems were added during PrepareMailing, so they stand above the attachments.
        skippedFiles.Add(text);
        ShowMessage(text);
    }
    message = std::move(prepared.message);
    smtpClient = std::make_unique<SmtpClient>(this);
    smtpClient->SetServer(prepared.server);
    BuildLayout(prepared.validAddressCount);
    Bind(wxEVT_BUTTON, &SendDialog::OnCancel, this, wxID_CANCEL);
    // From here on OnCancel asks before closing, and OnFinished has a timer to stop.
    sending = true;
    smtpClient->Start(message.get());
    progress = SendProgress(EstimateMessageSize(*message));
    ShowProgress();
    progressTimer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { ShowProgress(); });
    // At 250 ms the labels are repainted at most four times a second, however fast the server
    // answers.
    progressTimer.Start(kProgressIntervalMs);
}

SendDialog::~SendDialog() {
    // The timer's handler writes to this window's labels, so it must not fire while the window is
    // taken down.
    progressTimer.Stop();
    // The client points to the message: close the connection first.
    smtpClient.reset();
    message.reset();
}

void SendDialog::BuildLayout(std::uint32_t validAddressCount) {
    auto* top = new wxBoxSizer(wxVERTICAL);

    auto addValue = [&](const wxString& label, const wxString& value) {
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        row->Add(new wxStaticText(this, wxID_ANY, label), 1,
                 wxALIGN_CENTER_VERTICAL | wxLEFT | wxTOP, kBorder);
        auto* text = new wxStaticText(this, wxID_ANY, value, wxDefaultPosition, wxSize(100, 10));
        row->Add(text, 3, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, kBorder);
        top->Add(row, 0, wxEXPAND);
        return text;
    };
    statusText = addValue(L"Status:", L"eMail-Adressen werden gesendet...");
    validCountText = addValue(L"Anzahl gültiger eMail Adressen:", CountText(validAddressCount));
    sentCountText = addValue(L"Davon erfolgreich versendet:", CountText(sentCount));
    progressText = addValue(L"Fortschritt:", wxEmptyString);
    progressGauge = new wxGauge(this, wxID_ANY, SendProgress::kRange);
    top->Add(progressGauge, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, kBorder);

    auto* report = new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, L"Bericht"), wxVERTICAL);
    reportText = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(500, 300),
                                wxTE_MULTILINE | wxTE_READONLY);
    // Copied once, here: skippedFiles must be complete before BuildLayout is called, and later
    // lines go to reportText directly.
    for (const wxString& line : skippedFiles)
        reportText->AppendText(line + "\n");
    report->Add(reportText, 0, wxEXPAND | wxALL, kBorder);
    top->Add(report, 0, wxEXPAND | wxALL, kBorder);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    // With wxID_CANCEL, Escape and the title bar's close box raise the same event as this button,
    // so OnCancel's question covers all three.
    auto* quit = new wxButton(this, wxID_CANCEL, L"Beenden");
    quit->SetDefault();
    buttons->Add(quit, 0, wxALL, kBorder);
    top->Add(buttons, 0, wxALIGN_RIGHT);

    SetAutoLayout(true);
    SetSizer(top);
    top->Fit(this);
    top->SetSizeHints(this);
    Centre(wxBOTH);
}

// Compares lengths before the old label is replaced: "99" to "100" lays the window out again,
// "100" to "101" only changes the text.
void SendDialog::ShowValue(wxStaticText* text, const wxString& label) {
    // The count changes once per accepted recipient; only a longer or shorter
    // text needs the window laid out again.
    const bool resized = text->GetLabel().length() != label.length();
    text->SetLabel(label);
    if (resized)
        Layout();
}

void SendDialog::ShowProgress() {
    // OnCounts and OnMessageProgress set this flag; any number of changes between two ticks costs
    // one repaint, and a tick without changes costs none.
    if (!progressChanged)
        return;
    progressChanged = false;
    ShowValue(sentCountText, CountText(sentCount));
    progressGauge->SetValue(progress.Value());
    ShowValue(progressText, wxString::FromUTF8(progress.Text()));
}

void SendDialog::OnCancel(wxCommandEvent& event) {
    if (sending) {
        wxMessageDialog question(this, L"Der Versand läuft noch. Jetzt abbrechen?", L"Zepo",
                                 wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
        question.SetYesNoLabels(L"Ja", L"Nein");
        // Returning without Skip marks the event as handled, so the dialog stays open and the send
        // goes on.
        if (question.ShowModal() != wxID_YES)
            return;
    }
    // Nothing is stopped here: the connection is closed when the destructor releases the client.
    event.Skip();  // wxDialog ends the modal loop
}

void SendDialog::Report(RecipientFileProblem, const wxString& text) {
    skippedFiles.Add(text);
    ShowMessage(text);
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
    // Written at once, not with the timer, since the summary of temporary refusals in OnFinished
    // points the reader to these lines above it.
    reportText->AppendText(what + DisplayText(recipient) + L"> " + OneLineText(reply) + "\n");
}

void SendDialog::OnCounts(const DeliveryCounts& now) {
    // The counts are totals, not increments. With 40 delivered and 10 accepted the window shows
    // 50; if that transaction fails and accepted drops to 0, it shows 40 again.
    counts = now;
    // Shown with the progress, a few times a second: a label set for every
    // answer would repaint the window for every recipient.
    sentCount = static_cast<std::uint32_t>(now.delivered + now.accepted);
    progress.Recipients(now.recipients - now.Unsent(), now.recipients);
    progressChanged = true;
}

void SendDialog::OnMessageProgress(std::uint64_t bytesSent, bool complete) {
    progress.MessageProgress(bytesSent, complete);
    progressChanged = true;
}

void SendDialog::OnAttachmentLeftOut(const wxFileName& file) {
    const wxString text = AttachmentLeftOutText(file);
    // The controls exist by now, so the line goes straight into the report instead of through
    // skippedFiles.
    reportText->AppendText(text + "\n");
    ShowMessage(text);
}

void SendDialog::OnFinished(bool success, const std::string& cause) {
    // Fields that stopped the send before it began leave the progress empty.
    if (sending) {
        // Cleared before the message boxes below, so that closing the window afterwards asks no
        // question.
        sending = false;
        progressTimer.Stop();
        // The timer is stopped, so changes since its last tick would otherwise stay unseen.
        ShowProgress();
    }
    if (counts.duplicates > 0)
        reportText->AppendText(wxString::Format(
            L"%u doppelte Adressen ausgelassen: jede Adresse bekommt die Nachricht nur einmal.\n",
            static_cast<unsigned>(counts.duplicates)));
    if (counts.refusedTemporarily > 0)
        reportText->AppendText(
            wxString::FromUTF8(TemporaryRefusalsText(counts.refusedTemporarily)));
    if (success) {
        reportText->AppendText(wxString::Format(
            L"Der Server hat die Nachricht für %u Empfänger angenommen.\n", sentCount));
        // Set before the modal box opens, so the window behind it already shows the end.
        ShowValue(statusText, _("eMail-Versand beendet."));
        ShowMessage(_("eMail-Versand beendet."));
        return;
    }
    const wxString why = DisplayText(cause);
    reportText->AppendText(L"Fehler: " + why + "\n");
    // Only delivered counts here, not sentCount: with 100 recipients, 40 delivered and 10 merely
    // accepted when the send fails, the report says 40 of 100.
    if (counts.recipients > 0)
        reportText->AppendText(wxString::Format(
            L"Die Nachricht haben %u von %u Empfängern erhalten.\n",
            static_cast<unsigned>(counts.delivered), static_cast<unsigned>(counts.recipients)));
    ShowValue(statusText, L"eMail-Versand fehlgeschlagen.");
    ShowMessage(L"eMail-Versand fehlgeschlagen.\n" + why);
}
