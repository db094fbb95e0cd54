/*
 * Feeds PrepareMailing with fields as a user might type them and checks the PreparedMailing that
 * comes back. Mailbox problems in the sender or the typed recipient come first: they fill
 * fieldProblem and leave message null, so a test has to look at these before it follows the
 * pointer. Otherwise the message carries the addresses from the recipient lists, then the typed
 * one, plus the attachments that could be read. Lists that fail to load go to the reporter, while
 * failed attachments come back in the result. ScratchDir holds the files that the fields name.
 */
#include "Mailing.h"

#include "MailMessage.h"
#include "RecipientFile.h"
#include "RecipientsOf.h"
#include "ScratchDir.h"
#include "VrxBuilder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Keeps the text of each report in order and drops the problem kind, so the size of texts is the
// number of reports and an empty vector means that no list failed.
class CountingReporter : public RecipientFileReporter {
public:
    void Report(RecipientFileProblem, const wxString& text) override {
        texts.push_back(text.utf8_string());
    }
    std::vector<std::string> texts;
};

// The fields are not trimmed alike. Server, subject and text lose white space at the end only,
// whereas the two addresses lose it at both ends.
TEST(PrepareMailing, TrimsTrailingWhiteSpaceAndPutsTheTypedRecipientLast) {
    ScratchDir dir;
    MailingFields fields;
    fields.server = wxString::FromUTF8("  mail.example:2525 \t");
    fields.sender = wxString::FromUTF8(" joerg@example.de\n");
    fields.recipient = wxString::FromUTF8(" typed@example.de  ");
    fields.subject = wxString::FromUTF8("  Grüße \r\n");
    fields.text = wxString::FromUTF8("\n  Zeile eins\n\n \t\n");
    fields.attachments.push_back(dir.File("a.pdf", "%PDF"));
    fields.recipientFiles.push_back(dir.File(
        "three.vrx",
        TableFile({"Name", "eMail"}, {{"A", "a@x.de"}, {"B", "b@x.de"}, {"C", "c@x.de"}})));
    // The heading is spelled "email" here and "eMail" in the first list, and both must be found.
    // Of the five rows "bad" is no address, so this list adds four.
    fields.recipientFiles.push_back(
        dir.File("four.vrx",
                 TableFile({"email"}, {{"d@x.de"}, {"bad"}, {"e@x.de"}, {"f@x.de"}, {"g@x.de"}})));

    CountingReporter reporter;
    const PreparedMailing prepared = PrepareMailing(fields, reporter);

    // The row "bad" is skipped without a report; a list with a bad row still counts as read.
    EXPECT_TRUE(reporter.texts.empty());
    EXPECT_TRUE(prepared.unreadableAttachments.empty());
    EXPECT_EQ(prepared.server, "  mail.example:2525");
    // Three addresses from the first list and four from the second. The typed recipient is not
    // counted, so the message has eight recipients while this says 7.
    EXPECT_EQ(prepared.validAddressCount, 7u);
    // Sender and recipient go into the envelope: blanks at both ends go.
    EXPECT_EQ(prepared.message->GetSender(), "joerg@example.de");
    EXPECT_EQ(prepared.message->GetSubject(), wxString::FromUTF8("  Grüße"));
    // The blank lines at the end go, including the one holding a space and a tab, but the leading
    // line break and the indent stay as typed.
    EXPECT_EQ(prepared.message->GetBody(), wxString::FromUTF8("\n  Zeile eins"));
    EXPECT_EQ(RecipientsOf(*prepared.message),
              (std::vector<std::string>{"a@x.de", "b@x.de", "c@x.de", "d@x.de", "e@x.de", "f@x.de",
                                        "g@x.de", "typed@example.de"}));
    // ASSERT rather than EXPECT, because the next line indexes the first element and must not run
    // on an empty list.
    ASSERT_EQ(prepared.message->GetAttachments().size(), 1u);
    EXPECT_EQ(prepared.message->GetAttachments()[0].GetSubtype(), "pdf");
}

TEST(PrepareMailing, FilesThatFailAreReportedAndTheOthersStillCount) {
    ScratchDir dir;
    MailingFields fields;
    fields.sender = "absender@example.org";
    fields.attachments.push_back(dir.File("ok.txt", "x"));
    // Name gives a path without putting content there, unlike File, so this attachment and
    // missing.vrx below cannot be read.
    fields.attachments.push_back(dir.Name("gone.pdf"));
    fields.recipientFiles.push_back(dir.Name("missing.vrx"));
    fields.recipientFiles.push_back(dir.File("one.vrx", TableFile({"eMail"}, {{"a@x.de"}})));

    CountingReporter reporter;
    const PreparedMailing prepared = PrepareMailing(fields, reporter);

    // Exactly one report: the missing list. The missing attachment must not show up here, since it
    // has its own place in the result.
    ASSERT_EQ(reporter.texts.size(), 1u);
    EXPECT_NE(reporter.texts[0].find("missing.vrx"), std::string::npos);
    EXPECT_EQ(prepared.validAddressCount, 1u);
    // The attachment that cannot be read is left out of the message.
    ASSERT_EQ(prepared.message->GetAttachments().size(), 1u);
    EXPECT_EQ(prepared.message->GetAttachments()[0].GetFileName().GetFullName(), "ok.txt");
    ASSERT_EQ(prepared.unreadableAttachments.size(), 1u);
    // The entry is the path as it was passed in, not just the file name.
    EXPECT_EQ(prepared.unreadableAttachments[0], dir.Name("gone.pdf"));
    // An empty "An:" adds no recipient.
    EXPECT_EQ(RecipientsOf(*prepared.message), (std::vector<std::string>{"a@x.de"}));
}

// What the user types as sender and recipient goes into MAIL FROM and
// RCPT TO as it stands, so anything but a plain mailbox stops the mailing
// before a connection is made, and before any list is read.
TEST(PrepareMailing, SenderAndTypedRecipientMustBeMailboxes) {
    const std::string longLocal(10000, 'a');
    // A case with a problem text expects no message, so its wireSender and wireRecipients stay
    // empty and are not compared. The problem is matched as a part of the message, and the part
    // chosen tells which field was blamed: "Der Absender" or "unter „An:“".
    const struct {
        const char* what;
        std::string sender;     // UTF-8, as typed
        std::string recipient;  // UTF-8, as typed
        std::string problem;    // part of the message that stops the send; empty: none
        std::string wireSender;
        std::vector<std::string> wireRecipients;  // the lists' one address first
    } cases[] = {
        {"plain", "a@b.test", "c@d.test", "", "a@b.test", {"l@x.de", "c@d.test"}},
        {"blanks at both ends",
         " \ta@b.test ",
         "  c@d.test\n",
         "",
         "a@b.test",
         {"l@x.de", "c@d.test"}},
        {"empty An:", "a@b.test", "", "", "a@b.test", {"l@x.de"}},
        {"blank An:", "a@b.test", "  \t ", "", "a@b.test", {"l@x.de"}},
        {"quoted local part",
         "\"Max Mustermann\"@b.test",
         "\"a\\\"b\"@d.test",
         "",
         "\"Max Mustermann\"@b.test",
         {"l@x.de", "\"a\\\"b\"@d.test"}},
        {"address literals",
         "a@[192.0.2.7]",
         "c@[IPv6:2001:db8::7]",
         "",
         "a@[192.0.2.7]",
         {"l@x.de", "c@[IPv6:2001:db8::7]"}},
        {"parameter injection in the sender",
         "a@b.test> SIZE=1 BODY=8BITMIME",
         "c@d.test",
         "Der Absender",
         "",
         {}},
        {"parameter injection in An:", "a@b.test", "x@y> NOTIFY=NEVER", "unter „An:“", "", {}},
        {"empty sender", "", "c@d.test", "Kein Absender", "", {}},
        {"blank sender", "  ", "c@d.test", "Kein Absender", "", {}},
        {"10,000 characters", longLocal + "@b.test", "c@d.test", "Der Absender", "", {}},
        {"non-ASCII", "J\xC3\xBCrgen@b.test", "c@d.test", "Der Absender", "", {}},
        {"display name", "J\xC3\xBCrgen <j@b.test>", "c@d.test", "Der Absender", "", {}},
        {"display name in An:", "a@b.test", "Eva <e@d.test>", "unter „An:“", "", {}},
        {"no domain", "a@b.test", "c@", "unter „An:“", "", {}},
        {"bad IPv4 literal", "a@[192.0.2.256]", "c@d.test", "Der Absender", "", {}},
        {"a line break inside", "a@b.test", "c@d.test\nRCPT TO:<x@y>", "unter „An:“", "", {}},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        MailingFields fields;
        fields.sender = wxString::FromUTF8(c.sender);
        fields.recipient = wxString::FromUTF8(c.recipient);
        // A good list in each case: where the fields pass, its address must come first, and where
        // they fail, a count of 0 shows that it was not opened.
        fields.recipientFiles.push_back(dir.File("l.vrx", TableFile({"eMail"}, {{"l@x.de"}})));
        CountingReporter reporter;
        const PreparedMailing prepared = PrepareMailing(fields, reporter);
        if (!c.problem.empty()) {
            EXPECT_NE(prepared.fieldProblem.utf8_string().find(c.problem), std::string::npos)
                << c.what << ": " << prepared.fieldProblem.utf8_string();
            EXPECT_FALSE(prepared.message) << c.what;
            EXPECT_EQ(prepared.validAddressCount, 0u) << c.what << ": the list is not read";
            // There is no message to look into after a refused field, so the checks below would
            // follow a null pointer.
            continue;
        }
        EXPECT_TRUE(prepared.fieldProblem.empty()) << c.what << ": " << prepared.fieldProblem;
        // A failure here leaves the whole test, not just this case, because the next lines
        // dereference the message.
        ASSERT_TRUE(prepared.message) << c.what;
        EXPECT_EQ(prepared.message->GetSender(), c.wireSender) << c.what;
        EXPECT_EQ(RecipientsOf(*prepared.message), c.wireRecipients) << c.what;
    }
}

TEST(PrepareMailing, AProblemQuotesTheFieldShortAndDefused) {
    MailingFields fields;
    // 200 letters and then an escape sequence that clears a terminal, to test both the shortening
    // and the removal of control characters.
    fields.sender = wxString::FromUTF8(std::string(200, 'x') + "\x1B[2J");
    CountingReporter reporter;
    // The prepared mailing is a temporary; utf8_string makes a copy of the text that outlives it.
    const std::string problem = PrepareMailing(fields, reporter).fieldProblem.utf8_string();
    EXPECT_EQ(problem.find('\x1B'), std::string::npos);
    // The quote holds 60 characters, then the ellipsis and the closing quotation mark. The next
    // check rules out a 61st, so together they fix the length exactly.
    EXPECT_NE(problem.find(std::string(60, 'x') + "…“"), std::string::npos) << problem;
    EXPECT_EQ(problem.find(std::string(61, 'x')), std::string::npos) << problem;
}

}  // namespace
