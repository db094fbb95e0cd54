// The real main window with a mailing filled in, for bench/gap_probe.py,
// which presses "eMail verschicken" from outside and asks the window over the
// accessibility bus, again and again, how big it is, until the send has
// ended: the longest wait for an answer is the longest time the window did
// not answer, from the press to the end.
//
//   send-gap SERVER [--attach FILE]... [--list FILE.vrx]...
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
#include "MainDialog.h"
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
            for (int i = 1; i < argc; ++i) {
                const wxString arg = argv[i];
                if (arg == "--attach" && i + 1 < argc)
                    Add(window.attachmentList, argv[++i]);
                else if (arg == "--list" && i + 1 < argc)
                    Add(window.recipientFileList, argv[++i]);
                else
                    window.serverText->SetValue(arg);
            }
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
