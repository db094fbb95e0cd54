#include "Desktop.h"

#include "ProgramIcons.h"

#include <wx/bitmap.h>
#include <wx/iconbndl.h>
#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/toplevel.h>
#include <wx/translation.h>
#include <wx/uilocale.h>

#include <gtk/gtk.h>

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

// The ATK object of the widget that takes the focus: the text view of a
// multi-line field, the tree view of a list, not the scrolled window around
// them.
AtkObject* AccessibleOf(wxWindow& control) {
    GtkWidget* widget = control.GetConnectWidget();
    wxCHECK_MSG(GTK_IS_WIDGET(widget), nullptr, "a control without its GTK widget");
    AtkObject* accessible = gtk_widget_get_accessible(widget);
    wxCHECK_MSG(ATK_IS_OBJECT(accessible), nullptr, "a GTK widget without its ATK object");
    return accessible;
}

}  // namespace

void SetAccessibleName(wxWindow& control, const wxString& name) {
    if (AtkObject* accessible = AccessibleOf(control))
        atk_object_set_name(accessible, name.utf8_str());
}

void SetAccessibleDescription(wxWindow& control, const wxString& description) {
    if (AtkObject* accessible = AccessibleOf(control))
        atk_object_set_description(accessible, description.utf8_str());
}

void SetLabelledBy(wxWindow& value, wxWindow& caption) {
    AtkObject* labelled = AccessibleOf(value);
    AtkObject* label = AccessibleOf(caption);
    if (!labelled || !label)
        return;
    atk_object_add_relationship(labelled, ATK_RELATION_LABELLED_BY, label);
    atk_object_add_relationship(label, ATK_RELATION_LABEL_FOR, labelled);
}

void EndMessageBox(wxMessageDialog& box) {
    // The answer the close box gives; the handle is GTK's message dialog
    // while the box is open.
    if (GTK_IS_DIALOG(box.GetHandle()))
        gtk_dialog_response(GTK_DIALOG(box.GetHandle()), GTK_RESPONSE_DELETE_EVENT);
}
