/*
 * Pins down which strings IsSmtpMailbox accepts, using one table of addresses with the expected
 * verdict and a short reason. A single loop passes each text to the function and compares the
 * result, so a new rule needs only a new row. Rows share no state and their order does not matter.
 */
#include "Mailbox.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The length limit counts the whole address: "a@" plus 252 letters is 254 bytes and passes, one
// letter more fails. That 252-letter domain is a single label, so a 63-byte cap per label would
// break the row.
TEST(Mailbox, AcceptsWhatRfc5321CallsAMailboxAndNothingElse) {
    const struct {
        // A std::string, because the two length rows are built by concatenation.
        std::string text;
        bool valid;
        const char* why;
    } cases[] = {
        {"a@b", true, "shortest"},
        {"first.last+tag@sub.example-mail.org", true, "dot-string with atext, inner hyphen"},
        {"!#$%&'*+-/=?^_`{|}~@x.de", true, "every atext character"},
        {"\"a b@c\"@x.de", true, "quoted local part with blank and @"},
        {"\"\"@x.de", true, "empty quoted string"},
        {"\"a\\\"b\"@x.de", true, "quoted pair"},
        {"a@[127.0.0.1]", true, "IPv4 literal"},
        {"a@[IPv6:::1]", true, "IPv6 literal"},
        {"a@[x-tag:opaque]", true, "general literal"},
        {"a@" + std::string(252, 'b'), true, "254 bytes"},
        {"a@" + std::string(253, 'b'), false, "255 bytes"},
        {"", false, "empty"},
        {"a", false, "no @"},
        {"@x.de", false, "empty local part"},
        {"a@", false, "empty domain"},
        {".a@x.de", false, "leading dot"},
        {"a.@x.de", false, "trailing dot"},
        {"a..b@x.de", false, "doubled dot"},
        {"a b@x.de", false, "blank outside quotes"},
        {"a@b@x.de", false, "second @ outside quotes"},
        {"\"a\"b\"@x.de", false, "bare quote inside"},
        {"\"a\\\"@x.de", false, "quote escaped away"},
        {"\"a\x01\"@x.de", false, "control inside quotes"},
        {"a@-x.de", false, "label starts with hyphen"},
        {"a@x-.de", false, "label ends with hyphen"},
        {"a@x..de", false, "empty label"},
        {"a@x.de.", false, "trailing dot in domain"},
        {"a@x_y.de", false, "underscore in domain"},
        {"a@[1.2.3]", false, "IPv4 literal too short"},
        {"a@[1.2.3.4.5]", false, "IPv4 literal too long"},
        {"a@[1.2.3.0256]", false, "four digits"},
        {"a@[IPv6:1::2::3]", false, "two ::"},
        {"a@[:x]", false, "general literal without tag"},
        {"a@[x:]", false, "general literal without content"},
        {"a@x.de>", false, "closing bracket"},
        {"<a@x.de>", false, "angle brackets"},
        {"a@x.de\r\nRSET", false, "line break"},
        {"M\xFCller@x.de", false, "8-bit byte"},
    };
    // EXPECT_EQ rather than ASSERT_EQ lets the remaining rows run after a mismatch.
    for (const auto& c : cases)
        EXPECT_EQ(IsSmtpMailbox(c.text), c.valid) << c.why << ": " << c.text;
}

}  // namespace
