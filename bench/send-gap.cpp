// How long the send window goes without answering during a send: a 10 ms
// timer ticks while the real SendDialog runs its session, and the longest gap
// between two ticks is the longest time no event was handled.
//
//   send-gap SERVER [--attach FILE] [--list FILE.vrx]
//
// Prints "gap_ms=G ticks=N seconds=S result=TEXT" with the text of the
// message box that ended the send. Runs under an X server (with-xvfb.sh).
#include "Mailing.h"
#include "SendDialog.h"

#include <wx/app.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

class Ticker : public wxTimer {
public:
    void Notify() override {
        const Clock::time_point now = Clock::now();
        if (ticks > 0)
            longest = std::max(longest, now - last);
        last = now;
        ++ticks;
    }

    Clock::time_point last;
    Clock::duration longest{0};
    long ticks = 0;
};

// Answers every message box with OK; the one that tells how the send ended
// also closes the send window.
class Answers : public wxModalDialogHook {
public:
    SendDialog* send = nullptr;
    wxString result;

protected:
    int Enter(wxDialog* dialog) override {
        auto* box = dynamic_cast<wxMessageDialog*>(dialog);
        if (!box)
            return wxID_NONE;
        result = box->GetMessage();
        if (send && result.StartsWith("eMail-Versand"))
            send->CallAfter([this] { send->EndModal(wxID_CANCEL); });
        return wxID_OK;
    }
    void Exit(wxDialog*) override {}
};

class GapApp : public wxApp {
public:
    bool OnInit() override {
        for (int i = 1; i < argc; ++i) {
            const wxString arg = argv[i];
            if (arg == "--attach" && i + 1 < argc)
                fields.attachments.emplace_back(argv[++i]);
            else if (arg == "--list" && i + 1 < argc)
                fields.recipientFiles.emplace_back(argv[++i]);
            else
                fields.server = arg;
        }
        fields.sender = "absender@example.org";
        fields.recipient = "getippt@example.org";
        fields.subject = "Bench";
        fields.text = "Bench";
        CallAfter([this] { Run(); });
        return true;
    }

private:
    void Run() {
        Answers answers;
        answers.Register();
        {
            SendDialog dialog(nullptr, fields);
            answers.send = &dialog;
            Ticker ticker;
            const Clock::time_point start = Clock::now();
            ticker.Start(10);
            dialog.ShowModal();
            ticker.Stop();
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            const double gap = std::chrono::duration<double, std::milli>(ticker.longest).count();
            std::printf("gap_ms=%.1f ticks=%ld seconds=%.2f result=%s\n", gap, ticker.ticks,
                        seconds, answers.result.utf8_str().data());
            std::fflush(stdout);
        }
        answers.Unregister();
        ExitMainLoop();
    }

    MailingFields fields;
};

}  // namespace

wxIMPLEMENT_APP(GapApp);
