// The main window: the input form of every send.
//
// Five text fields and two file lists (attachments, Verbix recipient-list
// files), which take files from the file dialog (several at once, or a typed
// name of a file that is not there yet) and files dropped from a file
// manager. "eMail verschicken" collects them into MailingFields and runs a
// SendDialog; the form keeps its content for the next send. The window is
// modal and is ended only through wxDialog's cancel handling ("Beenden",
// Escape, Enter in a single-line field, the close box).
#pragma once

#include <wx/arrstr.h>
#include <wx/dialog.h>

#include "Mailing.h"

class wxListBox;
class wxTextCtrl;

class MainDialog : public wxDialog {
public:
    enum {
        ID_SEND = 1,
        ID_ADD_ATTACHMENT,
        ID_REMOVE_ATTACHMENT,
        ID_ADD_RECIPIENT_FILE,
        ID_REMOVE_RECIPIENT_FILE,
    };

    explicit MainDialog(wxWindow* parent);
    ~MainDialog() override;

    // The form as it stands, untrimmed; the send window takes it from here.
    MailingFields GetFields() const;

    // One entry for each of paths, in order, as a drop from a file manager
    // makes them: the recipient-file list takes .vrx files only (any letter
    // case), and neither list takes folders. What is left out is named in a
    // message. The file dialog's choice is taken as it is.
    void AddDroppedFiles(wxListBox* list, const wxArrayString& paths);

    // Set once by the constructor. Each list entry shows the file's name and
    // owns a heap wxFileName with the full path as its client data.
    wxTextCtrl* serverText;
    wxTextCtrl* senderText;
    wxTextCtrl* recipientText;
    wxTextCtrl* subjectText;
    wxTextCtrl* messageText;
    wxListBox* attachmentList;
    wxListBox* recipientFileList;

private:
    void OnSend(wxCommandEvent& event);
    void OnAddAttachment(wxCommandEvent& event);
    void OnRemoveAttachment(wxCommandEvent& event);
    void OnAddRecipientFile(wxCommandEvent& event);
    void OnRemoveRecipientFile(wxCommandEvent& event);

    void AddFile(wxListBox* list, const wxString& title, const wxString& wildcard);

    wxDECLARE_EVENT_TABLE();
};
