/*
 * Drives a modal dialog from inside its own event loop: a one-shot timer runs the queued steps one
 * by one while ShowModal blocks, and the steps act through simulated mouse and keys or through GTK
 * calls. The hook sees modal dialogs before they show; it answers message boxes unless told to let
 * one show, and keeps the dialogs that do show on a stack. The top of that stack is what an
 * aborted script closes first. Steps are queued before RunModal, which empties the queue at its
 * end, so one script can serve several dialogs in turn.
 */
#include "GuiTest.h"

#include <gtest/gtest.h>
#include <wx/clipbrd.h>
#include <wx/file.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/uiaction.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>

namespace guitest {

namespace {

// The pause between two steps, and between two checks of a wait.
const int kTickMs = 20;

// The GTK file chooser of wxWidgets' file dialog; the test fails without one.
GtkFileChooser* ChooserOf(wxDialog* chooser) {
    GtkWidget* widget = chooser->GetHandle();
    if (!GTK_IS_FILE_CHOOSER(widget)) {
        ADD_FAILURE() << "the dialog is no GTK file chooser";
        return nullptr;
    }
    return GTK_FILE_CHOOSER(widget);
}

// Where a dialog that GTK draws itself (the chooser, a message box), or a
// widget of it, is on the screen: wxWidgets does not know.
wxRect GtkRect(wxDialog* dialog, GtkWidget* widget = nullptr) {
    if (!widget)
        widget = dialog->GetHandle();
    // A widget that is not realized has no GdkWindow yet; wxWidgets' rectangle of the dialog has
    // to do then.
    GdkWindow* window = GTK_IS_WIDGET(widget) ? gtk_widget_get_window(widget) : nullptr;
    if (!window)
        return dialog->GetScreenRect();
    int x = 0;
    int y = 0;
    gdk_window_get_origin(window, &x, &y);
    // The allocation is relative to the window whose origin was just read: with that origin at
    // 300,200, a button allocated 80 by 30 at 40,90 gives a rectangle at 340,290.
    GtkAllocation at{};
    gtk_widget_get_allocation(widget, &at);
    // A widget without a window of its own is placed in its parent's; the
    // dialog's own window is where it is.
    if (widget == dialog->GetHandle())
        at.x = at.y = 0;
    return wxRect(x + at.x, y + at.y, at.width, at.height);
}

// The GTK dialog of a message box while it shows; the test fails without one.
GtkDialog* GtkDialogOf(wxDialog* dialog) {
    GtkWidget* widget = dialog->GetHandle();
    if (!GTK_IS_DIALOG(widget)) {
        ADD_FAILURE() << "the dialog is no GTK dialog that shows";
        return nullptr;
    }
    return GTK_DIALOG(widget);
}

// Null means either no GTK dialog, which has already failed the test, or no button for response,
// which has not; the caller judges the second case.
GtkWidget* ButtonFor(wxDialog* dialog, int response) {
    GtkDialog* box = GtkDialogOf(dialog);
    return box ? gtk_dialog_get_widget_for_response(box, response) : nullptr;
}

}  // namespace

// wxID_NONE lets ShowModal go on; any other value is returned from ShowModal with nothing shown.
// Only a dialog let through goes into open, since only that one gets an Exit to take it out again.
int DialogHook::Enter(wxDialog* dialog) {
    if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) {
        const wxWindow* parent = box->GetParent();
        messages.push_back({box->GetMessage(), box->GetTitle(), box->GetMessageDialogStyle(),
                            parent ? parent->GetLabel() : wxString()});
        // The box is recorded but no answer is taken yet, so the callback can still change
        // answers.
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
    // Removed by pointer, not popped, so the order in which dialogs end does not matter.
    open.erase(std::remove(open.begin(), open.end(), dialog), open.end());
}

Script& Script::Do(std::string what, std::function<void()> step) {
    // The wrapper reports done on its first run, so the timeout of 0 is not consulted.
    steps.push_back({std::move(what),
                     [step = std::move(step)] {
                         step();
                         return true;
                     },
                     0});
    return *this;
}

Script& Script::WaitFor(std::string what, std::function<bool()> done, int timeoutMs) {
    // done runs again on each tick until it holds, so it may also act, such as repeating a
    // selection.
    steps.push_back({std::move(what), std::move(done), timeoutMs});
    return *this;
}

int Script::RunModal(wxDialog& dialog) {
    current = 0;
    aborting = false;
    stepStarted = guitest::NowMs();
    // Armed before ShowModal, which returns only once the dialog has ended; the dialog's loop
    // delivers the tick.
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
    // Closes one dialog per tick and leaves its loop time to unwind: with a chooser over the
    // window, the chooser goes first and the window 200 ms later. With none open, no tick is armed
    // and the script rests.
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
    // After the last step no tick is armed and nothing here ends the dialog: a step has to bring
    // that about.
    if (current >= steps.size())
        return;
    const Step& step = steps[current];
    // If the step runs a modal loop itself, this call returns only when that loop ends, and no
    // later step of this script starts meanwhile.
    const bool done = step.run();
    const long long now = guitest::NowMs();
    // An ASSERT inside a step leaves only the step's function; this check is what stops the
    // script. A failed EXPECT lets it go on.
    if (testing::Test::HasFatalFailure())
        return Abort("failed: " + step.what);
    // The result is looked at before the time, so a condition that holds late still passes. The
    // next step's time counts from here.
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
    // The pointer moves without a click, so the focus inside the window stays where the test set
    // it.
    sim.MouseMove(CentreOf(window));
    sim.Char(keycode, modifiers);
}

// The path is pasted, not typed: the chooser completes what is typed while
// it types, and a completion that lands between two keys garbles the path.
void ChooseFile(wxDialog* chooser, const wxString& path) {
    if (wxTheClipboard->Open()) {
        // The clipboard takes ownership of the data object.
        wxTheClipboard->SetData(new wxTextDataObject(path));
        wxTheClipboard->Close();
    }
    const wxRect rect = GtkRect(chooser);
    wxUIActionSimulator sim;
    sim.MouseMove(rect.x + rect.width / 2, rect.y + rect.height / 2);
    // Ctrl+L opens the chooser's path entry, Ctrl+V fills it and Return accepts it.
    sim.Char('l', wxMOD_CONTROL);
    sim.Char('v', wxMOD_CONTROL);
    sim.Char(WXK_RETURN);
}

void OpenFolderInChooser(wxDialog* chooser, const wxString& folder) {
    if (GtkFileChooser* files = ChooserOf(chooser))
        gtk_file_chooser_set_current_folder(files, folder.utf8_str());
}

wxString FolderInChooser(wxDialog* chooser) {
    GtkFileChooser* files = ChooserOf(chooser);
    if (!files)
        return wxString();
    gchar* folder = gtk_file_chooser_get_current_folder(files);
    // GTK gives null when there is no local folder to name; g_free accepts null.
    const wxString path = folder ? wxString::FromUTF8(folder) : wxString();
    g_free(folder);
    return path;
}

void SelectAllInChooser(wxDialog* chooser) {
    if (GtkFileChooser* files = ChooserOf(chooser))
        gtk_file_chooser_select_all(files);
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
    if (GtkDialog* box = GtkDialogOf(dialog))
        gtk_window_close(GTK_WINDOW(box));
}

bool GtkDialogShown(wxDialog* dialog) {
    GtkWidget* widget = dialog->GetHandle();
    // The hook knows a box before GTK has put it on the screen, so the mapped state is what tells
    // that it can take keys.
    return GTK_IS_WIDGET(widget) && gtk_widget_get_mapped(widget);
}

wxString GtkButtonLabel(wxDialog* dialog, int response) {
    GtkWidget* button = ButtonFor(dialog, response);
    const gchar* text = GTK_IS_BUTTON(button) ? gtk_button_get_label(GTK_BUTTON(button)) : nullptr;
    return text ? wxString::FromUTF8(text) : wxString();
}

void ClickGtkButton(wxDialog* dialog, int response) {
    GtkWidget* button = ButtonFor(dialog, response);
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
    GtkDialog* box = GtkDialogOf(dialog);
    GtkWidget* widget = box ? gtk_window_get_default_widget(GTK_WINDOW(box)) : nullptr;
    return widget ? gtk_dialog_get_response_for_widget(box, widget) : 0;
}

int SelectedFiles(wxDialog* chooser) {
    GtkFileChooser* files = ChooserOf(chooser);
    if (!files)
        return -1;
    GSList* names = gtk_file_chooser_get_filenames(files);
    const int count = static_cast<int>(g_slist_length(names));
    // The list and the names in it belong to the caller. An empty selection is a null list of
    // length 0, distinct from the -1 for no chooser.
    g_slist_free_full(names, g_free);
    return count;
}

}  // namespace guitest
