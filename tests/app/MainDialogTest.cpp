// The main window with real GTK widgets: its form, its keys and its two file
// lists driven through the real file chooser.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/dnd.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/listbox.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "GuiTest.h"
#include "MainDialog.h"
#include "ScratchDir.h"

#include <unistd.h>

#include <algorithm>

using guitest::Script;

namespace {

// What a child control is: its kind and its label (or value, for fields).
std::string Describe(wxWindow* child) {
    wxString kind = "?";
    wxString label = child->GetLabel();
    if (dynamic_cast<wxStaticBox*>(child))
        kind = "box";
    else if (dynamic_cast<wxStaticText*>(child))
        kind = "label";
    else if (auto* button = dynamic_cast<wxButton*>(child))
        kind = wxString::Format("button %d", button->GetId());
    else if (auto* text = dynamic_cast<wxTextCtrl*>(child)) {
        kind = text->IsMultiLine() ? "multi-line field" : "field";
        label = text->GetValue();
    } else if (auto* list = dynamic_cast<wxListBox*>(child)) {
        kind = "list";
        label = wxString::Format("%u entries", list->GetCount());
    }
    return (kind + ": " + label).utf8_string();
}

class MainDialogTest : public testing::Test {
protected:
    // Opens the chooser with the add button and picks path in it.
    void AddThroughChooser(wxWindow* addButton, const wxString& path) {
        script
            .Do("click " + addButton->GetLabel().utf8_string(), [=] { guitest::Click(addButton); })
            .WaitFor("the file chooser is shown", [this] { return ChooserShown(); })
            .Do("choose " + path.utf8_string(),
                [this, path] { guitest::ChooseFile(hook.Innermost(), path); })
            .WaitFor("the chooser is closed", [this] { return hook.Innermost() == &dialog; });
    }

    bool ChooserShown() const {
        auto* chooser = hook.Innermost<wxFileDialog>();
        return chooser && chooser->IsShownOnScreen();
    }

    wxButton* Button(int id) { return dynamic_cast<wxButton*>(dialog.FindWindow(id)); }

    static std::vector<std::string> Entries(const wxListBox* list) {
        std::vector<std::string> entries;
        for (unsigned i = 0; i < list->GetCount(); ++i) {
            auto* file = static_cast<wxFileName*>(list->GetClientData(i));
            entries.push_back((list->GetString(i) + " = " + file->GetFullPath()).utf8_string());
        }
        return entries;
    }

    guitest::DialogHook hook;
    Script script{hook};
    MainDialog dialog{nullptr};
};

TEST_F(MainDialogTest, ShowsTheFormWithDefaultsInTabOrder) {
    EXPECT_EQ(dialog.GetTitle(), "Zepo - Zepo");
    EXPECT_FALSE(dialog.HasFlag(wxRESIZE_BORDER));

    const std::vector<std::string> expected = {
        "label: SMTP Server:",
        "field: localhost",
        "label: Absender:",
        "field: absender@example.org",
        "label: An:",
        "field: empfaenger@example.org",
        "label: Betreff:",
        "field: ",
        "multi-line field: ",
        "box: Dateianhänge",
        "button 2: Datei hinzufügen",
        "button 3: Markierte entfernen",
        "list: 0 entries",
        "box: Verbix Dateien",
        "button 4: Datei hinzufügen",
        "button 5: Markierte entfernen",
        "list: 0 entries",
        "button 1: eMail verschicken",
        "button 5101: Beenden",
    };
    std::vector<std::string> actual;
    for (wxWindow* child : dialog.GetChildren())
        actual.push_back(Describe(child));
    EXPECT_EQ(actual, expected);

    EXPECT_EQ(dialog.GetDefaultItem(), dialog.FindWindow(wxID_CANCEL));
    EXPECT_EQ(dialog.GetChildren()[12], dialog.attachmentList);
    EXPECT_EQ(dialog.GetChildren()[16], dialog.recipientFileList);
    // The list stands above its buttons although it is created after them.
    EXPECT_LT(dialog.attachmentList->GetPosition().y, Button(2)->GetPosition().y);
    EXPECT_EQ(dialog.GetMinSize(), dialog.GetSize());
}

TEST_F(MainDialogTest, TabVisitsTheControlsInCreationOrder) {
    const std::vector<wxWindow*> order = {
        dialog.serverText,   dialog.senderText,        dialog.recipientText,
        dialog.subjectText,  dialog.messageText,       Button(2),
        Button(3),           dialog.attachmentList,    Button(4),
        Button(5),           dialog.recipientFileList, Button(1),
        Button(wxID_CANCEL),
    };
    std::vector<wxWindow*> visited;
    script.Do("focus the server field", [&] { dialog.serverText->SetFocus(); });
    for (std::size_t i = 0; i < order.size(); ++i) {
        script.Do("note the focus, press Tab", [&] {
            visited.push_back(wxWindow::FindFocus());
            guitest::Key(&dialog, WXK_TAB);
        });
    }
    script.Do("close", [&] { dialog.EndModal(wxID_OK); });
    script.RunModal(dialog);
    EXPECT_EQ(visited, order);
}

// Enter in a single-line field reaches the default button "Beenden"; in the
// message text it is a line break.
TEST_F(MainDialogTest, EnterAndEscapeEndTheWindowExceptEnterInTheMessageText) {
    struct Case {
        const char* what;
        wxTextCtrl* MainDialog::*field;
        int key;
        bool ends;
    };
    const Case cases[] = {
        {"Enter in the server field", &MainDialog::serverText, WXK_RETURN, true},
        {"Enter in the subject field", &MainDialog::subjectText, WXK_RETURN, true},
        {"Escape in the message text", &MainDialog::messageText, WXK_ESCAPE, true},
        {"Enter in the message text", &MainDialog::messageText, WXK_RETURN, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MainDialog window(nullptr);
        wxTextCtrl* field = window.*c.field;
        script.Do("focus", [&] { field->SetFocus(); }).Do("press the key", [&] {
            guitest::Key(field, c.key);
        });
        if (!c.ends) {
            script.WaitFor("a line break", [&] { return field->GetValue() == "\n"; })
                .Do("Escape", [&] { guitest::Key(field, WXK_ESCAPE); });
        }
        EXPECT_EQ(script.RunModal(window), wxID_CANCEL);
    }
}

TEST_F(MainDialogTest, AddsChosenFilesWithNameAndFullPath) {
    ScratchDir dir;
    const wxString report = dir.File("Bericht.pdf", "%PDF").GetFullPath();
    const wxString bare = dir.File("LIESMICH", "lies").GetFullPath();
    const wxString list = dir.File("kunden.vrx", "vrx").GetFullPath();

    AddThroughChooser(Button(MainDialog::ID_ADD_ATTACHMENT), report);
    AddThroughChooser(Button(MainDialog::ID_ADD_ATTACHMENT), report);
    AddThroughChooser(Button(MainDialog::ID_ADD_ATTACHMENT), bare);
    AddThroughChooser(Button(MainDialog::ID_ADD_RECIPIENT_FILE), list);
    script.Do("close", [&] { dialog.EndModal(wxID_OK); });
    script.RunModal(dialog);

    EXPECT_EQ(Entries(dialog.attachmentList),
              (std::vector<std::string>{"Bericht.pdf = " + dir.Path("Bericht.pdf"),
                                        "Bericht.pdf = " + dir.Path("Bericht.pdf"),
                                        "LIESMICH = " + dir.Path("LIESMICH")}));
    EXPECT_EQ(Entries(dialog.recipientFileList),
              (std::vector<std::string>{"kunden.vrx = " + dir.Path("kunden.vrx")}));
    // Each entry has a file name of its own.
    EXPECT_NE(dialog.attachmentList->GetClientData(0), dialog.attachmentList->GetClientData(1));

    const MailingFields fields = dialog.GetFields();
    ASSERT_EQ(fields.attachments.size(), 3u);
    EXPECT_EQ(fields.attachments[2].GetFullPath(), bare);
    ASSERT_EQ(fields.recipientFiles.size(), 1u);
    EXPECT_EQ(fields.recipientFiles[0].GetFullPath(), list);
    EXPECT_TRUE(hook.messages.empty());
}

// Several files at once: the folder opened, all its files selected, as
// Ctrl+A in the list does, then Enter. Ctrl+A and Ctrl+click from the
// simulated keyboard did not reach GTK's list under Xvfb, so folder and
// selection go through GTK's chooser interface; the chooser then answers
// Enter as always, and its filter shows the recipient-file list .vrx files
// only, in any letter case. A link whose file is gone is taken as a typed
// name of a file that is not there is (the send reports it).
TEST_F(MainDialogTest, AddsSeveralFilesChosenAtOnce) {
    ScratchDir dir;
    dir.File("a.txt", "a");
    dir.File("b.vrx", "b");
    dir.File("c.VRX", "c");
    ASSERT_EQ(symlink(dir.Path("weg.pdf").c_str(), dir.Path("alt.pdf").c_str()), 0);
    auto chooser = [this] { return hook.Innermost<wxFileDialog>(); };
    const wxString folder = wxString::FromUTF8(dir.Path("")).BeforeLast('/');
    auto choose = [&](int addId, int shown) {
        script.Do("open the chooser", [this, addId] { guitest::Click(Button(addId)); })
            .WaitFor("the file chooser is shown", [this] { return ChooserShown(); })
            .Do("go to the folder", [&] { guitest::OpenFolderInChooser(chooser(), folder); })
            .WaitFor("the folder is shown",
                     [&] { return guitest::FolderInChooser(chooser()) == folder; })
            // Until GTK has read the folder, fewer files are there to select.
            .WaitFor("all files selected",
                     [&, shown] {
                         guitest::SelectAllInChooser(chooser());
                         return guitest::SelectedFiles(chooser()) == shown;
                     })
            .Do("Enter", [&] { guitest::KeyInChooser(chooser(), WXK_RETURN); })
            .WaitFor("the chooser is closed", [this] { return hook.Innermost() == &dialog; });
    };
    choose(MainDialog::ID_ADD_ATTACHMENT, 4);
    choose(MainDialog::ID_ADD_RECIPIENT_FILE, 2);
    script.Do("close", [&] { dialog.EndModal(wxID_OK); });
    script.RunModal(dialog);

    auto sorted = [](std::vector<std::string> entries) {
        std::sort(entries.begin(), entries.end());
        return entries;
    };
    EXPECT_EQ(sorted(Entries(dialog.attachmentList)),
              (std::vector<std::string>{
                  "a.txt = " + dir.Path("a.txt"), "alt.pdf = " + dir.Path("alt.pdf"),
                  "b.vrx = " + dir.Path("b.vrx"), "c.VRX = " + dir.Path("c.VRX")}));
    EXPECT_EQ(
        sorted(Entries(dialog.recipientFileList)),
        (std::vector<std::string>{"b.vrx = " + dir.Path("b.vrx"), "c.VRX = " + dir.Path("c.VRX")}));
    EXPECT_TRUE(hook.messages.empty());
}

// Files dropped from a file manager become entries as chosen ones do; the
// recipient-file list takes .vrx files only, neither list takes a folder,
// and a message names what was left out.
TEST_F(MainDialogTest, TakesDroppedFilesAndNamesThoseLeftOut) {
    ScratchDir dir;
    auto path = [&](const std::string& name) { return wxString::FromUTF8(dir.Path(name)); };
    for (const char* name : {"Bericht.pdf", "LIESMICH", "kunden.vrx", "ALT.VRX", "notiz.txt"})
        dir.File(name, "x");
    ASSERT_TRUE(wxFileName::Mkdir(path("ordner.vrx")));
    auto drop = [](wxListBox* list, std::vector<wxString> paths) {
        auto* target = dynamic_cast<wxFileDropTarget*>(list->GetDropTarget());
        ASSERT_TRUE(target);
        wxArrayString files;
        for (const wxString& p : paths)
            files.Add(p);
        EXPECT_TRUE(target->OnDropFiles(10, 10, files));
    };
    // Dropped on the window as it is shown, which the messages then belong to.
    script.Do("drop", [&] {
        drop(dialog.attachmentList, {path("Bericht.pdf"), path("kunden.vrx")});
        drop(dialog.recipientFileList,
             {path("kunden.vrx"), path("notiz.txt"), path("ALT.VRX"), path("ordner.vrx")});
        drop(dialog.attachmentList, {path("ordner.vrx"), path("LIESMICH")});
        dialog.EndModal(wxID_OK);
    });
    script.RunModal(dialog);

    EXPECT_EQ(Entries(dialog.attachmentList),
              (std::vector<std::string>{"Bericht.pdf = " + dir.Path("Bericht.pdf"),
                                        "kunden.vrx = " + dir.Path("kunden.vrx"),
                                        "LIESMICH = " + dir.Path("LIESMICH")}));
    EXPECT_EQ(Entries(dialog.recipientFileList),
              (std::vector<std::string>{"kunden.vrx = " + dir.Path("kunden.vrx"),
                                        "ALT.VRX = " + dir.Path("ALT.VRX")}));
    const long info = wxOK | wxICON_INFORMATION;
    EXPECT_EQ(hook.messages,
              (std::vector<guitest::ShownMessage>{
                  {wxString::FromUTF8("Nur Verbix Dateien (.vrx) kommen in diese Liste. Nicht "
                                      "aufgenommen:\nnotiz.txt\nordner.vrx"),
                   "Zepo", info, "Zepo - Zepo"},
                  {wxString::FromUTF8("Ordner können nicht angehängt werden. Nicht "
                                      "aufgenommen:\nordner.vrx"),
                   "Zepo", info, "Zepo - Zepo"}}));
}

// What is typed into the chooser is taken as it stands: a name of a file
// that is not there (the send reports it), and in the recipient-file list a
// file that is no .vrx file, whatever the chooser's filter shows.
TEST_F(MainDialogTest, ChooserTakesTypedNamesAsTheyStand) {
    ScratchDir dir;
    const wxString missing = dir.Name("fehlt.pdf").GetFullPath();
    const wxString notVrx = dir.File("notiz.txt", "x").GetFullPath();
    AddThroughChooser(Button(MainDialog::ID_ADD_ATTACHMENT), missing);
    AddThroughChooser(Button(MainDialog::ID_ADD_RECIPIENT_FILE), notVrx);
    script.Do("close", [&] { dialog.EndModal(wxID_OK); });
    script.RunModal(dialog);

    EXPECT_EQ(Entries(dialog.attachmentList),
              (std::vector<std::string>{"fehlt.pdf = " + dir.Path("fehlt.pdf")}));
    EXPECT_EQ(Entries(dialog.recipientFileList),
              (std::vector<std::string>{"notiz.txt = " + dir.Path("notiz.txt")}));
    EXPECT_TRUE(hook.messages.empty());
}

TEST_F(MainDialogTest, CancellingTheChooserChangesNothing) {
    ScratchDir dir;
    const wxString file = dir.File("a.txt", "a").GetFullPath();
    AddThroughChooser(Button(MainDialog::ID_ADD_ATTACHMENT), file);
    for (int id : {MainDialog::ID_ADD_ATTACHMENT, MainDialog::ID_ADD_RECIPIENT_FILE}) {
        script.Do("open the chooser", [this, id] { guitest::Click(Button(id)); })
            .WaitFor("the file chooser is shown", [this] { return ChooserShown(); })
            .Do("Escape", [this] { guitest::Key(hook.Innermost(), WXK_ESCAPE); })
            .WaitFor("the chooser is closed", [this] { return hook.Innermost() == &dialog; });
    }
    script.Do("close", [&] { dialog.EndModal(wxID_OK); });
    script.RunModal(dialog);
    EXPECT_EQ(dialog.attachmentList->GetCount(), 1u);
    EXPECT_EQ(dialog.recipientFileList->GetCount(), 0u);
}

TEST_F(MainDialogTest, RemovesOnlyTheSelectedEntryOfItsOwnList) {
    auto add = [](wxListBox* list, const char* path) {
        auto* file = new wxFileName(path);
        list->Append(file->GetFullName(), file);
    };
    add(dialog.attachmentList, "/daten/a.txt");
    add(dialog.attachmentList, "/daten/b.txt");
    add(dialog.attachmentList, "/daten/c.txt");
    add(dialog.recipientFileList, "/daten/x.vrx");
    add(dialog.recipientFileList, "/daten/y.vrx");

    auto click = [this](int id) { return [this, id] { guitest::Click(Button(id)); }; };
    script.Do("remove with nothing selected", click(MainDialog::ID_REMOVE_ATTACHMENT))
        .Do("select b.txt", [&] { dialog.attachmentList->SetSelection(1); })
        .Do("remove it", click(MainDialog::ID_REMOVE_ATTACHMENT))
        .WaitFor("two entries left", [&] { return dialog.attachmentList->GetCount() == 2; })
        .Do("remove with nothing selected after the removal",
            click(MainDialog::ID_REMOVE_ATTACHMENT))
        .Do("close", [&] { dialog.EndModal(wxID_OK); });
    script.RunModal(dialog);

    EXPECT_EQ(Entries(dialog.attachmentList),
              (std::vector<std::string>{"a.txt = /daten/a.txt", "c.txt = /daten/c.txt"}));
    EXPECT_EQ(Entries(dialog.recipientFileList),
              (std::vector<std::string>{"x.vrx = /daten/x.vrx", "y.vrx = /daten/y.vrx"}));
}

}  // namespace
