// The real main window with a mailing filled in, for bench/gap_probe.py,
// which presses "eMail verschicken" from outside and asks the window over the
// accessibility bus, again and again, how big it is, until the send has
// ended: the longest wait for an answer is the longest time the window did
// not answer, from the press to the end.
//
//   send-gap SERVER [--attach FILE]... [--list FILE.vrx]...
//
// Prints "ready" once the window is shown, then "finished result=TEXT" with
// the text of the message box that ended the send, once the send window is
// closed again; ends when its standard input closes. Every message box is
// answered with OK; the one that ends the send also closes the send window.
// Runs under an X server with an accessibility bus (with-xvfb.sh --a11y).
#include "BackgroundJob.h"
#include "Desktop.h"
#include "MainDialog.h"
#include "SendDialog.h"

#include <wx/app.h>
#include <wx/listbox.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>

namespace {

class Answers : public wxModalDialogHook {
public:
    wxString result;

protected:
    int Enter(wxDialog* dialog) override {
        auto* box = dynamic_cast<wxMessageDialog*>(dialog);
        if (!box)
            return wxID_NONE;
        result = box->GetMessage();
        result.Replace("\n", " ");
        auto* send = dynamic_cast<SendDialog*>(box->GetParent());
        if (send && result.StartsWith("eMail-Versand"))
            send->CallAfter([send] { send->EndModal(wxID_CANCEL); });
        return wxID_OK;
    }
    void Exit(wxDialog* dialog) override {
        // In the main window's loop, once the send window is gone.
        if (dynamic_cast<SendDialog*>(dialog))
            wxTheApp->CallAfter([this] {
                std::printf("finished result=%s\n", result.utf8_str().data());
                std::fflush(stdout);
            });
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
