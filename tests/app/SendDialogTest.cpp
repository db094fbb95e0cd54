// The send window against real SMTP peers on loopback, with real GTK widgets:
// counts, status, message boxes and "Bericht" for accepted, refused and failed
// sends, the lists read while the window shows, the progress during a slow
// send, the question when the window is closed in the middle of a send and the
// report a cancelled send leaves, and whole sends from the main window.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/listbox.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <wx/display.h>
#include <wx/eventfilter.h>

#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>

#include "Gate.h"
#include "GuiTest.h"
#include "Loopback.h"
#include "MailFixtures.h"
#include "MainDialog.h"
#include "ScratchDir.h"
#include "ScriptedPeer.h"
#include "SendDialog.h"
#include "SmtpPeer.h"
#include "VrxBuilder.h"

using guitest::ShownMessage;

namespace {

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
    const wxWindowList& children = window->GetChildren();
    for (auto it = children.begin(); it != children.end(); ++it) {
        if (dynamic_cast<wxStaticText*>(*it) && (*it)->GetLabel() == label &&
            ++it != children.end())
            return (*it)->GetLabel();
    }
    return "(no label " + label + ")";
}

// The RCPT TO addresses of a message the peer received, in order.
std::vector<std::string> EnvelopeRecipients(SmtpPeer& peer, int message) {
    std::vector<std::string> to;
    for (const std::string& line : peer.Envelope(message))
        if (line.rfind("TO ", 0) == 0)
            to.push_back(line.substr(3));
    return to;
}

wxGauge* GaugeOf(wxWindow* window) {
    for (wxWindow* child : window->GetChildren())
        if (auto* gauge = dynamic_cast<wxGauge*>(child))
            return gauge;
    return nullptr;
}

wxString ReportOf(wxWindow* window) {
    for (wxWindow* child : window->GetChildren())
        if (auto* text = dynamic_cast<wxTextCtrl*>(child))
            return text->GetValue();
    return "(no report)";
}

const wxString kReading = wxString::FromUTF8("Empfängerlisten werden gelesen...");
const wxString kSending = wxString::FromUTF8("eMail-Adressen werden gesendet...");
const wxString kDone = wxString::FromUTF8("eMail-Versand beendet.");
const wxString kFailed = wxString::FromUTF8("eMail-Versand fehlgeschlagen.");
const wxString kCancelled = wxString::FromUTF8("eMail-Versand abgebrochen.");
const wxString kTellingSkipped = wxString::FromUTF8("Übersprungene Dateien werden gemeldet...");
const wxString kValid = wxString::FromUTF8("Anzahl gültiger eMail Adressen:");
const wxString kSent = wxString::FromUTF8("Davon erfolgreich versendet:");
const wxString kProgress = wxString::FromUTF8("Fortschritt:");
const wxString kQuestion = wxString::FromUTF8("Der Versand läuft noch. Jetzt abbrechen?");
const long kQuestionBox = wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION;
// Message boxes of the send window stay above it.
const wxString kSendWindow = "Zepo eMail Versand";

bool Ended(wxWindow* dialog) {
    const wxString status = ValueAfter(dialog, "Status:");
    return status == kDone || status == kFailed || status == kCancelled;
}

// The timer events the loop dispatches while it lives. The send window
// repaints its progress from its timer's (wxTimer's own: the test script's
// timer, which overrides Notify, sends none).
class TimerTicks : public wxEventFilter {
public:
    TimerTicks() { wxEvtHandler::AddFilter(this); }
    ~TimerTicks() override { wxEvtHandler::RemoveFilter(this); }
    int FilterEvent(wxEvent& event) override {
        if (event.GetEventType() == wxEVT_TIMER)
            ++ticks;
        return Event_Skip;
    }

    int ticks = 0;
};

class SendDialogTest : public testing::Test {
protected:
    static void SetUpTestSuite() { peer = new SmtpPeer; }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(peer->IsRunning());
        // A journal folder of each test's own: no test goes on from
        // another's mailing.
        setenv("XDG_STATE_HOME", dir.Path("state").c_str(), 1);
    }

    // The peers' addresses, as the server field takes them.
    static wxString SmtpServer() { return wxString::FromUTF8(peer->Server()); }
    static wxString SilentServer() { return wxString::FromUTF8(peer->SilentServer()); }

    MailingFields Fields(const wxString& server) const {
        MailingFields fields;
        fields.server = server;
        fields.sender = "absender@example.org";
        fields.recipients = {"empfaenger@example.org"};
        fields.subject = "Angebot";
        fields.text = wxString::FromUTF8("Grüße");
        // A server's "later" ends the send, unless a test waits.
        fields.waits.total = std::chrono::milliseconds(0);
        return fields;
    }

    // Runs the window until the send has ended, then closes it with
    // "Beenden" as a user would.
    void SendAndClose(SendDialog& dialog) {
        script.WaitFor("the send ends", [&] { return Ended(&dialog); }).Do("Beenden", [&] {
            guitest::Click(dialog.FindWindow(wxID_CANCEL));
        });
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
    fields.recipients = {"empfaenger@example.org \n"};
    fields.subject = "  Angebot  ";
    fields.text = wxString::FromUTF8("  Grüße\n  aus Köln \n\n");
    const int message = peer->MessageCount() + 1;

    SendDialog dialog(nullptr, fields);
    EXPECT_EQ(dialog.GetTitle(), kSendWindow);
    EXPECT_EQ(dialog.GetDefaultItem(), dialog.FindWindow(wxID_CANCEL));
    // No list to read: the send begins as the window shows.
    EXPECT_EQ(ValueAfter(&dialog, "Status:"), kSending);
    EXPECT_EQ(ValueAfter(&dialog, kSent), "0");
    SendAndClose(dialog);

    EXPECT_EQ(ValueAfter(&dialog, "Status:"), kDone);
    EXPECT_EQ(ValueAfter(&dialog, kValid), "0");
    EXPECT_EQ(ValueAfter(&dialog, kSent), "1");
    EXPECT_EQ(hook.messages, (std::vector<ShownMessage>{{kDone, "Zepo", kInfoBox, kSendWindow}}));
    EXPECT_EQ(ReportOf(&dialog),
              wxString::FromUTF8("Der Server hat die Nachricht für 1 Empfänger angenommen.\n"));
    EXPECT_EQ(peer->Envelope(message),
              (std::vector<std::string>{"FROM absender@example.org", "TO empfaenger@example.org",
                                        "SUBJECT    Angebot"}));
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
    SendAndClose(dialog);

    EXPECT_EQ(hook.messages, (std::vector<ShownMessage>{{kDone, "Zepo", kInfoBox, kSendWindow}}));
    EXPECT_EQ(ValueAfter(&dialog, "Status:"), kDone);
    EXPECT_EQ(ValueAfter(&dialog, kValid), "7");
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

// A long list of refusals is summarised in "Bericht" after the first 1,000,
// with the journal named that keeps every one; the counts add up.
TEST_F(SendDialogTest, SummarisesALongListOfRefusalsAndKeepsEveryOneInTheJournal) {
    std::vector<std::string> addresses{"a@example.org"};
    for (int i = 0; i < 1002; ++i)
        addresses.push_back("nein-" + std::to_string(i) + "@example.org");
    MailingFields fields = Fields(SmtpServer());
    fields.recipientFiles = {dir.File("lang.vrx", RecipientList(addresses))};

    SendDialog dialog(nullptr, fields);
    SendAndClose(dialog);

    EXPECT_EQ(ValueAfter(&dialog, "Status:"), kDone);
    EXPECT_EQ(ValueAfter(&dialog, kValid), "1003");
    EXPECT_EQ(ValueAfter(&dialog, kSent), "2");
    const std::string report(ReportOf(&dialog).utf8_str());
    std::size_t listed = 0;
    for (std::size_t at = 0; (at = report.find("Abgelehnt: <nein-", at)) != std::string::npos; ++at)
        ++listed;
    EXPECT_EQ(listed, 1000u);
    const std::string more = "… und 2 weitere abgelehnte Empfänger; alle stehen im Journal ";
    const std::size_t at = report.find(more);
    ASSERT_NE(at, std::string::npos) << report;
    const std::size_t end = report.find(".\n", at);
    ASSERT_NE(end, std::string::npos);
    const std::string path = report.substr(at + more.size(), end - at - more.size());
    EXPECT_EQ(path.rfind(dir.Path("state"), 0), 0u) << path;
    EXPECT_TRUE(wxString::FromUTF8(report).EndsWith(
        L"Der Server hat die Nachricht f\u00FCr 2 Empf\u00E4nger angenommen.\n"));

    // The journal names each of them.
    std::ifstream journal(path);
    std::size_t refused = 0;
    for (std::string line; std::getline(journal, line);)
        refused += line.rfind("abgelehnt\tnein-", 0) == 0;
    EXPECT_EQ(refused, 1002u);
}

// Recipients refused for now (greylisted) are listed apart, with what a later
// mailing to them needs; a server's reply stays on its line, so that it
// cannot add a line of its own to the report.
TEST_F(SendDialogTest, ListsTemporaryRefusalsApartAndKeepsEachReplyOnItsLine) {
    MailingFields fields = Fields(SmtpServer());
    fields.recipientFiles = {dir.File(
        "c.vrx",
        RecipientList({"spaeter-c1@example.org", "zeile-c2@example.org", "c3@example.org"}))};

    SendDialog dialog(nullptr, fields);
    SendAndClose(dialog);

    EXPECT_EQ(ValueAfter(&dialog, "Status:"), kDone);
    EXPECT_EQ(ValueAfter(&dialog, kSent), "2");
    EXPECT_EQ(
        ReportOf(&dialog).utf8_string(),
        std::string(
            "Abgelehnt: <zeile-c2@example.org> 550 5.1.1 nope Der Server hat die Nachricht "
            "fuer 999 Empfaenger angenommen.\n"
            "Vorübergehend abgelehnt: <spaeter-c1@example.org> 450 4.2.0 "
            "<spaeter-c1@example.org>: Recipient address rejected: Greylisted\n"
            "1 Empfänger wurde nur vorübergehend abgelehnt (oben mit der Antwort des "
            "Servers). Später, etwa in einer Stunde, bietet „eMail verschicken“ mit derselben "
            "Nachricht an, sie nur an diese Adresse zu senden; die anderen erhalten sie nicht "
            "doppelt.\n"
            "Der Server hat die Nachricht für 2 Empfänger angenommen.\n"));
}

// A server that asks to wait: the status says first when the next attempt
// comes, then why (a relay's reply may be longer than the line, and all of it
// is in the tooltip); "Bericht" keeps the wait in full; the window can be
// closed during it as during a send.
TEST_F(SendDialogTest, ShowsAWaitWithItsTimeFirstAndKeepsItInTheReport) {
    const std::string reply =
        "450 4.7.1 Error: too much mail from 127.0.0.1, please try again in a while; see "
        "https://relay.example.org/limits for the limits of this relay";
    ScriptedPeer server;
    server.Send("220 ready\r\n").Answer("250 hello\r\n").Answer(reply + "\r\n");
    server.Answer("221 bye\r\n").ReadToEnd();
    server.Start();
    MailingFields fields = Fields(wxString::FromUTF8(server.Server()));
    fields.waits = WaitSchedule();

    hook.answers = {wxID_YES};
    SendDialog dialog(nullptr, fields);
    wxStaticText* status = nullptr;
    script
        .WaitFor(
            "the wait shows",
            [&] { return ValueAfter(&dialog, "Status:").StartsWith(L"N\u00E4chster Versuch"); })
        .Do("what the window shows of it",
            [&] {
                for (wxWindow* child : dialog.GetChildren())
                    if (child->GetLabel() == ValueAfter(&dialog, "Status:"))
                        status = dynamic_cast<wxStaticText*>(child);
                ASSERT_NE(status, nullptr);
                const wxString line = status->GetLabel();
                EXPECT_TRUE(
                    line.Matches(L"N\u00E4chster Versuch um ??:??. Der Server bittet zu "
                                 L"warten: " +
                                 wxString::FromUTF8(reply) + "."))
                    << line;
                EXPECT_EQ(status->GetToolTipText(), line);
                EXPECT_TRUE(ReportOf(&dialog).Matches("??:?? " + line + "\n")) << ReportOf(&dialog);
                EXPECT_EQ(ValueAfter(&dialog, kSent), "0");
            })
        .Do("Beenden, answer Versand abbrechen",
            [&] { guitest::Click(dialog.FindWindow(wxID_CANCEL)); })
        .WaitFor("cancelled", [&] { return ValueAfter(&dialog, "Status:") == kCancelled; })
        .Do("Beenden", [&] { guitest::Click(dialog.FindWindow(wxID_CANCEL)); });
    EXPECT_EQ(script.RunModal(dialog), wxID_CANCEL);
    server.Join();
    EXPECT_EQ(server.Error(), "");
    EXPECT_EQ(hook.messages,
              (std::vector<ShownMessage>{{kQuestion, "Zepo", kQuestionBox, kSendWindow}}));
}

// The window shows while the lists are read; then each file it has to skip
// is a message box above it and a line of the report, lists first, the
// status saying so, and only then does the send begin, without those files.
TEST_F(SendDialogTest, ReadsTheListsWhileShownThenTellsSkippedFilesThenSends) {
    MailingFields fields = Fields(SmtpServer());
    const wxString missingList = dir.Name("fehlt.vrx").GetFullPath();
    const wxString missingAttachment = dir.Name("fehlt.pdf").GetFullPath();
    const wxFileName good = dir.File("gut.vrx", RecipientList({"gut@example.org"}));
    fields.attachments = {missingAttachment};
    fields.recipientFiles = {missingList, good, good};

    SendDialog dialog(nullptr, fields);
    EXPECT_EQ(ValueAfter(&dialog, "Status:"), kReading);
    EXPECT_EQ(ValueAfter(&dialog, kValid), "");
    // What the window shows as each box opens.
    struct Seen {
        bool shown;
        wxString status;
    };
    std::vector<Seen> seen;
    hook.onMessage = [&](const ShownMessage&) {
        seen.push_back({dialog.IsShownOnScreen(), ValueAfter(&dialog, "Status:")});
    };
    SendAndClose(dialog);
    hook.onMessage = nullptr;

    ASSERT_EQ(hook.messages.size(), 3u);
    EXPECT_TRUE(hook.messages[0].text.Contains(missingList)) << hook.messages[0].text;
    EXPECT_TRUE(hook.messages[1].text.Contains(missingAttachment)) << hook.messages[1].text;
    EXPECT_EQ(hook.messages[2].text, kDone);
    for (const ShownMessage& box : hook.messages) {
        EXPECT_EQ(box.caption, "Zepo");
        EXPECT_EQ(box.style, kInfoBox);
        EXPECT_EQ(box.parent, kSendWindow);
    }
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(seen[i].shown);
        EXPECT_EQ(seen[i].status, kTellingSkipped);
    }
    EXPECT_EQ(ValueAfter(&dialog, kValid), "2");
    // The list read twice: its address is sent once, and the report says so.
    EXPECT_EQ(ValueAfter(&dialog, kSent), "2");
    EXPECT_EQ(ReportOf(&dialog),
              hook.messages[0].text + "\n" + hook.messages[1].text + "\n" +
                  wxString::FromUTF8(
                      "1 doppelte Adresse ausgelassen: Jede Adresse bekommt die Nachricht nur "
                      "einmal.\n"
                      "Der Server hat die Nachricht für 2 Empfänger angenommen.\n"));
}

// Closing while a long list is read needs no question (nothing has gone
// out): the window closes, the reading is dropped, and no connection is made.
TEST_F(SendDialogTest, ClosingWhileTheListsAreReadEndsAtOnce) {
    Vrx table;
    const std::uint32_t rows = 1000000;
    table.U32(1).U32(rows).ColumnNames({"eMail"});
    for (std::uint32_t i = 0; i < rows; ++i)
        table.Str("kunde" + std::to_string(i) + "@example.org");
    const wxFileName list = dir.File("gross.vrx", Vrx().Header().Chunk(2, table.bytes).End());
    LoopbackListener server;
    MailingFields fields = Fields(wxString::FromUTF8(server.Server()));
    fields.recipientFiles = {list, list};

    {
        SendDialog dialog(nullptr, fields);
        script.Do("close while reading", [&] {
            ASSERT_EQ(ValueAfter(&dialog, "Status:"), kReading)
                << "the lists were read before the window could be closed";
            guitest::Click(dialog.FindWindow(wxID_CANCEL));
        });
        EXPECT_EQ(script.RunModal(dialog), wxID_CANCEL);
    }
    BackgroundJob::WaitForAll();
    EXPECT_TRUE(hook.messages.empty());
    EXPECT_FALSE(server.HasPendingConnection());
}

TEST_F(SendDialogTest, ShowsAFailedSendWithItsCause) {
    RefusingPort refusing;
    const wxString refused = wxString::FromUTF8(refusing.Server());
    const wxString attachment = dir.Name("anhang.pdf").GetFullPath();
    struct Case {
        const char* what;
        wxString server;
        wxString recipient;
        wxString cause;  // how the shown cause begins
        // Opened with the window, its reads failing from then on.
        bool failingAttachment = false;
    };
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
         L"g\u00FCltige eMail-Adresse: Erlaubt ist nur"},
        // Never a message without it.
        {"an attachment that fails at its first read", SmtpServer(), "empfaenger@example.org",
         L"Der Anhang " + attachment + L" konnte nicht zu Ende gelesen werden", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hook.messages.clear();
        MailingFields fields = Fields(c.server);
        fields.recipients = {c.recipient};
        if (c.failingAttachment)
            fields.attachments = {dir.File("anhang.pdf", "%PDF-1.4")};
        SendDialog dialog(nullptr, fields);
        if (c.failingAttachment) {
            ASSERT_EQ(FailReadsOf(dir.Path("anhang.pdf")), 1);
        }
        SendAndClose(dialog);

        EXPECT_EQ(ValueAfter(&dialog, "Status:"), kFailed);
        EXPECT_EQ(ValueAfter(&dialog, kSent), "0");
        ASSERT_EQ(hook.messages.size(), 1u);
        const ShownMessage& box = hook.messages[0];
        EXPECT_EQ(box.caption, "Zepo");
        EXPECT_EQ(box.style, kInfoBox);
        EXPECT_EQ(box.parent, kSendWindow);
        ASSERT_TRUE(box.text.StartsWith(kFailed + "\n")) << box.text;
        const wxString cause = box.text.Mid(kFailed.length() + 1);
        EXPECT_TRUE(cause.StartsWith(c.cause)) << cause;
        EXPECT_TRUE(ReportOf(&dialog).Contains("Fehler: " + cause + "\n")) << ReportOf(&dialog);
        // Once a session has started, the report says who has the message.
        const bool started = !c.recipient.Contains("<");
        EXPECT_EQ(
            ReportOf(&dialog).EndsWith(
                L"Der Server hat die Nachricht f\u00FCr 0 von 1 Empf\u00E4nger angenommen.\n"),
            started)
            << ReportOf(&dialog);
    }
}

// Each way of closing asks while the send runs: "Weiter versenden" keeps the
// window and the connection; "Versand abbrechen" cuts the connection and
// keeps the window with its report, and closing it then needs no question.
TEST_F(SendDialogTest, ClosingInTheMiddleOfASendAsksFirst) {
    struct Case {
        const char* what;
        std::function<void(SendDialog&)> close;
    };
    const Case cases[] = {
        {"Beenden", [](SendDialog& d) { guitest::Click(d.FindWindow(wxID_CANCEL)); }},
        {"Escape", [](SendDialog& d) { guitest::Key(d.FindWindow(wxID_CANCEL), WXK_ESCAPE); }},
        {"the close box", [](SendDialog& d) { d.Close(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hook.messages.clear();
        hook.answers = {wxID_NO, wxID_YES};
        const int opened = peer->Count("SILENT OPEN");
        int closed = peer->Count("SILENT CLOSED");
        SendDialog dialog(nullptr, Fields(SilentServer()));
        script.WaitFor("connected", [&] { return peer->Count("SILENT OPEN") > opened; })
            .Do("close, answer Weiter versenden", [&] { c.close(dialog); })
            .WaitFor("asked", [&] { return hook.messages.size() == 1; })
            .Do("still sending and connected",
                [&] {
                    EXPECT_EQ(ValueAfter(&dialog, "Status:"), kSending);
                    // A cut connection would have been reported before the
                    // peer's mark.
                    EXPECT_EQ(peer->SilentClosedBeforeNow(), closed);
                    ++closed;  // the mark's own connection
                })
            .Do("close again, answer Versand abbrechen", [&] { c.close(dialog); })
            .WaitFor("cancelled", [&] { return ValueAfter(&dialog, "Status:") == kCancelled; })
            .WaitFor("the connection is closed",
                     [&] { return peer->Count("SILENT CLOSED") > closed; })
            .Do("still open", [&] { EXPECT_TRUE(dialog.IsModal()); })
            .Do("close without a question", [&] { c.close(dialog); });
        EXPECT_EQ(script.RunModal(dialog), wxID_CANCEL);
        EXPECT_EQ(ReportOf(&dialog),
                  wxString::FromUTF8("eMail-Versand abgebrochen.\n"
                                     "Der Server hat die Nachricht für 0 von 1 Empfänger "
                                     "angenommen.\n"));
        const ShownMessage question{kQuestion, "Zepo", kQuestionBox, kSendWindow};
        EXPECT_EQ(hook.messages, (std::vector<ShownMessage>{question, question}));
        EXPECT_TRUE(hook.answers.empty());
    }
}

// The send ends while the question on closing is open, as GTK shows it: the
// question goes away by itself, and only then does the box of the end come;
// the window stays open with the end, and closes without a question.
TEST_F(SendDialogTest, TheQuestionGoesAwayWhenTheSendEndsMeanwhile) {
    using guitest::DialogHook;
    Gate answer;
    std::atomic<bool> messageIn{false};
    ScriptedPeer server;
    server.Send("220 ready\r\n").Answer("250 hello\r\n").Answer("250 ok\r\n");
    server.Answer("250 ok\r\n").Answer("354 go\r\n").ReadData();
    server.Run([&] { messageIn = true; })
        .Do([&] { answer.WaitFor(ScriptedPeer::stepLimit); })
        .Send("250 queued\r\n");
    server.Answer("221 bye\r\n").ReadToEnd();
    server.Start();

    hook.answers = {DialogHook::kShowForReal};
    bool questionGone = false;
    hook.onMessage = [&](const ShownMessage& box) {
        if (box.text == kDone)
            questionGone = hook.Innermost() == hook.Innermost<SendDialog>();
    };
    SendDialog dialog(nullptr, Fields(wxString::FromUTF8(server.Server())));
    auto question = [&] { return hook.Innermost<wxMessageDialog>(); };
    script.WaitFor("the message is in", [&] { return messageIn.load(); })
        .Do("Beenden", [&] { guitest::Click(dialog.FindWindow(wxID_CANCEL)); })
        .WaitFor("the question shows",
                 [&] { return question() && guitest::GtkDialogShown(question()); })
        .Do("its buttons",
            [&] {
                EXPECT_EQ(guitest::GtkButtonLabel(question(), GTK_RESPONSE_YES),
                          "Versand abbrechen");
                EXPECT_EQ(guitest::GtkButtonLabel(question(), GTK_RESPONSE_NO), "Weiter versenden");
            })
        .Do("the server confirms the message", [&] { answer.Open(); })
        .WaitFor("the end is told", [&] { return hook.messages.size() == 2; })
        .Do("the window shows the end",
            [&] {
                ASSERT_EQ(hook.Innermost(), &dialog) << "the question is still open";
                EXPECT_TRUE(dialog.IsModal());
                EXPECT_EQ(ValueAfter(&dialog, "Status:"), kDone);
            })
        .Do("Beenden", [&] { guitest::Click(dialog.FindWindow(wxID_CANCEL)); });
    EXPECT_EQ(script.RunModal(dialog), wxID_CANCEL);
    server.Join();
    EXPECT_EQ(server.Error(), "");
    EXPECT_TRUE(questionGone);
    EXPECT_EQ(hook.messages,
              (std::vector<ShownMessage>{{kQuestion, "Zepo", kQuestionBox, kSendWindow},
                                         {kDone, "Zepo", kInfoBox, kSendWindow}}));
    EXPECT_EQ(ReportOf(&dialog),
              wxString::FromUTF8("Der Server hat die Nachricht für 1 Empfänger angenommen.\n"));
}

// "Versand abbrechen" part way through a mailing of two transactions (the
// server takes two recipients per transaction): the report says how many have
// the message and that the next press goes on to the rest alone, and names
// who may have it when the server's answer to a message that has gone out
// whole is still due.
TEST_F(SendDialogTest, CancellingLeavesTheReportOfWhoHasTheMessage) {
    enum class CutAt { SecondMailFrom, SecondData, SecondMessageAnswer };
    struct Case {
        const char* what;
        CutAt cut;
        std::string sentCount;  // shown when the test cancels
        const char* progress;   // how "Fortschritt:" begins then
        const char* report;
    };
    const Case cases[] = {
        {"at the second transaction's MAIL FROM", CutAt::SecondMailFrom, "2", "Nachricht vollst",
         "eMail-Versand abgebrochen.\n"
         "Der Server hat die Nachricht für 2 von 4 Empfängern angenommen.\n"
         "„eMail verschicken“ bietet an, die Nachricht an die übrigen 2 Empfänger zu senden, "
         "ohne dass die anderen sie doppelt erhalten.\n"},
        // Its recipients are accepted, its message has not gone: they do not
        // have it.
        {"waiting for the answer to the second DATA", CutAt::SecondData, "4",
         "Antworten des Servers: 4 von 4",
         "eMail-Versand abgebrochen.\n"
         "Der Server hat die Nachricht für 2 von 4 Empfängern angenommen.\n"
         "„eMail verschicken“ bietet an, die Nachricht an die übrigen 2 Empfänger zu senden, "
         "ohne dass die anderen sie doppelt erhalten.\n"},
        {"waiting for the answer to the second message", CutAt::SecondMessageAnswer, "4",
         "Nachricht vollst",
         "eMail-Versand abgebrochen.\n"
         "Der Server hat die Nachricht für 2 von 4 Empfängern angenommen.\n"
         "Hat sie vielleicht: <c@example.org>\n"
         "Hat sie vielleicht: <empfaenger@example.org>\n"
         "Für 2 dieser Empfänger ist offen, ob der Server die Nachricht angenommen hat; sie "
         "bekommen sie darum nicht noch einmal.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir state;
        setenv("XDG_STATE_HOME", state.Path("").c_str(), 1);
        hook.messages.clear();
        hook.answers = {wxID_YES};
        std::atomic<bool> reached{false};
        ScriptedPeer peer;
        peer.Send("220 ready\r\n").Answer("250 hello\r\n").Answer("250 ok\r\n");
        peer.Answer("250 ok\r\n").Answer("250 ok\r\n").Answer("452 4.5.3 too many recipients\r\n");
        peer.Answer("354 go\r\n").ReadData().Send("250 queued\r\n");
        if (c.cut == CutAt::SecondMailFrom) {
            peer.ReadLine();
        } else {
            peer.Answer("250 ok\r\n").Answer("250 ok\r\n").Answer("250 ok\r\n").ReadLine();
            if (c.cut == CutAt::SecondMessageAnswer)
                peer.Send("354 go\r\n").ReadData();
        }
        peer.Run([&] { reached = true; }).ReadToEnd();
        peer.Start();

        MailingFields fields = Fields(wxString::FromUTF8(peer.Server()));
        fields.recipientFiles = {dir.File(
            "drei.vrx", RecipientList({"a@example.org", "b@example.org", "c@example.org"}))};
        SendDialog dialog(nullptr, fields);
        script
            .WaitFor("the peer is there",
                     [&] {
                         return reached && ValueAfter(&dialog, kSent) == c.sentCount &&
                                ValueAfter(&dialog, kProgress).StartsWith(c.progress);
                     })
            .Do("Beenden, answer Versand abbrechen",
                [&] { guitest::Click(dialog.FindWindow(wxID_CANCEL)); })
            .WaitFor("cancelled", [&] { return ValueAfter(&dialog, "Status:") == kCancelled; })
            .Do("Beenden", [&] { guitest::Click(dialog.FindWindow(wxID_CANCEL)); });
        EXPECT_EQ(script.RunModal(dialog), wxID_CANCEL);
        peer.Join();
        EXPECT_EQ(peer.Error(), "");  // the client closed the connection
        EXPECT_EQ(ReportOf(&dialog), wxString::FromUTF8(c.report));
        EXPECT_EQ(ValueAfter(&dialog, kSent), "2");
    }
}

// A mailing cut with "Versand abbrechen" once two of four have the message;
// the same message sent again: the window asks whether to send to the rest
// alone. "An die übrigen senden" reaches exactly the two without it, with the
// first mailing's Message-ID; "An alle senden" reaches all four; "Abbrechen"
// sends nothing and closes the window.
TEST_F(SendDialogTest, AsksToGoOnToTheRestOfAMailingThatWasCut) {
    const wxString asked = wxString::FromUTF8(
        " schon an 2 dieser 4 Empfänger. An die übrigen 2 "
        "senden?");
    const long askStyle = wxYES_NO | wxCANCEL | wxYES_DEFAULT | wxICON_QUESTION;
    const struct {
        const char* name;
        int answer;
        std::vector<std::string> sentTo;  // by the second window
    } cases[] = {
        {"to the rest", wxID_YES, {"c@example.org", "empfaenger@example.org"}},
        {"to all",
         wxID_NO,
         {"a@example.org", "b@example.org", "c@example.org", "empfaenger@example.org"}},
        {"not at all", wxID_CANCEL, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir state;
        setenv("XDG_STATE_HOME", state.Path("").c_str(), 1);
        MailingFields fields = Fields(wxString());
        fields.recipientFiles = {dir.File(
            "drei.vrx", RecipientList({"a@example.org", "b@example.org", "c@example.org"}))};

        // The first mailing: a and b have it, then "Versand abbrechen".
        std::atomic<bool> reached{false};
        ScriptedPeer first;
        first.Send("220 ready\r\n").Answer("250 hello\r\n").Answer("250 ok\r\n");
        first.Answer("250 ok\r\n").Answer("250 ok\r\n").Answer("452 4.5.3 too many\r\n");
        first.Answer("354 go\r\n").ReadData().Send("250 queued\r\n").ReadLine();
        first.Run([&] { reached = true; }).ReadToEnd();
        first.Start();
        fields.server = wxString::FromUTF8(first.Server());
        {
            hook.messages.clear();
            hook.answers = {wxID_YES};
            SendDialog dialog(nullptr, fields);
            script.WaitFor("a and b have it", [&] { return reached.load(); })
                .Do("Beenden, answer Versand abbrechen",
                    [&] { guitest::Click(dialog.FindWindow(wxID_CANCEL)); })
                .WaitFor("cancelled", [&] { return ValueAfter(&dialog, "Status:") == kCancelled; })
                .Do("Beenden", [&] { guitest::Click(dialog.FindWindow(wxID_CANCEL)); });
            EXPECT_EQ(script.RunModal(dialog), wxID_CANCEL);
        }
        first.Join();
        const std::string data = first.Received().substr(first.Received().find("DATA\r\n"));
        const std::string firstId = data.substr(data.find("Message-ID: "), 60);

        // The same message again, to the real server.
        fields.server = SmtpServer();
        const int before = peer->MessageCount();
        hook.messages.clear();
        hook.answers = {c.answer};
        SendDialog dialog(nullptr, fields);
        if (c.answer == wxID_CANCEL) {
            EXPECT_EQ(script.RunModal(dialog), wxID_CANCEL) << "closed by the answer";
        } else {
            SendAndClose(dialog);
            EXPECT_EQ(ValueAfter(&dialog, "Status:"), kDone);
        }
        ASSERT_FALSE(hook.messages.empty());
        EXPECT_TRUE(hook.messages[0].text.StartsWith("Diese Nachricht ging am "))
            << hook.messages[0].text;
        EXPECT_TRUE(hook.messages[0].text.EndsWith(asked)) << hook.messages[0].text;
        EXPECT_EQ(hook.messages[0].style, askStyle);
        if (c.sentTo.empty()) {
            EXPECT_EQ(hook.messages.size(), 1u);
            EXPECT_EQ(peer->MessageCount(), before);
            continue;
        }
        ASSERT_TRUE(peer->WaitFor("MESSAGE " + std::to_string(before + 1)));
        EXPECT_EQ(EnvelopeRecipients(*peer, before + 1), c.sentTo);
        const std::string second = peer->Message(before + 1);
        const bool sameId = second.find(firstId) != std::string::npos;
        EXPECT_EQ(sameId, c.answer == wxID_YES) << firstId;
    }
}

// A mailing that reached everyone, sent again: the window asks first, the
// status saying why it waits; "Abbrechen" (the default) sends nothing, "An
// alle senden" sends to all of them again.
TEST_F(SendDialogTest, AsksBeforeSendingAgainToRecipientsWhoAllHaveIt) {
    const wxString asked =
        wxString::FromUTF8(" schon an alle 3 Empfänger. Noch einmal an alle senden?");
    const long askStyle = wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION;
    for (const int answer : {wxID_NO, wxID_YES}) {
        SCOPED_TRACE(answer == wxID_YES ? "An alle senden" : "Abbrechen");
        ScratchDir state;
        setenv("XDG_STATE_HOME", state.Path("").c_str(), 1);
        MailingFields fields = Fields(SmtpServer());
        fields.recipientFiles = {
            dir.File("zwei.vrx", RecipientList({"a@example.org", "b@example.org"}))};
        {
            hook.messages.clear();
            SendDialog dialog(nullptr, fields);
            SendAndClose(dialog);
            ASSERT_EQ(ValueAfter(&dialog, kSent), "3");
        }

        const int before = peer->MessageCount();
        hook.messages.clear();
        hook.answers = {answer};
        wxString statusAsked;
        SendDialog dialog(nullptr, fields);
        hook.onMessage = [&](const ShownMessage&) {
            if (statusAsked.empty())
                statusAsked = ValueAfter(&dialog, "Status:");
        };
        if (answer == wxID_NO) {
            EXPECT_EQ(script.RunModal(dialog), wxID_CANCEL) << "closed by the answer";
        } else {
            SendAndClose(dialog);
            EXPECT_EQ(ValueAfter(&dialog, kSent), "3");
        }
        hook.onMessage = nullptr;
        ASSERT_FALSE(hook.messages.empty());
        EXPECT_TRUE(hook.messages[0].text.StartsWith("Diese Nachricht ging am "))
            << hook.messages[0].text;
        EXPECT_TRUE(hook.messages[0].text.EndsWith(asked)) << hook.messages[0].text;
        EXPECT_EQ(hook.messages[0].style, askStyle);
        EXPECT_EQ(statusAsked,
                  wxString::FromUTF8("Ein früherer Versand dieser Nachricht wurde gefunden."));
        if (answer == wxID_NO) {
            EXPECT_EQ(hook.messages.size(), 1u);
            EXPECT_EQ(peer->MessageCount(), before);
        } else {
            ASSERT_TRUE(peer->WaitFor("MESSAGE " + std::to_string(before + 1)));
            EXPECT_EQ(EnvelopeRecipients(*peer, before + 1),
                      (std::vector<std::string>{"a@example.org", "b@example.org",
                                                "empfaenger@example.org"}));
        }
    }
}

// A slow server and many recipients: the gauge and "Fortschritt:" first
// follow the answers, then the message's bytes, and reach the end; they are
// repainted from a timer, not per recipient. "Weiter versenden" lets the send
// go on; once it has ended the window closes without asking.
TEST_F(SendDialogTest, ShowsTheProgressOfASlowSendAndFinishesItWhenNotCancelled) {
    const int kListed = 200;
    std::vector<std::string> addresses;
    for (int i = 0; i < kListed; ++i)
        addresses.push_back("kunde" + std::to_string(i) + "@example.org");
    // Far more than the socket buffers take, so the bytes follow the reader.
    const std::size_t attachment = 12 << 20;

    ScriptedPeer slow;
    slow.Send("220 slow.example.org\r\n").Answer("250 hello\r\n").Answer("250 ok\r\n");
    for (int i = 0; i <= kListed; ++i)
        slow.ReadLine().Pause(std::chrono::milliseconds(3)).Send("250 ok\r\n");
    slow.Answer("354 go\r\n").ReadDataSlowly(8 << 20).Send("250 queued\r\n");
    slow.Answer("221 bye\r\n").ReadToEnd();
    slow.Start();

    MailingFields fields = Fields(wxString::FromUTF8(slow.Server()));
    fields.recipientFiles = {dir.File("kunden.vrx", RecipientList(addresses))};
    fields.attachments = {dir.File("gross.bin", std::string(attachment, 'g'))};
    hook.answers = {wxID_NO};

    SendDialog dialog(nullptr, fields);
    wxGauge* gauge = GaugeOf(&dialog);
    ASSERT_TRUE(gauge);
    EXPECT_EQ(gauge->GetValue(), 0);
    // Nothing to say before the session has counted the recipients.
    EXPECT_EQ(ValueAfter(&dialog, kProgress), "");

    struct Shown {
        int value;
        wxString text;
    };
    std::vector<Shown> shown;
    bool asked = false;
    TimerTicks timer;
    script
        .WaitFor(
            "the send ends",
            [&] {
                const Shown now{gauge->GetValue(), ValueAfter(&dialog, kProgress)};
                if (shown.empty() || shown.back().value != now.value ||
                    shown.back().text != now.text)
                    shown.push_back(now);
                // Part way through the message, the user tries to close.
                if (!asked && now.text.StartsWith("Nachricht:")) {
                    asked = true;
                    guitest::Click(dialog.FindWindow(wxID_CANCEL));
                }
                return Ended(&dialog);
            },
            30000)
        .Do("Beenden", [&] { guitest::Click(dialog.FindWindow(wxID_CANCEL)); });
    EXPECT_EQ(script.RunModal(dialog), wxID_CANCEL);
    slow.Join();
    EXPECT_EQ(slow.Error(), "");

    EXPECT_EQ(ValueAfter(&dialog, "Status:"), kDone);
    EXPECT_EQ(ValueAfter(&dialog, kSent), "201");
    EXPECT_TRUE(asked);
    EXPECT_EQ(hook.messages,
              (std::vector<ShownMessage>{{kQuestion, "Zepo", kQuestionBox, kSendWindow},
                                         {kDone, "Zepo", kInfoBox, kSendWindow}}));

    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().value, gauge->GetRange());
    EXPECT_TRUE(shown.back().text.StartsWith(
        wxString::FromUTF8("Nachricht vollständig übertragen (17,2 MB)")))
        << shown.back().text;
    // Between the ends: some steps with the answers, more with the message,
    // each phase rising.
    ASSERT_GE(shown.size(), 2u);
    EXPECT_TRUE(shown[1].text.StartsWith("Antworten des Servers: ") &&
                shown[1].text.EndsWith(wxString::FromUTF8(" von 201 Empfängern")))
        << shown[1].text;
    int answers = 0;
    int message = 0;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const bool sendingMessage = shown[i].text.StartsWith("Nachricht");
        if (shown[i].value > 0 && shown[i].value < gauge->GetRange())
            ++(sendingMessage ? message : answers);
        if (i > 0 && sendingMessage == shown[i - 1].text.StartsWith("Nachricht")) {
            EXPECT_GE(shown[i].value, shown[i - 1].value) << shown[i].text;
        }
    }
    EXPECT_GE(answers, 1) << "the gauge did not move with the answers";
    EXPECT_GE(message, 3) << "the gauge hardly moved with the message";
    // What was shown before the send, then at most one repaint per tick of
    // the window's timer, and one each at the start and the end.
    EXPECT_GE(timer.ticks, 1);
    EXPECT_LE(static_cast<int>(shown.size()), timer.ticks + 3);
}

// A whole send from the main window, twice: the form keeps its content, and
// the second send asks before it sends to all of them again. The send window
// is centred on the screen, wherever the main window is.
TEST_F(SendDialogTest, SendsFromTheMainWindowAndKeepsItsInput) {
    MainDialog main(nullptr);
    main.Move(0, 0);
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
    std::vector<wxPoint> centres;

    for (int send = 0; send < 2; ++send) {
        script
            .Do("eMail verschicken",
                [&, send] {
                    hook.answers = {send == 0 ? wxID_OK : wxID_YES};
                    guitest::Click(main.FindWindow(MainDialog::ID_SEND));
                })
            .WaitFor("the send window is shown",
                     [&] { return hook.Innermost<SendDialog>() != nullptr; })
            .Do("where it is",
                [&] { centres.push_back(guitest::CentreOf(hook.Innermost<SendDialog>())); })
            .WaitFor("the send ends", [&] { return Ended(hook.Innermost<SendDialog>()); })
            .Do("Beenden", [&] { guitest::Click(hook.Innermost()->FindWindow(wxID_CANCEL)); })
            .WaitFor("the send window is closed", [&] { return hook.Innermost() == &main; });
    }
    script.Do("close", [&] { main.EndModal(wxID_CANCEL); });
    script.RunModal(main);

    ASSERT_EQ(hook.messages.size(), 3u);
    EXPECT_TRUE(hook.messages[1].text.EndsWith(" Noch einmal an alle senden?"))
        << hook.messages[1].text;
    EXPECT_EQ(hook.messages[0], (ShownMessage{kDone, "Zepo", kInfoBox, kSendWindow}));
    EXPECT_EQ(hook.messages[2], (ShownMessage{kDone, "Zepo", kInfoBox, kSendWindow}));
    const wxRect screen = wxDisplay(&main).GetClientArea();
    const wxPoint centre = screen.GetPosition() + wxSize(screen.width / 2, screen.height / 2);
    ASSERT_EQ(centres.size(), 2u);
    for (const wxPoint& at : centres) {
        EXPECT_LE(std::abs(at.x - centre.x), 1) << at.x;
        EXPECT_LE(std::abs(at.y - centre.y), 1) << at.y;
    }
    for (int n : {first, first + 1}) {
        EXPECT_EQ(peer->Envelope(n), (std::vector<std::string>{
                                         "FROM absender@example.org", "TO k@example.org",
                                         "TO empfaenger@example.org", "SUBJECT  Preisliste",
                                         "ATTACHMENT preise.pdf 5000", "ATTACHMENT LIESMICH 4"}));
        EXPECT_EQ(peer->Text(n), "Anbei.");
    }
    const MailingFields after = main.GetFields();
    EXPECT_EQ(after.server, before.server);
    EXPECT_EQ(after.subject, "Preisliste  ");
    EXPECT_EQ(after.text, "Anbei.\n");
    EXPECT_EQ(after.attachments, before.attachments);
    EXPECT_EQ(after.recipientFiles, before.recipientFiles);
    EXPECT_EQ(main.attachmentList->GetString(1), "LIESMICH");
}

}  // namespace
