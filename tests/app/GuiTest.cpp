#include "GuiTest.h"

#include <gtest/gtest.h>
#include <wx/clipbrd.h>
#include <wx/file.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/uiaction.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>

namespace guitest {

namespace {

const int kTickMs = 20;

// GTK's own functions, looked up in the running program: its headers are
// not needed for these few calls.
template <class F>
F Gtk(const char* name) {
    auto f = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
    if (!f)
        ADD_FAILURE() << "no " << name << " in the program";
    return f;
}

// Where a dialog that GTK draws itself (the chooser, a message box), or a
// widget of it, is on the screen: wxWidgets does not know.
wxRect GtkRect(wxDialog* dialog, void* widget = nullptr) {
    struct Allocation {
        int x, y, width, height;
    };
    static const auto getWindow = Gtk<void* (*)(void*)>("gtk_widget_get_window");
    static const auto getOrigin = Gtk<int (*)(void*, int*, int*)>("gdk_window_get_origin");
    static const auto allocation = Gtk<void (*)(void*, Allocation*)>("gtk_widget_get_allocation");
    if (!widget)
        widget = dialog->GetHandle();
    if (!getWindow || !getOrigin || !allocation || !widget || !getWindow(widget))
        return dialog->GetScreenRect();
    // A widget without a window of its own is placed in its parent's.
    int x = 0;
    int y = 0;
    getOrigin(getWindow(widget), &x, &y);
    Allocation at{};
    allocation(widget, &at);
    if (widget == dialog->GetHandle())
        at.x = at.y = 0;
    return wxRect(x + at.x, y + at.y, at.width, at.height);
}

void* GtkButton(wxDialog* dialog, int response) {
    static const auto forResponse =
        Gtk<void* (*)(void*, int)>("gtk_dialog_get_widget_for_response");
    return forResponse && dialog->GetHandle() ? forResponse(dialog->GetHandle(), response)
                                              : nullptr;
}

}  // namespace

int DialogHook::Enter(wxDialog* dialog) {
    if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) {
        const wxWindow* parent = box->GetParent();
        messages.push_back({box->GetMessage(), box->GetTitle(), box->GetMessageDialogStyle(),
                            parent ? parent->GetLabel() : wxString()});
        if (onMessage)
            onMessage(messages.back());
        if (!(box->GetMessageDialogStyle() & wxYES_NO))
            return wxID_OK;
        if (answers.empty()) {
            ADD_FAILURE() << "an unexpected question: " << box->GetMessage().utf8_string();
            return wxID_NO;
        }
        const int answer = answers.front();
        answers.erase(answers.begin());
        if (answer == kShowForReal)
            open.push_back(dialog);
        return answer;
    }
    open.push_back(dialog);
    return wxID_NONE;
}

void DialogHook::Exit(wxDialog* dialog) {
    open.erase(std::remove(open.begin(), open.end(), dialog), open.end());
}

Script& Script::Do(std::string what, std::function<void()> step) {
    steps.push_back({std::move(what),
                     [step = std::move(step)] {
                         step();
                         return true;
                     },
                     0});
    return *this;
}

Script& Script::WaitFor(std::string what, std::function<bool()> done, int timeoutMs) {
    steps.push_back({std::move(what), std::move(done), timeoutMs});
    return *this;
}

int Script::RunModal(wxDialog& dialog) {
    current = 0;
    aborting = false;
    stepStarted = guitest::NowMs();
    StartOnce(kTickMs);
    const int result = dialog.ShowModal();
    Stop();
    if (!aborting && current < steps.size())
        ADD_FAILURE() << "the window ended before the step \"" << steps[current].what << "\"";
    steps.clear();
    return result;
}

// A step runs first and the next tick is armed after it: the UI simulator
// yields while it types, and a tick inside that yield would run the next
// step in the middle of this one.
void Script::Notify() {
    if (aborting) {
        if (wxDialog* dialog = hook.Innermost()) {
            // A message box shown for real runs GTK's loop, not wx's.
            if (dynamic_cast<wxMessageDialog*>(dialog))
                CloseGtkDialog(dialog);
            else
                dialog->EndModal(wxID_CANCEL);
            StartOnce(200);
        }
        return;
    }
    if (current >= steps.size())
        return;
    const Step& step = steps[current];
    const bool done = step.run();
    const long long now = guitest::NowMs();
    if (testing::Test::HasFatalFailure())
        return Abort("failed: " + step.what);
    if (done) {
        ++current;
        stepStarted = now;
    } else if (now - stepStarted > step.timeoutMs) {
        return Abort("timed out: " + step.what);
    }
    StartOnce(kTickMs);
}

void Script::Abort(const std::string& why) {
    ADD_FAILURE() << "script step " << why;
    aborting = true;
    StartOnce(kTickMs);
}

wxPoint CentreOf(const wxWindow* window) {
    const wxRect rect = window->GetScreenRect();
    return rect.GetPosition() + wxSize(rect.width / 2, rect.height / 2);
}

void Click(wxWindow* window) {
    wxGetTopLevelParent(window)->Raise();
    wxUIActionSimulator sim;
    sim.MouseMove(CentreOf(window));
    sim.MouseClick();
}

void Key(wxWindow* window, int keycode, int modifiers) {
    wxUIActionSimulator sim;
    sim.MouseMove(CentreOf(window));
    sim.Char(keycode, modifiers);
}

// The path is pasted, not typed: the chooser completes what is typed while
// it types, and a completion that lands between two keys garbles the path.
void ChooseFile(wxDialog* chooser, const wxString& path) {
    if (wxTheClipboard->Open()) {
        wxTheClipboard->SetData(new wxTextDataObject(path));
        wxTheClipboard->Close();
    }
    const wxRect rect = GtkRect(chooser);
    wxUIActionSimulator sim;
    sim.MouseMove(rect.x + rect.width / 2, rect.y + rect.height / 2);
    sim.Char('l', wxMOD_CONTROL);
    sim.Char('v', wxMOD_CONTROL);
    sim.Char(WXK_RETURN);
}

void OpenFolderInChooser(wxDialog* chooser, const wxString& folder) {
    static const auto setFolder =
        Gtk<int (*)(void*, const char*)>("gtk_file_chooser_set_current_folder");
    if (setFolder && chooser->GetHandle())
        setFolder(chooser->GetHandle(), folder.utf8_str());
}

wxString FolderInChooser(wxDialog* chooser) {
    static const auto getFolder = Gtk<char* (*)(void*)>("gtk_file_chooser_get_current_folder");
    static const auto gFree = Gtk<void (*)(void*)>("g_free");
    if (!getFolder || !gFree || !chooser->GetHandle())
        return wxString();
    char* folder = getFolder(chooser->GetHandle());
    const wxString path = folder ? wxString::FromUTF8(folder) : wxString();
    gFree(folder);
    return path;
}

void SelectAllInChooser(wxDialog* chooser) {
    static const auto selectAll = Gtk<void (*)(void*)>("gtk_file_chooser_select_all");
    if (selectAll && chooser->GetHandle())
        selectAll(chooser->GetHandle());
}

void KeyInChooser(wxDialog* chooser, int keycode, int modifiers) {
    KeyInGtkDialog(chooser, keycode, modifiers);
}

void KeyInGtkDialog(wxDialog* dialog, int keycode, int modifiers) {
    const wxRect rect = GtkRect(dialog);
    wxUIActionSimulator sim;
    sim.MouseMove(rect.x + rect.width / 2, rect.y + rect.height / 2);
    sim.Char(keycode, modifiers);
}

void CloseGtkDialog(wxDialog* dialog) {
    static const auto close = Gtk<void (*)(void*)>("gtk_window_close");
    if (close && dialog->GetHandle())
        close(dialog->GetHandle());
}

bool GtkDialogShown(wxDialog* dialog) {
    static const auto mapped = Gtk<int (*)(void*)>("gtk_widget_get_mapped");
    return mapped && dialog->GetHandle() && mapped(dialog->GetHandle());
}

wxString GtkButtonLabel(wxDialog* dialog, int response) {
    static const auto label = Gtk<const char* (*)(void*)>("gtk_button_get_label");
    void* button = GtkButton(dialog, response);
    const char* text = button && label ? label(button) : nullptr;
    return text ? wxString::FromUTF8(text) : wxString();
}

void ClickGtkButton(wxDialog* dialog, int response) {
    void* button = GtkButton(dialog, response);
    if (!button) {
        ADD_FAILURE() << "no button for the response " << response;
        return;
    }
    const wxRect rect = GtkRect(dialog, button);
    wxUIActionSimulator sim;
    sim.MouseMove(rect.x + rect.width / 2, rect.y + rect.height / 2);
    sim.MouseClick();
}

int GtkDefaultResponse(wxDialog* dialog) {
    static const auto defaultWidget = Gtk<void* (*)(void*)>("gtk_window_get_default_widget");
    static const auto responseOf = Gtk<int (*)(void*, void*)>("gtk_dialog_get_response_for_widget");
    void* handle = dialog->GetHandle();
    void* widget = handle && defaultWidget ? defaultWidget(handle) : nullptr;
    return widget && responseOf ? responseOf(handle, widget) : 0;
}

int SelectedFiles(wxDialog* chooser) {
    static const auto getFilenames = Gtk<void* (*)(void*)>("gtk_file_chooser_get_filenames");
    static const auto length = Gtk<unsigned (*)(void*)>("g_slist_length");
    static const auto freeFull = Gtk<void (*)(void*, void (*)(void*))>("g_slist_free_full");
    static const auto gFree = Gtk<void (*)(void*)>("g_free");
    if (!getFilenames || !length || !freeFull || !gFree || !chooser->GetHandle())
        return -1;
    void* names = getFilenames(chooser->GetHandle());
    const int count = static_cast<int>(length(names));
    freeFull(names, gFree);
    return count;
}

}  // namespace guitest
