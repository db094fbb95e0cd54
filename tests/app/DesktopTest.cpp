// The program on a German desktop, as its users meet it: GTK's own texts in
// German, controls that a screen reader can name and tell apart (read back
// through the accessibility bus, AT-SPI), and a message that goes on the
// wire byte for byte as it does under the C locale. The German locale is made for this
// program (localedef into a scratch folder, LOCPATH), so the test needs none
// installed. Runs under scripts/with-xvfb.sh --a11y.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>

#include <gtk/gtk.h>

#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "Desktop.h"
#include "Envelope.h"
#include "GuiTest.h"
#include "MailMessage.h"
#include "Mailing.h"
#include "MainDialog.h"
#include "MessageBlocks.h"
#include "RecipientFile.h"
#include "ScratchDir.h"
#include "ScriptedPeer.h"
#include "SendDialog.h"
#include "SmtpPeer.h"
#include "VrxBuilder.h"

namespace {

// de_DE.UTF-8 made from Debian's locale sources, then taken up as the program
// takes up the desktop's language.
class GermanDesktop : public testing::Environment {
public:
    void SetUp() override {
        dir.emplace();
        const std::string folder = dir->Path("locale");
        const std::string command =
            "localedef -i de_DE -f UTF-8 '" + folder + "/de_DE.UTF-8' >/dev/null 2>&1";
        ASSERT_EQ(std::system(("mkdir -p '" + folder + "' && " + command).c_str()), 0)
            << "localedef could not make de_DE.UTF-8 (Debian's package locales has its sources)";
        setenv("LOCPATH", folder.c_str(), 1);
        setenv("LANG", "de_DE.UTF-8", 1);
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        unsetenv("LANGUAGE");
        UseDesktopLanguage();
        ASSERT_STREQ(std::setlocale(LC_MESSAGES, nullptr), "de_DE.UTF-8");
        reader.emplace(std::vector<std::string>{
            ZEPO_PYTHON, ZEPO_SOURCE_DIR "/tests/app/atspi_tree.py", std::to_string(getpid())});
    }
    // While wxWidgets is still there.
    void TearDown() override {
        reader.reset();
        dir.reset();
    }

    // The reader of the accessibility bus (atspi_tree.py), for the whole
    // program.
    static std::optional<ChildProcess> reader;

private:
    std::optional<ScratchDir> dir;
};

std::optional<ChildProcess> GermanDesktop::reader;

const testing::Environment* const german = testing::AddGlobalTestEnvironment(new GermanDesktop);

struct Accessible {
    Accessible(std::string role, std::string name, std::string description = {},
               std::vector<std::string> relations = {})
        : role(std::move(role)),
          name(std::move(name)),
          description(std::move(description)),
          relations(std::move(relations)) {}

    std::string role;
    std::string name;
    std::string description;
    // "labelled by=Status:", "label for=0": the kind and the other's name.
    std::vector<std::string> relations;
};

bool operator==(const Accessible& a, const Accessible& b) {
    return a.role == b.role && a.name == b.name;
}

void PrintTo(const Accessible& a, std::ostream* os) {
    *os << a.role << " \"" << a.name << "\"";
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find(separator, begin)) != std::string::npos; begin = end + 1)
        parts.push_back(text.substr(begin, end - begin));
    parts.push_back(text.substr(begin));
    return parts;
}

class DesktopTest : public testing::Test {
protected:
    // Steps that read the window titled title from the accessibility bus into
    // tree, as the helper prints it.
    static void ReadTree(guitest::Script& script, const std::string& title,
                         std::vector<Accessible>& tree) {
        script
            .Do("ask the bus for " + title,
                [title] { ASSERT_TRUE(GermanDesktop::reader->WriteLine(title)); })
            .WaitFor(
                "the tree of " + title,
                [&tree] {
                    while (std::optional<std::string> line = GermanDesktop::reader->ReadLine({})) {
                        if (*line == "END")
                            return true;
                        // depth, role, name, description, relations
                        const std::vector<std::string> fields = Split(*line, '\t');
                        if (fields.size() == 5)
                            tree.push_back({fields[1], fields[2], fields[3],
                                            fields[4].empty() ? std::vector<std::string>()
                                                              : Split(fields[4], '|')});
                    }
                    return false;
                },
                30000);
    }

    // The objects of tree with one of roles, in tree order.
    static std::vector<Accessible> Only(const std::vector<Accessible>& tree,
                                        const std::vector<std::string>& roles) {
        std::vector<Accessible> found;
        for (const Accessible& a : tree)
            if (std::find(roles.begin(), roles.end(), a.role) != roles.end())
                found.push_back(a);
        return found;
    }

    void ReadTree(const std::string& title, std::vector<Accessible>& tree) {
        ReadTree(script, title, tree);
    }

    guitest::DialogHook hook;
    guitest::Script script{hook};
};

// A screen reader can tell every control apart: each field and list is named
// by its label, the message text as "Nachricht", the lists by their group,
// and the lists' buttons say their group too; in the send window the report
// is named by its group, the gauge by its label, and each value is labelled
// by its caption.
TEST_F(DesktopTest, EveryControlCanBeToldApart) {
    MainDialog main(nullptr);
    std::vector<Accessible> mainTree;
    std::vector<Accessible> sendTree;
    ReadTree("Zepo - Zepo", mainTree);
    // Without a valid sender the send window stops at once, with every
    // control in place.
    main.senderText->SetValue("kein Absender");
    script
        .Do("eMail verschicken", [&] { guitest::Click(main.FindWindow(MainDialog::ID_SEND)); })
        // Read once it has told its end: a value that changes while the
        // tree is read would not match its caption's relation.
        .WaitFor("the send window has stopped", [&] { return !hook.messages.empty(); });
    ReadTree("Zepo eMail Versand", sendTree);
    script.Do("Beenden", [&] { guitest::Click(hook.Innermost()->FindWindow(wxID_CANCEL)); })
        .WaitFor("the send window is closed", [&] { return hook.Innermost() == &main; })
        .Do("close", [&] { main.EndModal(wxID_OK); });
    script.RunModal(main);

    EXPECT_EQ(Only(mainTree, {"text", "table"}),
              (std::vector<Accessible>{{"text", "SMTP Server"},
                                       {"text", "Absender"},
                                       {"text", "An"},
                                       {"text", "Betreff"},
                                       {"text", "Nachricht"},
                                       {"table", "Dateianhänge"},
                                       {"table", "Verbix Dateien"}}));
    EXPECT_EQ(Only(sendTree, {"text", "progress bar"}),
              (std::vector<Accessible>{{"progress bar", "Fortschritt"}, {"text", "Bericht"}}));

    // Two buttons of each name, told apart by their group.
    std::vector<std::string> buttons;
    for (const Accessible& a : Only(mainTree, {"push button"}))
        if (!a.description.empty())
            buttons.push_back(a.name + " / " + a.description);
    EXPECT_EQ(buttons,
              (std::vector<std::string>{
                  "Datei hinzufügen / Dateianhänge", "Markierte entfernen / Dateianhänge",
                  "Datei hinzufügen / Verbix Dateien", "Markierte entfernen / Verbix Dateien"}));

    // Each value of the send window is labelled by its caption, and the
    // caption is the label for that value ("0" recipients have the message).
    std::vector<std::string> labelled;
    for (const Accessible& a : Only(sendTree, {"label"})) {
        for (const std::string& relation : a.relations) {
            const std::string labelledBy = "labelled by=";
            if (relation.rfind(labelledBy, 0) != 0)
                continue;
            const std::string caption = relation.substr(labelledBy.size());
            labelled.push_back(caption + " " + a.name);
            const auto captionLabel = std::find_if(
                sendTree.begin(), sendTree.end(),
                [&](const Accessible& c) { return c.role == "label" && c.name == caption; });
            ASSERT_NE(captionLabel, sendTree.end()) << caption;
            EXPECT_EQ(captionLabel->relations, std::vector<std::string>{"label for=" + a.name})
                << caption;
        }
    }
    ASSERT_EQ(labelled.size(), 4u);
    EXPECT_EQ(labelled[0].rfind("Status: ", 0), 0u) << labelled[0];
    EXPECT_EQ(labelled[1], "Anzahl gültiger eMail Adressen: ");
    EXPECT_EQ(labelled[2], "Davon erfolgreich versendet: 0");
    EXPECT_EQ(labelled[3], "Fortschritt: ");
}

class Collector : public RecipientFileReporter {
public:
    void Report(RecipientFileProblem, const wxString& text) override {
        lines += "problem: " + text.utf8_string() + "\n";
    }
    std::string lines;
};

// What goes on the wire for fields: MAIL FROM, every RCPT TO and the
// message, its Date and Message-ID lines aside; and what the user is told.
std::string Wire(const MailingFields& fields) {
    Collector told;
    PreparedMailing prepared = PrepareMailing(fields, told);
    if (!prepared.message)
        return "no message";
    std::string wire = told.lines;
    for (const wxFileName& file : prepared.unreadableAttachments)
        wire += "left out: " + AttachmentLeftOutText(file).utf8_string() + "\n";
    wire += "MAIL FROM:<" + prepared.message->GetSender() + ">\r\n";
    const Envelope envelope = EnvelopeOf(*prepared.message);
    for (std::string_view address : envelope.recipients)
        wire += "RCPT TO:<" + std::string(address) + ">\r\n";
    MessageBlocks blocks(*prepared.message);
    std::string_view block;
    while (blocks.Next(block))
        wire.append(block);
    static const std::regex stamp("\r\n(Date|Message-ID): [^\r]*");
    return std::regex_replace(wire, stamp, "\r\n$1: -");
}

// Umlauts and a character beyond Latin-1, numbers in German writing, a
// character that is white space only to a Unicode locale, file names that
// lower-case differently there, a list with repeats and a file that is gone.
TEST_F(DesktopTest, AMessageGoesOutUnderTheDesktopLocaleAsUnderC) {
    ScratchDir dir;
    MailingFields fields;
    fields.server = "localhost";
    fields.sender = "absender@example.org";
    fields.recipients = {"Empfaenger@Example.org "};
    fields.subject = L"Angebot f\u00FCr 10.000 Kunden \u2013 1,5 % Rabatt\u2003";
    fields.text = L"Sehr geehrte Damen und Herren,\n\nPreis: 1.234,56 \u20AC\u3000\n" +
                  wxString(L'\u00E4', 1200) + L"\n.\n";
    fields.attachments = {
        dir.File("Preisliste \u0130.G\u0130F", std::string(1000, '\x89')),
        dir.File("Gr\xC3\xBC\xC3\x9F"
                 "e.TXT",
                 "Gr\xC3\xBC\xC3\x9F"
                 "e\n"),
        dir.File("daten", std::string(300, '\0')),
        dir.Name("fehlt.pdf"),
    };
    fields.recipientFiles = {
        dir.File("Kunden \xC3\xA4.vrx", TableFile({"Name", "eMail"}, {{"M\xC3\xBCller", "a@x.de"},
                                                                      {"B", "A@X.DE"},
                                                                      {"C", "b@x.de"},
                                                                      {"D", "kein"}})),
        dir.Name("fehlt.vrx"),
    };

    const std::string german = Wire(fields);
    // The premise: German numbers here, and the C locale in the other run.
    ASSERT_EQ(wxString::Format("%.1f", 1.5), "1,5");
    ASSERT_STREQ(std::setlocale(LC_ALL, "C"), "C");
    const std::string plain = Wire(fields);
    std::setlocale(LC_ALL, "");
    ASSERT_EQ(wxString::Format("%.1f", 1.5), "1,5");

    EXPECT_EQ(german, plain);
    // And it is a message worth comparing.
    EXPECT_NE(
        plain.find("RCPT TO:<a@x.de>\r\nRCPT TO:<b@x.de>\r\nRCPT TO:<Empfaenger@Example.org>"),
        std::string::npos);
    // No letter case of a Unicode locale's: GİF is no known extension.
    EXPECT_NE(plain.find("Content-Type: application/octet-stream; name=\"=?utf-8?B?"),
              std::string::npos);
    EXPECT_NE(plain.find("Content-Type: text/plain; name=\"=?iso-8859-1?B?"), std::string::npos);
    EXPECT_NE(plain.find("Date: -\r\n"), std::string::npos);
}

// The chooser's buttons and places are GTK's, wx's messages wx's: German
// like the desktop. The program's own title stays as written.
TEST_F(DesktopTest, TheToolkitSpeaksTheDesktopLanguage) {
    MainDialog dialog(nullptr);
    EXPECT_EQ(dialog.GetTitle(), "Zepo - Zepo");
    EXPECT_EQ(wxGetTranslation("&Cancel"), "Ab&brechen");
    std::vector<Accessible> chooser;
    script
        .Do("Datei hinzufügen",
            [&] { guitest::Click(dialog.FindWindow(MainDialog::ID_ADD_ATTACHMENT)); })
        .WaitFor("the chooser is shown", [&] {
            auto* shown = hook.Innermost<wxFileDialog>();
            return shown && shown->IsShownOnScreen();
        });
    ReadTree("Datei Hinzufügen", chooser);
    script
        .WaitFor("the chooser is closed",
                 [&] {
                     if (hook.Innermost() == &dialog)
                         return true;
                     guitest::Key(hook.Innermost(), WXK_ESCAPE);
                     return false;
                 })
        .Do("close", [&] { dialog.EndModal(wxID_OK); });
    script.RunModal(dialog);

    const std::vector<Accessible> buttons = Only(chooser, {"push button"});
    for (const char* label : {"Abbrechen", "Öffnen"})
        EXPECT_NE(std::find(buttons.begin(), buttons.end(), Accessible{"push button", label}),
                  buttons.end())
            << label;
    const std::vector<Accessible> places = Only(chooser, {"label"});
    EXPECT_NE(std::find(places.begin(), places.end(), Accessible{"label", "Zuletzt verwendet"}),
              places.end());
}

// A mailing cut with "Versand abbrechen" once two of four have the message,
// then sent again: the question comes as a screen reader reads it, and "An
// die übrigen senden" reaches the other two, once, on a real server.
TEST_F(DesktopTest, AMailingThatWasCutGoesOnToTheRestThroughTheQuestion) {
    ScratchDir dir;
    setenv("XDG_STATE_HOME", dir.Path("state").c_str(), 1);
    MailingFields fields;
    fields.sender = "absender@example.org";
    fields.recipients = {"empfaenger@example.org"};
    fields.subject = "Einladung";
    fields.text = "Hallo";
    fields.recipientFiles = {
        dir.File("drei.vrx",
                 TableFile({"eMail"}, {{"a@example.org"}, {"b@example.org"}, {"c@example.org"}}))};

    // The first mailing: a and b have it, then the user cuts it off.
    std::atomic<bool> reached{false};
    std::atomic<bool> closed{false};
    ScriptedPeer first;
    first.Send("220 ready\r\n").Answer("250 hello\r\n").Answer("250 ok\r\n");
    first.Answer("250 ok\r\n").Answer("250 ok\r\n").Answer("452 4.5.3 too many\r\n");
    first.Answer("354 go\r\n").ReadData().Send("250 queued\r\n").ReadLine();
    first.Run([&] { reached = true; }).ReadToEnd().Run([&] { closed = true; });
    first.Start();
    fields.server = wxString::FromUTF8(first.Server());
    {
        hook.answers = {wxID_YES};  // Versand abbrechen
        SendDialog dialog(nullptr, fields);
        script.WaitFor("a and b have it", [&] { return reached.load(); })
            .Do("Beenden", [&] { guitest::Click(dialog.FindWindow(wxID_CANCEL)); })
            .WaitFor("cut off", [&] { return closed.load(); })
            .Do("close", [&] { dialog.EndModal(wxID_CANCEL); });
        script.RunModal(dialog);
    }
    first.Join();

    // The same message again, to a real server.
    SmtpPeer server;
    ASSERT_TRUE(server.IsRunning());
    fields.server = wxString::FromUTF8(server.Server());
    hook.messages.clear();
    hook.answers = {guitest::DialogHook::kShowForReal};
    std::vector<Accessible> question;
    SendDialog dialog(nullptr, fields);
    auto box = [&] { return hook.Innermost<wxMessageDialog>(); };
    script.WaitFor("the question shows", [&] { return box() && guitest::GtkDialogShown(box()); });
    // GTK names a question box by its kind, in the desktop language.
    ReadTree("Frage", question);
    script.Do("An die übrigen senden", [&] { guitest::ClickGtkButton(box(), GTK_RESPONSE_YES); })
        .WaitFor("the rest have it", [&] { return server.Saw("MESSAGE 1"); })
        .WaitFor("the end is told", [&] { return hook.messages.size() == 2 && !box(); })
        .Do("close", [&] { dialog.EndModal(wxID_CANCEL); });
    script.RunModal(dialog);

    const std::vector<Accessible> said = Only(question, {"label"});
    EXPECT_NE(std::find_if(said.begin(), said.end(),
                           [](const Accessible& a) {
                               return a.name.find(
                                          " schon an 2 dieser 4 Empfänger. An die übrigen "
                                          "2 senden?") != std::string::npos;
                           }),
              said.end());
    EXPECT_EQ(Only(question, {"push button"}),
              (std::vector<Accessible>{{"push button", "An alle senden"},
                                       {"push button", "Abbrechen"},
                                       {"push button", "An die übrigen senden"}}));
    std::vector<std::string> to;
    for (const std::string& line : server.Envelope(1))
        if (line.rfind("TO ", 0) == 0)
            to.push_back(line.substr(3));
    EXPECT_EQ(to, (std::vector<std::string>{"c@example.org", "empfaenger@example.org"}));
    EXPECT_EQ(server.MessageCount(), 1);
}

}  // namespace
