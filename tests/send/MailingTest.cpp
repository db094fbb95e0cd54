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

class CountingReporter : public RecipientFileReporter {
public:
    void Report(RecipientFileProblem, const wxString& text) override {
        texts.push_back(text.utf8_string());
    }
    std::vector<std::string> texts;
};

TEST(PrepareMailing, TrimsTrailingWhiteSpaceOnlyAndPutsTheTypedRecipientLast) {
    ScratchDir dir;
    MailingFields fields;
    fields.server = wxString::FromUTF8("  mail.example:2525 \t");
    fields.sender = wxString::FromUTF8(" Jörg@example.de\n");
    fields.recipient = wxString::FromUTF8(" typed@example.de  ");
    fields.subject = wxString::FromUTF8("  Grüße \r\n");
    fields.text = wxString::FromUTF8("\n  Zeile eins\n\n \t\n");
    fields.attachments.push_back(dir.File("a.pdf", "%PDF"));
    fields.recipientFiles.push_back(dir.File(
        "three.vrx",
        TableFile({"Name", "eMail"}, {{"A", "a@x.de"}, {"B", "b@x.de"}, {"C", "c@x.de"}})));
    fields.recipientFiles.push_back(
        dir.File("four.vrx",
                 TableFile({"email"}, {{"d@x.de"}, {"bad"}, {"e@x.de"}, {"f@x.de"}, {"g@x.de"}})));

    CountingReporter reporter;
    const PreparedMailing prepared = PrepareMailing(fields, reporter);

    EXPECT_TRUE(reporter.texts.empty());
    EXPECT_TRUE(prepared.unreadableAttachments.empty());
    EXPECT_EQ(prepared.server, "  mail.example:2525");
    EXPECT_EQ(prepared.validAddressCount, 7u);
    EXPECT_EQ(prepared.message->GetSender(), " J\xF6rg@example.de");
    EXPECT_EQ(prepared.message->GetSubject(), wxString::FromUTF8("  Grüße"));
    EXPECT_EQ(prepared.message->GetBody(), wxString::FromUTF8("\n  Zeile eins"));
    EXPECT_EQ(RecipientsOf(*prepared.message),
              (std::vector<std::string>{"a@x.de", "b@x.de", "c@x.de", "d@x.de", "e@x.de", "f@x.de",
                                        "g@x.de", " typed@example.de"}));
    ASSERT_EQ(prepared.message->GetAttachments().size(), 1u);
    EXPECT_EQ(prepared.message->GetAttachments()[0].GetSubtype(), "pdf");
}

TEST(PrepareMailing, FilesThatFailAreReportedAndTheOthersStillCount) {
    ScratchDir dir;
    MailingFields fields;
    fields.attachments.push_back(dir.File("ok.txt", "x"));
    fields.attachments.push_back(dir.Name("gone.pdf"));
    fields.recipientFiles.push_back(dir.Name("missing.vrx"));
    fields.recipientFiles.push_back(dir.File("one.vrx", TableFile({"eMail"}, {{"a@x.de"}})));

    CountingReporter reporter;
    const PreparedMailing prepared = PrepareMailing(fields, reporter);

    ASSERT_EQ(reporter.texts.size(), 1u);
    EXPECT_NE(reporter.texts[0].find("missing.vrx"), std::string::npos);
    EXPECT_EQ(prepared.validAddressCount, 1u);
    // The attachment that cannot be read is left out of the message.
    ASSERT_EQ(prepared.message->GetAttachments().size(), 1u);
    EXPECT_EQ(prepared.message->GetAttachments()[0].GetFileName().GetFullName(), "ok.txt");
    ASSERT_EQ(prepared.unreadableAttachments.size(), 1u);
    EXPECT_TRUE(prepared.unreadableAttachments[0].Contains(dir.Name("gone.pdf").GetFullPath()));
    // The empty typed recipient is still a recipient: the window does not validate it.
    EXPECT_EQ(RecipientsOf(*prepared.message), (std::vector<std::string>{"a@x.de", ""}));
}

}  // namespace
