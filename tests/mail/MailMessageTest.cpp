/*
 * Checks the parts of a message that are settled before any MIME body is written: recipient order,
 * the sender as it goes on the wire, the type of an attachment, and the date and Message-ID. Most
 * tests build a small object and compare it with literal text, using tables where one rule has
 * many edge cases. The date test runs under chosen time zones through a helper that changes the
 * environment of the whole process and puts it back. The last test writes one message twice, since
 * the stamp belongs to the message and not to a single writing of it.
 */
#include "MailFixtures.h"
#include "MailMessage.h"
#include "RecipientsOf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

namespace {

// Every recipient has a place: the list addresses first, in the order they
// were added, repeats kept, then the typed one (empty too).
TEST(MailMessage, ListAddressesComeBeforeTheTypedOne) {
    MailMessage message("", "", "");
    EXPECT_EQ(message.GetRecipientCount(), 0u);
    message.AddRecipient("typed@example.org");
    message.AddCheckedListRecipient("a@example.org");
    // The same address again, and list calls mixed with typed ones: the expected order follows the
    // kind of recipient, not the order of the calls, and nothing is merged.
    message.AddCheckedListRecipient("a@example.org");
    message.AddRecipient("");
    message.AddCheckedListRecipient("b@example.org");
    EXPECT_EQ(RecipientsOf(message),
              (std::vector<std::string>{"a@example.org", "a@example.org", "b@example.org",
                                        "typed@example.org", ""}));
}

TEST(MailMessage, SenderIsWireTextWithoutLineBreaks) {
    // CR and LF each become one blank, hence two blanks here. A break left in would let the rest
    // of the sender be read as a command of its own.
    EXPECT_EQ(MailMessage("", "", "a@b.de\r\nRCPT TO:<x@y>").GetSender(), "a@b.de  RCPT TO:<x@y>");
    // The ö arrives as the single ISO-8859-1 byte F6, not as its two UTF-8 bytes.
    EXPECT_EQ(MailMessage("", "", wxString::FromUTF8("jörg@b.de")).GetSender(), "j\xF6rg@b.de");
}

// What RCPT TO carries: one address a line. A list address is checked
// before it is added (IsValidAddress) and stored as it is.
TEST(MailMessage, LineBreaksInTheTypedAddressBecomeBlanks) {
    MailMessage message("", "", "");
    message.AddRecipient("x@y.de\nRSET");
    // Even an empty list address is kept, so the caller has to check it first; only the typed text
    // is altered.
    message.AddCheckedListRecipient("");
    message.AddCheckedListRecipient("C@EXAMPLE.ORG");
    EXPECT_EQ(RecipientsOf(message),
              (std::vector<std::string>{"", "C@EXAMPLE.ORG", "x@y.de RSET"}));
}

// Case is ignored and only the part after the last dot counts, so archive.tar.gz is judged by
// "gz". The match is on the whole extension (docx is not doc), and a dot in a directory name does
// not count.
TEST(MailAttachment, TypeFromExtension) {
    const struct {
        const char* name;
        const char* type;
    } cases[] = {
        {"notes.txt", "text/plain"},
        {"page.Htm", "text/html"},
        {"index.html", "text/html"},
        {"anim.gif", "image/gif"},
        {"shot.png", "image/png"},
        {"Photo.JPG", "image/jpeg"},
        {"scan.jpeg", "image/jpeg"},
        {"report.PDF", "application/pdf"},
        {"letter.doc", "application/msword"},
        {"archive.tar.gz", "application/octet-stream"},
        {"data.zip", "application/octet-stream"},
        {"NOTES", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
        {"letter.docx", "application/octet-stream"},
        {"/dir.pdf/plain", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        const MailAttachment attachment{wxFileName(c.name)};
        EXPECT_EQ(attachment.GetType() + "/" + attachment.GetSubtype(), c.type) << c.name;
        EXPECT_EQ(attachment.GetFileName().GetFullPath(), c.name) << "the name keeps its case";
    }
}

// Runs f with TZ set to zone, then restores the zone of the process.
template <class F>
void InZone(const char* zone, F f) {
    const char* old = std::getenv("TZ");
    // Copied because setenv may overwrite or free the text that getenv pointed to.
    const std::string saved = old ? old : "";
    setenv("TZ", zone, 1);
    tzset();
    f();
    // An unset TZ is removed again, not set to an empty text: unset means the system's default
    // zone, empty means UTC.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// POSIX zone texts count hours west of UTC as positive, so CET-1 gives +0100 and NST+3:30 gives
// -0330: 08:15:02 less 3:30 is 04:45:02. With XYZ+10 the weekday and the day change too.
TEST(MessageStamp, DateInLocalTimeWithOffset) {
    const std::time_t when = 1797927302;  // 2026-12-22 08:15:02 UTC
    const struct {
        const char* zone;
        const char* expected;
    } cases[] = {
        {"UTC0", "Tue, 22 Dec 2026 08:15:02 +0000"},
        {"CET-1", "Tue, 22 Dec 2026 09:15:02 +0100"},
        {"NST+3:30", "Tue, 22 Dec 2026 04:45:02 -0330"},
        {"XYZ+10", "Mon, 21 Dec 2026 22:15:02 -1000"},
    };
    for (const auto& c : cases)
        InZone(c.zone, [&] { EXPECT_EQ(FormatMessageDate(when), c.expected) << c.zone; });
    InZone("UTC0", [] {
        // Zero is a time like any other, and the day keeps its leading zero.
        EXPECT_EQ(FormatMessageDate(0), "Thu, 01 Jan 1970 00:00:00 +0000");
        EXPECT_EQ(FormatMessageDate(1709164800), "Thu, 29 Feb 2024 00:00:00 +0000");
    });
}

// The domain of a msg-id of this writer's form, "<" dot-atom "@" domain ">",
// or an empty text when the id has another form.
std::string MessageIdDomainOf(const std::string& id) {
    const std::size_t at = id.find('@');
    // "<a@b>", five characters, is the shortest id accepted. These checks also keep the lengths
    // computed below from wrapping around.
    if (id.size() < 5 || id.front() != '<' || id.back() != '>' || at == std::string::npos)
        return "";
    const std::string left = id.substr(1, at - 1);
    const std::string domain = id.substr(at + 1, id.size() - at - 2);
    for (const std::string& atom : {left, domain}) {
        if (atom.empty() || atom.front() == '.' || atom.back() == '.' ||
            atom.find("..") != std::string::npos ||
            atom.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                   "0123456789.-") != std::string::npos)
            return "";
    }
    return domain;
}

TEST(MessageStamp, MessageIdUniqueAtSenderDomain) {
    const struct {
        const char* sender;
        const char* domain;
    } cases[] = {
        {"info@example.org", "example.org"},
        {"a@b@mail.example.de", "mail.example.de"},
        {"", "localhost"},
        {"nobody", "localhost"},
        {"trailing@", "localhost"},
        {"x@bad>domain", "localhost"},
        {"x@[127.0.0.1]", "localhost"},
        {"x@.example.org", "localhost"},
        {"x@example..org", "localhost"},
        {"x@example.org.", "localhost"},
    };
    // Holds the parts left of the '@' over all senders: whole ids could differ by their domain
    // alone and hide a repeat.
    std::set<std::string> seen;
    for (const auto& c : cases) {
        const MessageStamp stamp = MakeMessageStamp(c.sender);
        EXPECT_EQ(MessageIdDomainOf(stamp.messageId), c.domain) << stamp.messageId;
        const std::string left = stamp.messageId.substr(0, stamp.messageId.find('@'));
        EXPECT_TRUE(seen.insert(left).second) << "repeated " << stamp.messageId;
    }
}

// No stamp is set here, unlike in Render, so the first writing has to supply one. A second writing
// with a new date or id would differ from the first text.
TEST(MessageStamp, MadeOnceAndReusedOnRewrite) {
    MailMessage message("s", "t", "a@example.org");
    const std::string first = Joined(WrittenBlocks(message));
    const MessageStamp stamp = message.GetStamp();
    EXPECT_FALSE(stamp.date.empty());
    EXPECT_NE(stamp.messageId.find("@example.org>"), std::string::npos);
    EXPECT_EQ(Joined(WrittenBlocks(message)), first);
    EXPECT_NE(first.find("\r\nDate: " + stamp.date + "\r\nMessage-ID: " + stamp.messageId +
                         "\r\nMIME-Version: 1.0\r\n"),
              std::string::npos);
}

}  // namespace
