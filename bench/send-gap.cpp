// The real main window with a mailing filled in, for bench/gap_probe.py,
// which presses "eMail verschicken" from outside and asks the window over the
// accessibility bus, again and again, how big it is, until the send has
// ended: the longest wait for an answer is the longest time the window did
// not answer, from the press to the end.
//
//   send-gap SERVER [--attach FILE]... [--list FILE.vrx]... [--journal LINES]
//
// --journal LINES: before the window shows, the journal of an earlier
// mailing of the same message, of LINES entries over the lists' addresses
// in order (LongJournal.h), is written where the window looks for it
// ($XDG_STATE_HOME/zepo): the press then finds it and asks whether to go on
// to the rest, which is answered "An die übrigen senden" ("answered rest").
//
// Prints "ready" once the window is shown; "sending X Y" once the send window
// is, with the screen position of the middle of its "Beenden" button, where
// the probe clicks to cancel; "answered Ja" when the question that button
// asks is answered; and "finished status=TEXT result=TEXT" with the send
// window's status line and the text of the message box that ended the send,
// once the send window is closed again. Ends when its standard input closes.
// Every message box is answered with OK, the question with "Ja"; the box
// that ends the send, and the answer "Ja", also close the send window.
// Runs under an X server with an accessibility bus (with-xvfb.sh --a11y).
#include "BackgroundJob.h"
#include "Desktop.h"
#include "Envelope.h"
#include "LongJournal.h"
#include "MailMessage.h"
#include "Mailing.h"
#include "MailingJournal.h"
#include "MainDialog.h"
#include "RecipientFile.h"
#include "SendDialog.h"

#include <wx/app.h>
#include <wx/listbox.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// The text of the label that follows the one that reads caption.
wxString LabelAfter(const wxWindow& window, const wxString& caption) {
    bool next = false;
    for (const wxWindow* child : window.GetChildren()) {
        const auto* text = dynamic_cast<const wxStaticText*>(child);
        if (!text)
            continue;
        if (next)
            return text->GetLabel();
        next = text->GetLabel() == caption;
    }
    return wxString();
}

void Say(const wxString& line) {
    std::printf("%s\n", line.utf8_str().data());
    std::fflush(stdout);
}

class Answers : public wxModalDialogHook {
public:
    wxString result;

protected:
    int Enter(wxDialog* dialog) override {
        if (auto* send = dynamic_cast<SendDialog*>(dialog)) {
            // Once it is shown.
            send->CallAfter([send] {
                const wxRect button = send->FindWindow(wxID_CANCEL)->GetScreenRect();
                Say(wxString::Format("sending %d %d", button.x + button.width / 2,
                                     button.y + button.height / 2));
            });
            return wxID_NONE;
        }
        auto* box = dynamic_cast<wxMessageDialog*>(dialog);
        if (!box)
            return wxID_NONE;
        auto* send = dynamic_cast<SendDialog*>(box->GetParent());
        // The question whether to go on to the rest of an earlier mailing
        // (three answers): to the rest.
        if ((box->GetMessageDialogStyle() & (wxYES_NO | wxCANCEL)) == (wxYES_NO | wxCANCEL)) {
            Say("answered rest");
            return wxID_YES;
        }
        if (box->GetMessageDialogStyle() & wxYES_NO) {
            // Whatever "Ja" does is done once the question returns.
            if (send)
                send->CallAfter([send] { send->EndModal(wxID_CANCEL); });
            Say("answered Ja");
            return wxID_YES;
        }
        result = box->GetMessage();
        result.Replace("\n", " ");
        if (send && result.StartsWith("eMail-Versand"))
            send->CallAfter([send] { send->EndModal(wxID_CANCEL); });
        return wxID_OK;
    }
    void Exit(wxDialog* dialog) override {
        // In the main window's loop, once the send window is gone.
        if (auto* send = dynamic_cast<SendDialog*>(dialog)) {
            const wxString status = LabelAfter(*send, "Status:");
            wxTheApp->CallAfter(
                [this, status] { Say("finished status=" + status + " result=" + result); });
        }
    }
};

// Ends the main window once standard input has closed.
class InputWatch : public wxTimer {
public:
    explicit InputWatch(wxDialog& window) : window(window) {}
    void Notify() override {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        char byte;
        if (poll(&input, 1, 0) > 0 && read(STDIN_FILENO, &byte, 1) <= 0) {
            Stop();
            window.EndModal(wxID_CANCEL);
        }
    }

private:
    wxDialog& window;
};

class Quiet : public RecipientFileReporter {
    void Report(RecipientFileProblem, const wxString&) override {}
};

// The journal of an earlier mailing of the message that fields make, of
// lines entries over its envelope in order, where the window looks for it.
bool WriteEarlierJournal(const MailingFields& fields, std::size_t lines) {
    Quiet quiet;
    PreparedMailing prepared = PrepareMailing(fields, quiet);
    if (!prepared.message)
        return false;
    MailMessage& message = *prepared.message;
    message.SetStamp(MakeMessageStamp(message.GetSender()));
    const Envelope envelope = EnvelopeOf(message);
    const std::string folder = JournalFolder();
    std::string problem;
    if (!MakeJournalFolder(folder, problem)) {
        std::fprintf(stderr, "send-gap: %s\n", problem.c_str());
        return false;
    }
    // Begun an hour ago.
    const JournalHeader header = JournalHeaderOf(message, std::time(nullptr) - 3600);
    auto journal = MailingJournal::Begin(JournalPath(folder, header.fingerprint), header, problem);
    if (!journal) {
        std::fprintf(stderr, "send-gap: %s\n", problem.c_str());
        return false;
    }
    const bool written = WriteLongJournal(*journal, lines, [&](std::size_t i) {
        return i < envelope.recipients.size() ? envelope.recipients[i] : std::string_view();
    });
    if (!written)
        std::fprintf(stderr, "send-gap: %s\n", journal->Problem().c_str());
    return written;
}

void Add(wxListBox* list, const wxString& path) {
    auto* file = new wxFileName(path);
    list->Append(file->GetFullName(), file);
}

class GapApp : public wxApp {
public:
    bool OnInit() override {
        UseDesktopLanguage();
        return true;
    }

    int OnRun() override {
        Answers answers;
        answers.Register();
        {
            MainDialog window(nullptr);
            window.serverText->SetValue(wxEmptyString);
            window.senderText->SetValue("absender@example.org");
            window.recipientText->SetValue("getippt@example.org");
            window.subjectText->SetValue("Bench");
            window.messageText->SetValue("Bench");
            long journalLines = 0;
            for (int i = 1; i < argc; ++i) {
                const wxString arg = argv[i];
                if (arg == "--journal" && i + 1 < argc)
                    journalLines = std::atol(argv[++i].utf8_str());
                else if (arg == "--attach" && i + 1 < argc)
                    Add(window.attachmentList, argv[++i]);
                else if (arg == "--list" && i + 1 < argc)
                    Add(window.recipientFileList, argv[++i]);
                else
                    window.serverText->SetValue(arg);
            }
            if (journalLines > 0 && !WriteEarlierJournal(window.GetFields(), journalLines))
                return 1;
            InputWatch watch(window);
            window.CallAfter([&watch] {
                std::printf("ready\n");
                std::fflush(stdout);
                watch.Start(10);
            });
            window.ShowModal();
        }
        answers.Unregister();
        BackgroundJob::WaitForAll();
        return 0;
    }
};

}  // namespace

wxIMPLEMENT_APP(GapApp);
