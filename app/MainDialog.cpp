#include "MainDialog.h"

#include <wx/button.h>
#include <wx/dnd.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/listbox.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "Desktop.h"
#include "SendDialog.h"
#include "WireText.h"

namespace {

const int kBorder = 10;

// Copies of the entries' file names, first to last.
std::vector<wxFileName> ListedFiles(const wxListBox* list) {
    std::vector<wxFileName> files;
    files.reserve(list->GetCount());
    // The cast relies on Append being what fills these lists: client data of another type would be
    // misread here.
    for (unsigned i = 0; i < list->GetCount(); ++i)
        files.push_back(*static_cast<const wxFileName*>(list->GetClientData(i)));
    return files;
}

// Shown defused: a name could hold a bidirectional override that shows
// "rechnung\u202Efdp.exe" as "rechnungexe.pdf".
void Append(wxListBox* list, const wxString& path) {
    // The entry owns this object from here on. Paths are not compared, so a file added twice gets
    // two entries, each with its own object.
    auto* file = new wxFileName(path);
    list->Append(DisplayText(file->GetFullName()), file);
}

void RemoveSelected(wxListBox* list) {
    const int selected = list->GetSelection();
    if (selected == wxNOT_FOUND)
        return;
    // Fetched before the entry goes: after Delete the same index means the next entry, or none.
    auto* file = static_cast<wxFileName*>(list->GetClientData(selected));
    list->Delete(selected);
    delete file;
}

bool SameForm(const MailingFields& a, const MailingFields& b) {
    return a.server == b.server && a.sender == b.sender && a.recipients == b.recipients &&
           a.subject == b.subject && a.text == b.text && a.attachments == b.attachments &&
           a.recipientFiles == b.recipientFiles;
}

void ReleaseEntries(wxListBox* list) {
    // Between this loop and Clear the entries hold dangling pointers, so nothing may read the list
    // in between.
    for (unsigned i = 0; i < list->GetCount(); ++i)
        delete static_cast<wxFileName*>(list->GetClientData(i));
    list->Clear();
}

// Files dropped on a list go in as if chosen in its file dialog.
class FileListDropTarget : public wxFileDropTarget {
public:
    // Both pointers are borrowed: the list is a child of the dialog and owns this target, so
    // neither is deleted here.
    FileListDropTarget(MainDialog* dialog, wxListBox* list) : dialog(dialog), list(list) {}

    bool OnDropFiles(wxCoord, wxCoord, const wxArrayString& paths) override {
        dialog->AddDroppedFiles(list, paths);
        // The drop counts as taken even when AddDroppedFiles left some or all of the paths out; it
        // tells the user itself.
        return true;
    }

private:
    MainDialog* dialog;
    wxListBox* list;
};

}  // namespace

wxBEGIN_EVENT_TABLE(MainDialog, wxDialog)
    EVT_BUTTON(ID_SEND, MainDialog::OnSend)
    EVT_BUTTON(wxID_CANCEL, MainDialog::OnQuit)
    EVT_BUTTON(ID_ADD_ATTACHMENT, MainDialog::OnAddAttachment)
    EVT_BUTTON(ID_REMOVE_ATTACHMENT, MainDialog::OnRemoveAttachment)
    EVT_BUTTON(ID_ADD_RECIPIENT_FILE, MainDialog::OnAddRecipientFile)
    EVT_BUTTON(ID_REMOVE_RECIPIENT_FILE, MainDialog::OnRemoveRecipientFile)
wxEND_EVENT_TABLE()

MainDialog::MainDialog(wxWindow* parent) : wxDialog(parent, wxID_ANY, _("Zepo - Zepo")) {
    // Controls are created in Tab order; in each file group the buttons come
    // before the list that is placed above them.
    auto* top = new wxBoxSizer(wxVERTICAL);

    auto addField = [&](const wxString& label) {
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        row->Add(new wxStaticText(this, wxID_ANY, label), 1,
                 wxALIGN_CENTER_VERTICAL | wxLEFT | wxTOP, kBorder);
        auto* field = new wxTextCtrl(this, wxID_ANY);
        SetAccessibleName(*field, label.BeforeLast(':'));
        row->Add(field, 5, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, kBorder);
        top->Add(row, 0, wxEXPAND);
        return field;
    };
    serverText = addField(L"SMTP Server:");
    senderText = addField(L"Absender:");
    recipientText = addField(L"An:");
    subjectText = addField(L"Betreff:");

    messageText = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(100, 200),
                                 wxTE_MULTILINE);
    // The one field without a label of its own.
    SetAccessibleName(*messageText, L"Nachricht");
    top->Add(messageText, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, kBorder);

    auto* groups = new wxBoxSizer(wxHORIZONTAL);
    auto addGroup = [&](const wxString& title, int addId, int removeId, int sides) {
        auto* group = new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, title), wxVERTICAL);
        auto* add = new wxButton(this, addId, L"Datei hinzufügen");
        auto* remove = new wxButton(this, removeId, L"Markierte entfernen");
        // Both groups have both buttons: the group tells them apart.
        SetAccessibleDescription(*add, title);
        SetAccessibleDescription(*remove, title);
        auto* list = new wxListBox(this, wxID_ANY, wxDefaultPosition, wxSize(50, 50));
        SetAccessibleName(*list, title);
        group->Add(list, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, kBorder);
        auto* buttons = new wxBoxSizer(wxHORIZONTAL);
        buttons->Add(add, 1, wxEXPAND | wxLEFT | wxTOP | wxBOTTOM, kBorder);
        buttons->Add(remove, 1, wxEXPAND | wxALL, kBorder);
        group->Add(buttons, 0, wxEXPAND);
        groups->Add(group, 1, wxEXPAND | sides, kBorder);
        return list;
    };
    attachmentList =
        addGroup(L"Dateianhänge", ID_ADD_ATTACHMENT, ID_REMOVE_ATTACHMENT, wxLEFT | wxTOP);
    recipientFileList = addGroup(L"Verbix Dateien", ID_ADD_RECIPIENT_FILE, ID_REMOVE_RECIPIENT_FILE,
                                 wxLEFT | wxRIGHT | wxTOP);
    top->Add(groups, 0, wxEXPAND);
    attachmentList->SetDropTarget(new FileListDropTarget(this, attachmentList));
    recipientFileList->SetDropTarget(new FileListDropTarget(this, recipientFileList));

    auto* bottom = new wxBoxSizer(wxHORIZONTAL);
    bottom->Add(new wxButton(this, ID_SEND, L"eMail verschicken"), 0, wxTOP | wxBOTTOM, kBorder);
    auto* quit = new wxButton(this, wxID_CANCEL, L"Beenden");
    quit->SetDefault();
    bottom->Add(quit, 0, wxALL, kBorder);
    top->Add(bottom, 0, wxALIGN_RIGHT);

    SetAutoLayout(true);
    SetSizer(top);
    top->Fit(this);
    top->SetSizeHints(this);
    SetProgramIcon(*this);

    // Placeholders that show the expected form; localhost is the relay a
    // Linux desktop usually sends through.
    serverText->SetValue(L"localhost");
    subjectText->SetValue(wxEmptyString);
    messageText->SetValue(wxEmptyString);
    senderText->SetValue(L"absender@example.org");
    recipientText->SetValue(L"empfaenger@example.org");
    started = GetFields();

    Centre(wxBOTH);
}

MainDialog::~MainDialog() {
    // Has to happen in this body: the base class destructor destroys the list boxes, and the
    // pointers to the file names would go with them.
    ReleaseEntries(attachmentList);
    ReleaseEntries(recipientFileList);
}

MailingFields MainDialog::GetFields() const {
    MailingFields fields;
    fields.server = serverText->GetValue();
    fields.sender = senderText->GetValue();
    fields.recipients = {recipientText->GetValue()};
    fields.subject = subjectText->GetValue();
    fields.text = messageText->GetValue();
    fields.attachments = ListedFiles(attachmentList);
    fields.recipientFiles = ListedFiles(recipientFileList);
    return fields;
}

void MainDialog::OnSend(wxCommandEvent&) {
    // The temporary fields last only until the constructor returns, so SendDialog has to copy what
    // it needs later.
    SendDialog dialog(this, GetFields());
    dialog.ShowModal();
}

void MainDialog::OnQuit(wxCommandEvent& event) {
    if (SameForm(GetFields(), started)) {
        event.Skip();  // wxDialog ends the modal loop
        return;
    }
    // Asked once the key's or the click's handling is over; a second Escape
    // meanwhile asks nothing more.
    if (asking)
        return;
    asking = true;
    CallAfter(&MainDialog::AskToQuit);
}

void MainDialog::AskToQuit() {
    // "Zurück" is the default: a second Enter, Escape and the close box keep
    // the form.
    wxMessageDialog question(this, L"Zepo beenden? Die Eingaben gehen verloren.", L"Zepo",
                             wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
    question.SetYesNoLabels(L"Beenden", L"Zur\u00FCck");
    const bool quit = question.ShowModal() == wxID_YES;
    asking = false;
    if (quit)
        EndModal(wxID_CANCEL);
}

void MainDialog::AddFile(wxListBox* list, const wxString& title, const wxString& wildcard) {
    // Whatever the user chose or typed is an entry, also a name of a file
    // that is not there (yet): the send window reports what it cannot read.
    wxFileDialog dialog(this, title, wxEmptyString, wxEmptyString, wildcard,
                        wxFD_OPEN | wxFD_MULTIPLE);
    // Cancelling the dialog leaves the list as it was.
    if (dialog.ShowModal() != wxID_OK)
        return;
    wxArrayString paths;
    dialog.GetPaths(paths);
    for (const wxString& path : paths)
        Append(list, path);
}

void MainDialog::AddDroppedFiles(wxListBox* list, const wxArrayString& paths) {
    // A drop brings whatever was selected in the file manager, folders and
    // other files among it.
    const bool onlyVrx = list == recipientFileList;
    wxArrayString leftOut;
    for (const wxString& path : paths) {
        // A path ending in a slash has an empty full name; the message then shows the whole path
        // instead.
        const wxFileName file(path);
        // The folder test comes first because a folder may be called "alt.vrx" too. Only the last
        // extension counts: "Liste.VRX" passes, "liste.vrx.txt" does not.
        if (wxFileName::DirExists(path) || (onlyVrx && file.GetExt().Lower() != "vrx"))
            leftOut.Add(DisplayText(file.GetFullName().empty() ? path : file.GetFullName()));
        else
            Append(list, path);
    }
    if (leftOut.empty())
        return;
    // For attachments only the folder test can leave something out, so the second text fits every
    // case there.
    const wxString what = onlyVrx ? L"Nur Verbix Dateien (.vrx) kommen in diese Liste."
                                  : L"Ordner können nicht angehängt werden.";
    // The '\0' turns off wxJoin's escaping, which would put a backslash before a line break inside
    // a name.
    wxMessageBox(what + L" Nicht aufgenommen:\n" + wxJoin(leftOut, '\n', '\0'), L"Zepo",
                 wxOK | wxICON_INFORMATION, this);
}

void MainDialog::OnAddAttachment(wxCommandEvent&) {
    AddFile(attachmentList, L"Datei Hinzufügen", L"Alle Dateien (*)|*");
}

void MainDialog::OnRemoveAttachment(wxCommandEvent&) {
    RemoveSelected(attachmentList);
}

void MainDialog::OnAddRecipientFile(wxCommandEvent&) {
    // GTK matches patterns case-sensitively; the list takes any letter case.
    AddFile(recipientFileList, L"Verbix Datei Empfängerliste Hinzufügen",
            L"Verbix Dateien (*.vrx)|*.[vV][rR][xX]");
}

void MainDialog::OnRemoveRecipientFile(wxCommandEvent&) {
    RemoveSelected(recipientFileList);
}
