// The main window: the input form of every send.
//
// Five text fields and two file lists (attachments, Verbix recipient-list
// files), which take files from the file dialog (several at once, or a typed
// name of a file that is not there yet) and files dropped from a file
// manager. "eMail verschicken" collects them into MailingFields and runs a
// SendDialog; the form keeps its content for the next send. The window is
// modal and is ended only through wxDialog's cancel handling ("Beenden",
// Escape, Enter in a single-line field or a list, the close box). As it
// started it ends at once; once anything differs (a field, a list), it asks
// first, since one key would otherwise lose what was typed.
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
    // Every way of ending the window comes here as the cancel button.
    void OnQuit(wxCommandEvent& event);
    void AskToQuit();
    void OnAddAttachment(wxCommandEvent& event);
    void OnRemoveAttachment(wxCommandEvent& event);
    void OnAddRecipientFile(wxCommandEvent& event);
    void OnRemoveRecipientFile(wxCommandEvent& event);

    void AddFile(wxListBox* list, const wxString& title, const wxString& wildcard);

    MailingFields started;  // the form as the window started
    bool asking = false;    // a question to end is queued or open

    wxDECLARE_EVENT_TABLE();
};
