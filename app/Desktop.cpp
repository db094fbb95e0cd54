#include "Desktop.h"

#include "ProgramIcons.h"

#include <wx/bitmap.h>
#include <wx/iconbndl.h>
#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/toplevel.h>
#include <wx/translation.h>
#include <wx/uilocale.h>

#include <dlfcn.h>

void UseDesktopLanguage() {
    // Without a usable locale of the desktop's the C locale stays, and the
    // toolkit's English texts with it.
    wxUILocale::UseDefault();
    auto* translations = new wxTranslations;
    wxTranslations::Set(translations);  // takes it
    translations->AddStdCatalog();
}

void SetProgramIcon(wxTopLevelWindow& window) {
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
        wxImage::AddHandler(new wxPNGHandler);
    wxIconBundle icons;
    for (const ProgramIconPng& png : ProgramIconPngs()) {
        wxIcon icon;
        icon.CopyFromBitmap(wxBitmap::NewFromPNGData(png.data, png.size));
        icons.AddIcon(icon);
    }
    window.SetIcons(icons);
}

namespace {

// GTK's and ATK's own functions, looked up in the running program: the GTK
// build of wxWidgets brings both libraries, but not their headers.
template <class F>
F Gtk(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

}  // namespace

void SetAccessibleName(wxWindow& control, const wxString& name) {
    // GtkWidget* -> AtkObject*, and AtkObject*, UTF-8 name.
    static const auto accessibleOf = Gtk<void* (*)(void*)>("gtk_widget_get_accessible");
    static const auto setName = Gtk<void (*)(void*, const char*)>("atk_object_set_name");
    // The widget that takes the focus: the text view of a multi-line field,
    // the tree view of a list, not the scrolled window around them.
    void* widget = control.GetConnectWidget();
    if (!accessibleOf || !setName || !widget)
        return;
    if (void* accessible = accessibleOf(widget))
        setName(accessible, name.utf8_str());
}

void EndMessageBox(wxMessageDialog& box) {
    // GtkDialog*, response: GTK_RESPONSE_DELETE_EVENT, as the close box gives.
    static const auto respond = Gtk<void (*)(void*, int)>("gtk_dialog_response");
    if (respond && box.GetHandle())
        respond(box.GetHandle(), -4);
}
