// The send window against real SMTP peers on loopback, with real GTK widgets:
// counts, status, message boxes and "Bericht" for accepted, refused and failed
// sends, "Beenden" in the middle of a send, and whole sends from the main
// window.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cstdint>
#include <memory>

#include "GuiTest.h"
#include "Loopback.h"
#include "MainDialog.h"
#include "ScratchDir.h"
#include "SendDialog.h"
#include "SmtpPeer.h"
#include "VrxBuilder.h"

using guitest::ShownMessage;

namespace {

// Failed sends are checked against this style too: the window shows them with the information
// icon, not an error icon.
const long kInfoBox = wxOK | wxICON_INFORMATION;

// A Verbix table with the columns Name and eMail.
std::string RecipientList(const std::vector<std::string>& addresses) {
    Rows rows;
    for (const std::string& address : addresses)
        rows.push_back({"Kunde", address});
    return TableFile({"Name", "eMail"}, rows);
}

// The text shown to the right of a label of the send window.
wxString ValueAfter(wxWindow* window, const wxString& label) {
    // Finds the value by position: it must be the direct child that comes right after its label,
    // so a control put between the two would be returned instead.
    const wxWindowList& children = window->GetChildren();
    for (auto it = children.begin(); it != children.end(); ++it) {
        if (dynamic_cast<wxStaticText*>(*it) && (*it)->GetLabel() == label &&
            ++it != children.end())
            return (*it)->GetLabel();
    }
    // A missing "Status:" label reads as "not sending", so SendAndClose goes on at once and the
    // comparison after it fails with this text.
    return "(no label " + label + ")";
}

// Takes the first text control among the direct children, so the report has to come before any
// other one.
wxString ReportOf(wxWindow* window) {
    for (wxWindow* child : window->GetChildren())
        if (auto* text = dynamic_cast<wxTextCtrl*>(child))
            return text->GetValue();
    return "(no report)";
}

const wxString kSending = wxString::FromUTF8("eMail-Adressen werden gesendet...");
// Both the final status and the whole text of the box after a finished send. kFailed is only the
// first line of its box; the cause follows.
const wxString kDone = wxString::FromUTF8("eMail-Versand beendet.");
const wxString kFailed = wxString::FromUTF8("eMail-Versand fehlgeschlagen.");
const wxString kValid = wxString::FromUTF8("Anzahl gültiger eMail Adressen:");
const wxString kSent = wxString::FromUTF8("Davon erfolgreich versendet:");

// Shares one peer process among the tests, while the hook, the script and the scratch directory
// are new for each. Message numbers therefore run on from test to test, and a test takes
// MessageCount() + 1 before it sends to know which stored message is its own.
class SendDialogTest : public testing::Test {
protected:
    static void SetUpTestSuite() { peer = new SmtpPeer; }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }
    // A fatal failure here makes gtest skip the test body, so no test runs against port 0.
    void SetUp() override { ASSERT_TRUE(peer->IsRunning()); }

    // The peers' addresses, as the server field takes them.
    static wxString SmtpServer() { return wxString::FromUTF8(peer->Server()); }
    static wxString SilentServer() { return wxString::FromUTF8(peer->SilentServer()); }

    MailingFields Fields(const wxString& server) const {
        MailingFields fields;
        fields.server = server;
        fields.sender = "absender@example.org";
        fields.recipient = "empfaenger@example.org";
        fields.subject = "Angebot";
        fields.text = wxString::FromUTF8("Grüße");
        return fields;
    }

    // Runs the window until its status leaves "sending", then closes it
    // with "Beenden" as a user would.
    void SendAndClose(SendDialog& dialog) {
        // The steps are queued first because RunModal does not return until the window is closed;
        // they run while it is open.
        script.WaitFor("the send ends", [&] { return ValueAfter(&dialog, "Status:") != kSending; })
            .Do("Beenden", [&] { guitest::Click(dialog.FindWindow(wxID_CANCEL)); });
        EXPECT_EQ(script.RunModal(dialog), wxID_CANCEL);
    }

    static SmtpPeer* peer;
    guitest::DialogHook hook;
    guitest::Script script{hook};
    ScratchDir dir;
};

SmtpPeer* SendDialogTest::peer = nullptr;

TEST_F(SendDialogTest, DeliversToTheTypedRecipientWithTrailingBlanksTrimmed) {
    MailingFields fields = Fields(SmtpServer() + " \t");
    fields.sender = "absender@example.org  ";
    fields.recipient = "empfaenger@example.org \n";
    fields.subject = "  Angebot  ";
    fields.text = wxString::FromUTF8("  Grüße\n  aus Köln \n\n");
    const int message = peer->MessageCount() + 1;

    SendDialog dialog(nullptr, fields);
    EXPECT_EQ(dialog.GetTitle(), "Zepo eMail Versand");
    EXPECT_EQ(dialog.GetDefaultItem(), dialog.FindWindow(wxID_CANCEL));
    EXPECT_EQ(ValueAfter(&dialog, "Status:"), kSending);
    // Only addresses read from list files count as valid ones. The typed recipient leaves this at
    // 0 to the end, while the sent count reaches 1.
    EXPECT_EQ(ValueAfter(&dialog, kValid), "0");
    EXPECT_EQ(ValueAfter(&dialog, kSent), "0");
    SendAndClose(dialog);

    EXPECT_EQ(ValueAfter(&dialog, "Status:"), kDone);
    EXPECT_EQ(ValueAfter(&dialog, kValid), "0");
    EXPECT_EQ(ValueAfter(&dialog, kSent), "1");
    EXPECT_EQ(hook.messages, (std::vector<ShownMessage>{{kDone, "Zepo", kInfoBox}}));
    EXPECT_EQ(ReportOf(&dialog),
              wxString::FromUTF8("Der Server hat die Nachricht für 1 Empfänger angenommen.\n"));
    // With the plain subject "Angebot" the next test finds two blanks after SUBJECT. The four here
    // are those two and the two typed in front; the two typed behind are trimmed.
    EXPECT_EQ(peer->Envelope(message),
              (std::vector<std::string>{"FROM absender@example.org", "TO empfaenger@example.org",
                                        "SUBJECT    Angebot"}));
    // Only the end of the whole text is trimmed, a blank and two newlines here; the two blanks
    // that open each line are kept.
    EXPECT_EQ(peer->Text(message), "  Grüße\n  aus Köln");
}

TEST_F(SendDialogTest, CountsListAddressesAndReportsEachRefusal) {
    MailingFields fields = Fields(SmtpServer());
    fields.recipientFiles = {
        dir.File("a.vrx", RecipientList({"a1@example.org", "kein-at", "nein-a2@example.org",
                                         "a3@example.org"})),
        dir.File("b.vrx", RecipientList({"b1@example.org", "b2@example.org", "b3 @example.org",
                                         "nein-b4@example.org", "b5@example.org"})),
    };
    const int message = peer->MessageCount() + 1;

    SendDialog dialog(nullptr, fields);
    // Malformed addresses are left out without a message box, and the report does not mention them
    // either.
    EXPECT_TRUE(hook.messages.empty());
    // The two files hold 4 + 5 = 9 rows. "kein-at" has no @ and "b3 @example.org" contains a
    // blank, so 7 remain.
    EXPECT_EQ(ValueAfter(&dialog, kValid), "7");
    SendAndClose(dialog);

    EXPECT_EQ(ValueAfter(&dialog, "Status:"), kDone);
    // Of the 7, the peer refuses the two that start with "nein"; the 5 others and the typed
    // recipient make 6.
    EXPECT_EQ(ValueAfter(&dialog, kSent), "6");
    EXPECT_EQ(ReportOf(&dialog),
              wxString::FromUTF8(
                  "Abgelehnt: <nein-a2@example.org> 550 5.1.1 <nein-a2@example.org>: Recipient "
                  "address rejected\n"
                  "Abgelehnt: <nein-b4@example.org> 550 5.1.1 <nein-b4@example.org>: Recipient "
                  "address rejected\n"
                  "Der Server hat die Nachricht für 6 Empfänger angenommen.\n"));
    EXPECT_EQ(peer->Envelope(message),
              (std::vector<std::string>{"FROM absender@example.org", "TO a1@example.org",
                                        "TO a3@example.org", "TO b1@example.org",
                                        "TO b2@example.org", "TO b5@example.org",
                                        "TO empfaenger@example.org", "SUBJECT  Angebot"}));
}

// Problems with input files are message boxes while the window is prepared
// and lines of the report; the send goes on without those files.
TEST_F(SendDialogTest, ShowsSkippedFilesBeforeTheWindowAndSendsOn) {
    MailingFields fields = Fields(SmtpServer());
    const wxString missingList = dir.Name("fehlt.vrx").GetFullPath();
    const wxString missingAttachment = dir.Name("fehlt.pdf").GetFullPath();
    const wxFileName good = dir.File("gut.vrx", RecipientList({"gut@example.org"}));
    fields.attachments = {missingAttachment};
    fields.recipientFiles = {missingList, good, good};

    SendDialog dialog(nullptr, fields);
    // Both boxes appear while the constructor runs, list files before attachments. The check is
    // fatal because the lines below index both entries.
    ASSERT_EQ(hook.messages.size(), 2u);
    for (const ShownMessage& box : hook.messages) {
        EXPECT_EQ(box.caption, "Zepo");
        EXPECT_EQ(box.style, kInfoBox);
    }
    EXPECT_TRUE(hook.messages[0].text.Contains(missingList)) << hook.messages[0].text;
    EXPECT_TRUE(hook.messages[1].text.Contains(missingAttachment)) << hook.messages[1].text;
    EXPECT_EQ(ValueAfter(&dialog, kValid), "2");
    SendAndClose(dialog);

    // The list read twice: its address is sent once, and the report says so.
    EXPECT_EQ(ValueAfter(&dialog, kSent), "2");
    // The report repeats the box texts word for word, in the order they were shown. Boxes from the
    // send itself come after these two in hook.messages.
    EXPECT_TRUE(
        ReportOf(&dialog).StartsWith(hook.messages[0].text + "\n" + hook.messages[1].text + "\n"))
        << ReportOf(&dialog);
    EXPECT_TRUE(ReportOf(&dialog).Contains(
        L"1 doppelte Adressen ausgelassen: jede Adresse bekommt die Nachricht nur einmal.\n"))
        << ReportOf(&dialog);
}

TEST_F(SendDialogTest, ShowsAFailedSendWithItsCause) {
    RefusingPort refusing;
    const wxString refused = wxString::FromUTF8(refusing.Server());
    struct Case {
        const char* what;
        wxString server;
        wxString recipient;
        wxString cause;  // how the shown cause begins
    };
    // In the second case two blanks stand after "Server": one belongs to the sentence, one is the
    // blank typed before the name. BeforeLast(':') drops the port, as the expected cause names the
    // host alone.
    const Case cases[] = {
        {"connection refused", refused, "empfaenger@example.org",
         L"Keine Verbindung zum Server " + refused + L" m\u00F6glich"},
        // The name with its leading blank cannot be resolved.
        {"leading blank in the server name", " " + SmtpServer(), "empfaenger@example.org",
         L"Der Server  " + SmtpServer().BeforeLast(':') + L" ist nicht erreichbar"},
        {"empty server name", "", "empfaenger@example.org", L"Kein SMTP-Server angegeben"},
        {"every recipient refused", SmtpServer(), "nein@example.org",
         L"Der Server hat keinen Empf\u00E4nger angenommen"},
        // Stopped before any connection: the refusing port would say otherwise.
        {"a recipient that is no mailbox", refused, "Eva <eva@example.org>",
         L"Der Empf\u00E4nger \u201EEva <eva@example.org>\u201C unter \u201EAn:\u201C ist keine "
         L"eMail-Adresse"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hook.messages.clear();
        MailingFields fields = Fields(c.server);
        fields.recipient = c.recipient;
        SendDialog dialog(nullptr, fields);
        SendAndClose(dialog);

        EXPECT_EQ(ValueAfter(&dialog, "Status:"), kFailed);
        EXPECT_EQ(ValueAfter(&dialog, kSent), "0");
        ASSERT_EQ(hook.messages.size(), 1u);
        const ShownMessage& box = hook.messages[0];
        EXPECT_EQ(box.caption, "Zepo");
        EXPECT_EQ(box.style, kInfoBox);
        ASSERT_TRUE(box.text.StartsWith(kFailed + "\n")) << box.text;
        const wxString cause = box.text.Mid(kFailed.length() + 1);
        EXPECT_TRUE(cause.StartsWith(c.cause)) << cause;
        EXPECT_TRUE(ReportOf(&dialog).Contains("Fehler: " + cause + "\n")) << ReportOf(&dialog);
        // Once a session has started, the report says who has the message.
        const bool started = !c.recipient.Contains("<");
        // Compared with started in both directions: the summary must end the report when a session
        // was tried, and must be missing when the recipient was rejected beforehand. The refused
        // connection and the unusable server names count as started.
        EXPECT_EQ(
            ReportOf(&dialog).EndsWith(L"Die Nachricht haben 0 von 1 Empf\u00E4ngern erhalten.\n"),
            started)
            << ReportOf(&dialog);
    }
}

TEST_F(SendDialogTest, BeendenInTheMiddleOfASendClosesTheConnectionAtOnce) {
    {
        // The inner block decides when the dialog is destroyed: the connection is still open after
        // RunModal has returned, and is expected to close when the block ends.
        SendDialog dialog(nullptr, Fields(SilentServer()));
        // Saw also finds events from earlier in the peer's life, so this wait means something only
        // because no other test here connects to SilentServer().
        script.WaitFor("connected", [&] { return peer->Saw("SILENT OPEN"); }).Do("Beenden", [&] {
            guitest::Click(dialog.FindWindow(wxID_CANCEL));
        });
        EXPECT_EQ(script.RunModal(dialog), wxID_CANCEL);
        EXPECT_EQ(ValueAfter(&dialog, "Status:"), kSending);
        EXPECT_FALSE(peer->Saw("SILENT CLOSED"));
    }
    EXPECT_TRUE(peer->WaitFor("SILENT CLOSED"));
    EXPECT_TRUE(hook.messages.empty());
}

// A whole send from the main window, twice: the form keeps its content.
TEST_F(SendDialogTest, SendsFromTheMainWindowAndKeepsItsInput) {
    // Sender and recipient are not set here, though the envelope below expects both, so MainDialog
    // itself must start with those two addresses.
    MainDialog main(nullptr);
    main.serverText->SetValue(SmtpServer());
    main.subjectText->SetValue("Preisliste  ");
    main.messageText->SetValue("Anbei.\n");
    auto add = [](wxListBox* list, const wxString& path) {
        auto* file = new wxFileName(path);
        list->Append(file->GetFullName(), file);
    };
    add(main.attachmentList, dir.File("preise.pdf", std::string(5000, 'p')).GetFullPath());
    add(main.attachmentList, dir.File("LIESMICH", "lies").GetFullPath());
    add(main.recipientFileList,
        dir.File("kunden.vrx", RecipientList({"k@example.org"})).GetFullPath());
    const MailingFields before = main.GetFields();
    const int first = peer->MessageCount() + 1;

    // The loop only queues steps; both sends run inside the one RunModal below. The send window
    // does not exist yet, so the steps look it up through the hook when they run. The last wait
    // keeps the second click from coming before the first send window is gone.
    for (int send = 0; send < 2; ++send) {
        script
            .Do("eMail verschicken", [&] { guitest::Click(main.FindWindow(MainDialog::ID_SEND)); })
            .WaitFor("the send window is shown",
                     [&] { return hook.Innermost<SendDialog>() != nullptr; })
            .WaitFor(
                "the send ends",
                [&] { return ValueAfter(hook.Innermost<SendDialog>(), "Status:") != kSending; })
            .Do("Beenden", [&] { guitest::Click(hook.Innermost()->FindWindow(wxID_CANCEL)); })
            .WaitFor("the send window is closed", [&] { return hook.Innermost() == &main; });
    }
    script.Do("close", [&] { main.EndModal(wxID_CANCEL); });
    script.RunModal(main);

    EXPECT_EQ(hook.messages,
              (std::vector<ShownMessage>{{kDone, "Zepo", kInfoBox}, {kDone, "Zepo", kInfoBox}}));
    for (int n : {first, first + 1}) {
        // The sizes are byte counts: 5000 times 'p' and the 4 of "lies". The two blanks typed
        // after "Preisliste" are not in the message.
        EXPECT_EQ(peer->Envelope(n), (std::vector<std::string>{
                                         "FROM absender@example.org", "TO k@example.org",
                                         "TO empfaenger@example.org", "SUBJECT  Preisliste",
                                         "ATTACHMENT preise.pdf 5000", "ATTACHMENT LIESMICH 4"}));
        EXPECT_EQ(peer->Text(n), "Anbei.");
    }
    const MailingFields after = main.GetFields();
    EXPECT_EQ(after.server, before.server);
    // Trimming applies to the message alone: the form still holds the trailing blanks and the
    // newline it was given.
    EXPECT_EQ(after.subject, "Preisliste  ");
    EXPECT_EQ(after.text, "Anbei.\n");
    EXPECT_EQ(after.attachments, before.attachments);
    EXPECT_EQ(after.recipientFiles, before.recipientFiles);
    EXPECT_EQ(main.attachmentList->GetString(1), "LIESMICH");
}

}  // namespace
