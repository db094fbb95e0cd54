// Support for tests of the desktop program with real GTK widgets.
//
// A test builds a window, queues a Script of steps and calls RunModal: the
// steps then run from timers inside the window's modal loop (and inside any
// loop nested in it), one after the other, as a user would act. Message boxes
// never appear: the DialogHook records them and answers them, with OK or,
// for a question, with the next of its answers. Every other modal dialog
// (file chooser, send window) runs for real.
//
// A step that fails or times out ends the script; RunModal then closes what
// is still open, innermost dialog first, so that a failing test never hangs.
#pragma once

#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/string.h>
#include <wx/timer.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace guitest {

struct ShownMessage {
    wxString text;
    wxString caption;
    long style;
    // The title of the window it belongs to, empty for none: a box stays
    // above its parent, whatever the window manager does (or without one).
    wxString parent;
};

inline bool operator==(const ShownMessage& a, const ShownMessage& b) {
    return a.text == b.text && a.caption == b.caption && a.style == b.style && a.parent == b.parent;
}

inline void PrintTo(const ShownMessage& m, std::ostream* os) {
    *os << "{\"" << m.text.utf8_string() << "\", \"" << m.caption.utf8_string() << "\", " << m.style
        << ", parent \"" << m.parent.utf8_string() << "\"}";
}

class DialogHook : public wxModalDialogHook {
public:
    DialogHook() { Register(); }

    // The message boxes answered so far, oldest first.
    std::vector<ShownMessage> messages;
    // Called for each message box as it opens, to look at the windows then.
    std::function<void(const ShownMessage&)> onMessage;
    // What the next questions (boxes with Yes and No) are answered, first
    // to last: wxID_YES, wxID_NO, or kShowForReal, which lets the box show
    // as GTK draws it, as the innermost dialog, for the test to answer with
    // keys. A question with none left fails the test and is answered No.
    std::vector<int> answers;
    static constexpr int kShowForReal = wxID_NONE;

    // The innermost dialog that runs its own modal loop, or null.
    wxDialog* Innermost() const { return open.empty() ? nullptr : open.back(); }
    template <class T>
    T* Innermost() const {
        return dynamic_cast<T*>(Innermost());
    }

protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog* dialog) override;

private:
    std::vector<wxDialog*> open;
};

class Script : private wxTimer {
public:
    explicit Script(DialogHook& hook) : hook(hook) {}

    // A step that acts at once.
    Script& Do(std::string what, std::function<void()> step);
    // A step that waits until done() holds, for at most timeoutMs.
    Script& WaitFor(std::string what, std::function<bool()> done, int timeoutMs = 10000);

    // Shows dialog modally with the steps running inside and returns what
    // ShowModal returned. The test fails when a step timed out or when the
    // dialog ended before the last step.
    int RunModal(wxDialog& dialog);

private:
    struct Step {
        std::string what;
        std::function<bool()> run;  // true when the step is done
        int timeoutMs;
    };

    void Notify() override;
    void Abort(const std::string& why);

    DialogHook& hook;
    std::vector<Step> steps;
    std::size_t current = 0;
    long long stepStarted = 0;
    bool aborting = false;
};

inline long long NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The centre of a window on the screen.
wxPoint CentreOf(const wxWindow* window);

// A real click on window: its top-level window is raised first, since the
// pointer reaches only the topmost window.
void Click(wxWindow* window);
// Real keys, sent to the window under the pointer, which moves to window.
void Key(wxWindow* window, int keycode, int modifiers = 0);
// Chooses path in the GTK file chooser that is open now.
void ChooseFile(wxDialog* chooser, const wxString& path);

// wxWidgets knows neither the GTK chooser's place on the screen nor its
// folder or selection: these ask GTK itself.
//
// Shows folder in the chooser, as a click on it in the path bar does, and
// the folder it shows now.
void OpenFolderInChooser(wxDialog* chooser, const wxString& folder);
wxString FolderInChooser(wxDialog* chooser);
// Selects every file the chooser shows, as Ctrl+A in its list does.
void SelectAllInChooser(wxDialog* chooser);
// A key pressed in the chooser.
void KeyInChooser(wxDialog* chooser, int keycode, int modifiers = 0);

// The same for any dialog that GTK draws itself, such as a message box shown
// for real: a key pressed in it, its close box as a window manager closes
// it, whether it is on the screen, and the label of the button that gives
// response (GTK_RESPONSE_YES, GTK_RESPONSE_NO).
void KeyInGtkDialog(wxDialog* dialog, int keycode, int modifiers = 0);
void CloseGtkDialog(wxDialog* dialog);
bool GtkDialogShown(wxDialog* dialog);
wxString GtkButtonLabel(wxDialog* dialog, int response);
// A real click on that button.
void ClickGtkButton(wxDialog* dialog, int response);
// Which button takes Enter: the response of the dialog's default widget, or
// 0 when it has none.
int GtkDefaultResponse(wxDialog* dialog);
// How many files are selected in the chooser now.
int SelectedFiles(wxDialog* chooser);

}  // namespace guitest
