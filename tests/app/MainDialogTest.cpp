// The main window with real GTK widgets: its form, its keys and its two file
// lists driven through the real file chooser.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/dnd.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/listbox.h>
#include <wx/msgdlg.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "GuiTest.h"
#include "MainDialog.h"
#include "ProgramIcons.h"
#include "ScratchDir.h"
#include "SendDialog.h"

#include <gtk/gtk.h>

#include <unistd.h>

#include <algorithm>
#include <functional>

using guitest::Script;

namespace {

// What a child control is: its kind and its label (or value, for fields).
std::string Describe(wxWindow* child) {
    // A control of a kind not handled below keeps the "?", so it shows up in a comparison instead
    // of passing unnoticed.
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
        // The value replaces the label, so the expected list also pins the default text of each
        // field.
        label = text->GetValue();
    } else if (auto* list = dynamic_cast<wxListBox*>(child)) {
        kind = "list";
        label = wxString::Format("%u entries", list->GetCount());
    }
    return (kind + ": " + label).utf8_string();
}

// GoogleTest builds a new fixture for each test, so windows, recorded messages and answers do not
// carry over. A test queues its steps on script, runs them with RunModal and then reads the
// dialog, which outlives its modal loop.
class MainDialogTest : public testing::Test {
protected:
    // Opens the chooser with the add button and picks path in it.
    void AddThroughChooser(wxWindow* addButton, const wxString& path) {
        // This only queues steps; they run in RunModal, long after this function has returned, so
        // the button pointer and the path are captured by value. The last wait compares with the
        // fixture's dialog, so these steps suit only a script run on that one.
        script
            .Do("click " + addButton->GetLabel().utf8_string(), [=] { guitest::Click(addButton); })
            .WaitFor("the file chooser is shown", [this] { return ChooserShown(); })
            .Do("choose " + path.utf8_string(),
                [this, path] { guitest::ChooseFile(hook.Innermost(), path); })
            .WaitFor("the chooser is closed", [this] { return hook.Innermost() == &dialog; });
    }

    bool ChooserShown() const {
        // The hook lists the chooser before it is on the screen, and clicks or keys sent that
        // early would miss it; hence the second check.
        auto* chooser = hook.Innermost<wxFileDialog>();
        return chooser && chooser->IsShownOnScreen();
    }

    // Null when the window has no control with that id or the control is no button.
    wxButton* Button(int id) { return dynamic_cast<wxButton*>(dialog.FindWindow(id)); }

    static std::vector<std::string> Entries(const wxListBox* list) {
        std::vector<std::string> entries;
        for (unsigned i = 0; i < list->GetCount(); ++i) {
            // The list keeps an untyped pointer for each entry; the cast relies on it being a
            // wxFileName. An entry reads like "a.txt = /daten/a.txt", so the text shown and the
            // path behind it are checked together.
            auto* file = static_cast<wxFileName*>(list->GetClientData(i));
            entries.push_back((list->GetString(i) + " = " + file->GetFullPath()).utf8_string());
        }
        return entries;
    }

    // The order matters: script keeps a reference to hook, and members are destroyed in reverse,
    // so hook outlives both the script and the dialog.
    guitest::DialogHook hook;
    Script script{hook};
    MainDialog dialog{nullptr};
};

// The window is not shown here; the test reads the controls as the constructor left them.
TEST_F(MainDialogTest, ShowsTheFormWithDefaultsInTabOrder) {
    EXPECT_EQ(dialog.GetTitle(), "Zepo - Zepo");
    EXPECT_FALSE(dialog.HasFlag(wxRESIZE_BORDER));

    // GetChildren lists the controls in creation order, which is also the order Tab follows. The
    // number after "button" is the control's id; 5101 is wxID_CANCEL, the id that Escape triggers
    // in a wxDialog.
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
    // Counted from 0 in the list above, the two "list" entries stand at 12 and 16; this tells
    // which list belongs to which box, as their descriptions are alike.
    EXPECT_EQ(dialog.GetChildren()[12], dialog.attachmentList);
    EXPECT_EQ(dialog.GetChildren()[16], dialog.recipientFileList);
    // The list stands above its buttons although it is created after them.
    EXPECT_LT(dialog.attachmentList->GetPosition().y, Button(2)->GetPosition().y);
    // With the minimum equal to the current size, the window cannot be laid out smaller than its
    // content needs at the start.
    EXPECT_EQ(dialog.GetMinSize(), dialog.GetSize());
}

// Thirteen controls take input; labels and boxes are passed over. The multi-line field is among
// them, so Tab has to leave it instead of typing a tab into it.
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
        // The focus is noted before the key is sent, so the first entry is the server field and
        // the effect of each Tab is read one step later. Where the last Tab leads is not checked.
        script.Do("note the focus, press Tab", [&] {
            visited.push_back(wxWindow::FindFocus());
            guitest::Key(&dialog, WXK_TAB);
        });
    }
    script.Do("close", [&] { dialog.EndModal(wxID_OK); });
    script.RunModal(dialog);
    EXPECT_EQ(visited, order);
}

// Every way of ending the window: Enter in a single-line field or a list
// reaches the default button "Beenden", as Escape and the close box do.
struct Ending {
    // Goes into the failure trace, to tell which way of ending a failed check belongs to.
    const char* what;
    std::function<void(MainDialog&)> end;
};

// The functions get the window as an argument because the tests below build a new one for each
// way. The key cases set the focus first, since guitest::Key moves only the pointer.
const Ending kEndings[] = {
    {"Enter in the server field",
     [](MainDialog& d) {
         d.serverText->SetFocus();
         guitest::Key(d.serverText, WXK_RETURN);
     }},
    {"Enter in the subject field",
     [](MainDialog& d) {
         d.subjectText->SetFocus();
         guitest::Key(d.subjectText, WXK_RETURN);
     }},
    {"Enter in the attachment list",
     [](MainDialog& d) {
         d.attachmentList->SetFocus();
         guitest::Key(d.attachmentList, WXK_RETURN);
     }},
    {"Escape in the message text",
     [](MainDialog& d) {
         d.messageText->SetFocus();
         guitest::Key(d.messageText, WXK_ESCAPE);
     }},
    {"Beenden", [](MainDialog& d) { guitest::Click(d.FindWindow(wxID_CANCEL)); }},
    {"the close box", [](MainDialog& d) { d.Close(); }},
};

const wxString kQuitQuestion = wxString::FromUTF8("Zepo beenden? Die Eingaben gehen verloren.");
// Compared with the recorded style as a whole, so a missing icon or a default button other than No
// fails the test too.
const long kQuestionBox = wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION;

// Puts an entry in without the chooser, in the form that Entries reads: the name without its
// folder as text, and a wxFileName on the heap as client data.
void AddEntry(wxListBox* list, const char* path) {
    auto* file = new wxFileName(path);
    list->Append(file->GetFullName(), file);
}

// A window as it started ends at once, whichever way; so does one changed
// and changed back. No question: the hook has no answer for one.
TEST_F(MainDialogTest, AWindowAsItStartedEndsAtOnce) {
    // One script serves all rounds, since RunModal empties it. The step captures ending and window
    // by reference, which holds because RunModal is called in the same round.
    for (const Ending& ending : kEndings) {
        SCOPED_TRACE(ending.what);
        MainDialog window(nullptr);
        script.Do("end", [&] { ending.end(window); });
        EXPECT_EQ(script.RunModal(window), wxID_CANCEL);
    }
    const struct {
        const char* what;
        std::function<void(MainDialog&)> change;
    } changedBack[] = {
        {"a field",
         [](MainDialog& d) {
             // Both calls happen in one step, so the field is back at its default before the next
             // step presses Escape.
             d.serverText->SetValue("mail.example.org");
             d.serverText->SetValue("localhost");
         }},
        {"a list",
         [](MainDialog& d) {
             AddEntry(d.recipientFileList, "/daten/kunden.vrx");
             // The remove button works on the selected entry, so the new entry is selected before
             // the click.
             d.recipientFileList->SetSelection(0);
             guitest::Click(d.FindWindow(MainDialog::ID_REMOVE_RECIPIENT_FILE));
         }},
    };
    for (const auto& form : changedBack) {
        SCOPED_TRACE(form.what);
        MainDialog window(nullptr);
        script.Do("change and change back", [&] { form.change(window); })
            .WaitFor("as it started", [&] { return window.recipientFileList->GetCount() == 0; })
            .Do("Escape", [&] { guitest::Key(window.serverText, WXK_ESCAPE); });
        EXPECT_EQ(script.RunModal(window), wxID_CANCEL);
    }
    // Checked over all rounds together: neither the endings nor the forms changed back may have
    // opened a box of any kind.
    EXPECT_TRUE(hook.messages.empty());
}

// With anything typed, each way of ending asks; "Zurück" keeps the window
// with everything in it, "Beenden" ends it. Enter in the message text is a
// line break, which is typed work too.
TEST_F(MainDialogTest, AChangedWindowAsksBeforeItEnds) {
    for (const Ending& ending : kEndings) {
        SCOPED_TRACE(ending.what);
        // The hook lives across the rounds while the check below compares the whole list of
        // messages, so each round starts with an empty one.
        hook.messages.clear();
        // The first question is answered No, which stands for "Zurück", and the second Yes, which
        // stands for "Beenden".
        hook.answers = {wxID_NO, wxID_YES};
        MainDialog window(nullptr);
        // Filled in one step and read in a later one, so it lives outside both.
        MailingFields typed;
        script
            .Do("type",
                [&] {
                    window.subjectText->SetValue("Preisliste");
                    window.messageText->SetFocus();
                    guitest::Key(window.messageText, WXK_RETURN);
                    AddEntry(window.attachmentList, "/daten/preise.pdf");
                })
            .WaitFor("a line break", [&] { return window.messageText->GetValue() == "\n"; })
            .Do("end, answer Zurück",
                [&] {
                    // The snapshot is taken just before the first attempt to end. Fields the test
                    // does not type into are compared with it later, so their defaults are not
                    // repeated here.
                    typed = window.GetFields();
                    ending.end(window);
                })
            .WaitFor("asked", [&] { return hook.messages.size() == 1; })
            .Do("nothing lost",
                [&] {
                    // A wrongly ended window would still hold its text, so the modal state is
                    // checked as well as the fields.
                    EXPECT_TRUE(window.IsModal());
                    const MailingFields now = window.GetFields();
                    EXPECT_EQ(now.subject, "Preisliste");
                    EXPECT_EQ(now.text, "\n");
                    EXPECT_EQ(now.server, typed.server);
                    EXPECT_EQ(now.sender, typed.sender);
                    EXPECT_EQ(now.recipients, typed.recipients);
                    EXPECT_EQ(now.attachments, typed.attachments);
                })
            .Do("end again, answer Beenden", [&] { ending.end(window); });
        // The second attempt gives the same wxID_CANCEL as an unchanged window that ends without a
        // question.
        EXPECT_EQ(script.RunModal(window), wxID_CANCEL);
        const guitest::ShownMessage question{kQuitQuestion, "Zepo", kQuestionBox, "Zepo - Zepo"};
        // Exactly two, and alike: one for each attempt, both naming the mailing window as their
        // parent.
        EXPECT_EQ(hook.messages, (std::vector<guitest::ShownMessage>{question, question}));
        EXPECT_TRUE(hook.answers.empty());
    }
}

// Each field and each list counts: a change to any one asks.
TEST_F(MainDialogTest, EveryFieldAndListCountsAsTypedWork) {
    // Each change touches a single control of a new window, so a control left out of the
    // comparison fails its own round. A lone blank in the subject counts, and so does emptying the
    // recipient, which starts with an address in it.
    const struct {
        const char* what;
        std::function<void(MainDialog&)> change;
    } changes[] = {
        {"server", [](MainDialog& d) { d.serverText->SetValue("mail.example.org"); }},
        {"sender", [](MainDialog& d) { d.senderText->SetValue("ich@example.org"); }},
        {"recipient emptied", [](MainDialog& d) { d.recipientText->SetValue(""); }},
        {"subject", [](MainDialog& d) { d.subjectText->SetValue(" "); }},
        {"text", [](MainDialog& d) { d.messageText->SetValue("Hallo"); }},
        {"attachment", [](MainDialog& d) { AddEntry(d.attachmentList, "/daten/a.pdf"); }},
        {"recipient file", [](MainDialog& d) { AddEntry(d.recipientFileList, "/daten/k.vrx"); }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        hook.messages.clear();
        // One answer only: a second question in the same round would find none left and fail the
        // test.
        hook.answers = {wxID_YES};
        MainDialog window(nullptr);
        script.Do("change", [&] { c.change(window); }).Do("Escape", [&] {
            guitest::Key(window.serverText, WXK_ESCAPE);
        });
        EXPECT_EQ(script.RunModal(window), wxID_CANCEL);
        EXPECT_EQ(hook.messages.size(), 1u);
    }
}

// The question as GTK shows it: its buttons say what they do, "Zurück" is
// the default, and Escape, Enter and its close box all go back; its
// "Beenden" ends the program.
TEST_F(MainDialogTest, TheQuestionGoesBackUnlessBeendenIsChosen) {
    using guitest::DialogHook;
    const int yes = GTK_RESPONSE_YES;
    const int no = GTK_RESPONSE_NO;
    // One for each of the four questions asked below; the hook takes one per box and lets that box
    // run in GTK.
    hook.answers = {DialogHook::kShowForReal, DialogHook::kShowForReal, DialogHook::kShowForReal,
                    DialogHook::kShowForReal};
    // Looked up anew at each use, because each question is a new box; null while none is open.
    auto question = [this] { return hook.Innermost<wxMessageDialog>(); };
    // Queues the way to an open question. The steps capture by reference and run only in RunModal,
    // so they may use the test's locals but not the parameter what, which goes into the label at
    // once.
    auto ask = [&](const std::string& what) {
        script
            .Do("Escape in the window, " + what,
                [&] { guitest::Key(dialog.serverText, WXK_ESCAPE); })
            .WaitFor("the question shows",
                     [&] { return question() && guitest::GtkDialogShown(question()); });
    };
    // Once the box has left the hook's stack, the main window is innermost again; only then is its
    // text looked at.
    auto back = [&] {
        script.WaitFor("back in the window", [&] { return hook.Innermost() == &dialog; })
            .Do("with its text", [&] { EXPECT_EQ(dialog.subjectText->GetValue(), "Preisliste"); });
    };
    script.Do("type", [&] { dialog.subjectText->SetValue("Preisliste"); });
    ask("then Escape in the question");
    // The labels and the default button are read from the GTK dialog itself, so this step checks
    // what the user gets to see and not what was asked of wxWidgets.
    script.Do("look at it, press Escape", [&] {
        EXPECT_EQ(guitest::GtkButtonLabel(question(), yes), "Beenden");
        EXPECT_EQ(guitest::GtkButtonLabel(question(), no), wxString::FromUTF8("Zurück"));
        EXPECT_EQ(guitest::GtkDefaultResponse(question()), no);
        guitest::KeyInGtkDialog(question(), WXK_ESCAPE);
    });
    back();
    ask("then Enter");
    script.Do("Enter", [&] { guitest::KeyInGtkDialog(question(), WXK_RETURN); });
    back();
    ask("then its close box");
    script.Do("close it", [&] { guitest::CloseGtkDialog(question()); });
    back();
    ask("then Beenden");
    // The only one of the four answers that ends the window; RunModal would otherwise run on
    // without steps.
    script.Do("click Beenden", [&] { guitest::ClickGtkButton(question(), yes); });
    EXPECT_EQ(script.RunModal(dialog), wxID_CANCEL);
    // A box shown for real is recorded like one answered by the hook, so all four count.
    EXPECT_EQ(hook.messages.size(), 4u);
    EXPECT_TRUE(hook.answers.empty());
}

// The same file is added twice on purpose: duplicates are kept, in the order chosen.
TEST_F(MainDialogTest, AddsChosenFilesWithNameAndFullPath) {
    ScratchDir dir;
    const wxString report = dir.File("Bericht.pdf", "%PDF").GetFullPath();
    const wxString bare = dir.File("LIESMICH", "lies").GetFullPath();
    const wxString list = dir.File("kunden.vrx", "vrx").GetFullPath();

    AddThroughChooser(Button(MainDialog::ID_ADD_ATTACHMENT), report);
    AddThroughChooser(Button(MainDialog::ID_ADD_ATTACHMENT), report);
    AddThroughChooser(Button(MainDialog::ID_ADD_ATTACHMENT), bare);
    AddThroughChooser(Button(MainDialog::ID_ADD_RECIPIENT_FILE), list);
    // EndModal leaves the loop directly, so no question comes although the lists have changed; the
    // check for no messages at the end relies on that.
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

    // The fields are read after the modal loop has ended; the fixture still holds the window and
    // its controls.
    const MailingFields fields = dialog.GetFields();
    ASSERT_EQ(fields.attachments.size(), 3u);
    // Index 2 is the file without an extension, added third, so the order of the list is also that
    // of the fields.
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
    // A link to a name that was not created, so alt.pdf is in the folder but leads nowhere.
    ASSERT_EQ(symlink(dir.Path("weg.pdf").c_str(), dir.Path("alt.pdf").c_str()), 0);
    auto chooser = [this] { return hook.Innermost<wxFileDialog>(); };
    // Cuts the last slash and what follows it, because the folder GTK reports back is compared
    // with this string and comes without a trailing slash.
    const wxString folder = wxString::FromUTF8(dir.Path("")).BeforeLast('/');
    // shown is the number of files the chooser's filter lets through. It is captured by value
    // below, as it is gone when the steps run; chooser and folder are the test's locals and stay.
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
    // Four for the attachments: a.txt, b.vrx, c.VRX and the link alt.pdf. The recipient files get
    // two, b.vrx and c.VRX.
    choose(MainDialog::ID_ADD_ATTACHMENT, 4);
    choose(MainDialog::ID_ADD_RECIPIENT_FILE, 2);
    script.Do("close", [&] { dialog.EndModal(wxID_OK); });
    script.RunModal(dialog);

    // The order in which GTK hands over a multiple selection is not part of the test. Sorting goes
    // by bytes: "a.txt" comes before "alt.pdf" since the dot is smaller than the l.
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
    // A folder that carries the extension of a recipient file, so a check of the name alone would
    // let it in.
    ASSERT_TRUE(wxFileName::Mkdir(path("ordner.vrx")));
    // Calls the list's drop target as wxWidgets does at the end of a drag, with a position inside
    // the list, so no drag has to be simulated.
    auto drop = [](wxListBox* list, std::vector<wxString> paths) {
        auto* target = dynamic_cast<wxFileDropTarget*>(list->GetDropTarget());
        // In this lambda the ASSERT leaves only the lambda; the script notices the failure when
        // the step is over and stops there.
        ASSERT_TRUE(target);
        wxArrayString files;
        for (const wxString& p : paths)
            files.Add(p);
        // The drop counts as accepted even if some or all of its files are left out.
        EXPECT_TRUE(target->OnDropFiles(10, 10, files));
    };
    // Dropped on the window as it is shown, which the messages then belong to.
    script.Do("drop", [&] {
        // An attachment may be any file, a .vrx file included, so this first drop gives no
        // message.
        drop(dialog.attachmentList, {path("Bericht.pdf"), path("kunden.vrx")});
        // Two of the four are taken, kunden.vrx and ALT.VRX, in the order dropped; the others go
        // into one message together.
        drop(dialog.recipientFileList,
             {path("kunden.vrx"), path("notiz.txt"), path("ALT.VRX"), path("ordner.vrx")});
        drop(dialog.attachmentList, {path("ordner.vrx"), path("LIESMICH")});
        // The hook answers the message boxes at once, so the drops are complete and the step can
        // end the window itself.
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
    // Two messages for three drops. The folder is named in both, each time with the reason that
    // fits the list it was dropped on.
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
    // Only a name here, with no file made for it, unlike the next line.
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
    // One entry is there before the chooser is cancelled, so a cancel that cleared the list would
    // be noticed as well as one that added something.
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

// The sides of the icons GTK holds for a shown window, smallest first.
std::vector<int> IconSizes(wxWindow* window) {
    std::vector<int> sizes;
    // A window without a GTK handle gives an empty list, which then fails the comparison with the
    // sizes built in.
    if (!GTK_IS_WINDOW(window->GetHandle()))
        return sizes;
    GList* icons = gtk_window_get_icon_list(GTK_WINDOW(window->GetHandle()));
    for (GList* icon = icons; icon; icon = icon->next) {
        auto* pixbuf = static_cast<GdkPixbuf*>(icon->data);
        const int side = gdk_pixbuf_get_width(pixbuf);
        // An icon that is not square gives -1, which matches no real size.
        sizes.push_back(side == gdk_pixbuf_get_height(pixbuf) ? side : -1);
    }
    // Only the list is freed; its pixbufs still belong to the window.
    g_list_free(icons);
    std::sort(sizes.begin(), sizes.end());
    return sizes;
}

// Both windows carry every size of the program's icon that is built in.
TEST_F(MainDialogTest, BothWindowsCarryEveryIconSizeBuiltIn) {
    std::vector<int> builtIn;
    for (const ProgramIconPng& png : ProgramIconPngs()) {
        // A PNG's width and height: big-endian, in its IHDR chunk at 16.
        ASSERT_GE(png.size, 24u);
        auto side = [&](std::size_t at) {
            // The first byte is the highest: 0, 0, 1, 0 gives 1 << 8, which is 256.
            return png.data[at] << 24 | png.data[at + 1] << 16 | png.data[at + 2] << 8 |
                   png.data[at + 3];
        };
        ASSERT_EQ(side(16), side(20));
        builtIn.push_back(side(16));
    }
    std::sort(builtIn.begin(), builtIn.end());
    ASSERT_GE(builtIn.size(), 2u);
    // The smallest and the largest size are pinned, so the comparison below cannot pass on a
    // poorer set that both windows happen to share.
    EXPECT_EQ(builtIn.front(), 16);
    EXPECT_EQ(builtIn.back(), 256);

    MailingFields fields;  // no sender: the send stops before anything
    std::vector<int> mainIcons;
    std::vector<int> sendIcons;
    // The icons are read while the window is shown, when GTK has its window.
    script.Do("look at the main window", [&] { mainIcons = IconSizes(&dialog); })
        .Do("open a send window", [&] {
            SendDialog send(&dialog, fields);
            // A script of its own is needed: RunModal on the outer one would reset and clear the
            // steps it is just running. The outer script arms no tick until this step returns, so
            // the two do not mix.
            Script inner(hook);
            inner.Do("look at it", [&] { sendIcons = IconSizes(&send); }).Do("close it", [&] {
                send.EndModal(wxID_CANCEL);
            });
            inner.RunModal(send);
        });
    script.Do("close", [&] { dialog.EndModal(wxID_OK); });
    script.RunModal(dialog);
    // Both sides are sorted, so the order in which GTK keeps the icons does not matter.
    EXPECT_EQ(mainIcons, builtIn);
    EXPECT_EQ(sendIcons, builtIn);
}

TEST_F(MainDialogTest, RemovesOnlyTheSelectedEntryOfItsOwnList) {
    auto add = [](wxListBox* list, const char* path) {
        auto* file = new wxFileName(path);
        list->Append(file->GetFullName(), file);
    };
    // Three entries with the middle one to be removed, so taking the first or the last by mistake
    // would show.
    add(dialog.attachmentList, "/daten/a.txt");
    add(dialog.attachmentList, "/daten/b.txt");
    add(dialog.attachmentList, "/daten/c.txt");
    add(dialog.recipientFileList, "/daten/x.vrx");
    add(dialog.recipientFileList, "/daten/y.vrx");

    // Gives a step that clicks the button with this id; the id is copied, as the step runs later.
    auto click = [this](int id) { return [this, id] { guitest::Click(Button(id)); }; };
    // The first click comes with nothing selected and must leave the list alone. The wait for two
    // entries makes sure that the removal is over before the button is clicked again; that last
    // click would take another entry if the removal had selected a neighbour.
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
    // The other list keeps both entries: each remove button works on its own list only.
    EXPECT_EQ(Entries(dialog.recipientFileList),
              (std::vector<std::string>{"x.vrx = /daten/x.vrx", "y.vrx = /daten/y.vrx"}));
}

}  // namespace
