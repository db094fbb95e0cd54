// The envelope's repeats: two addresses are one when they are equal after
// lower-casing A to Z, and nothing else folds; the first spelling stays.
// Checked against a plain quadratic reference and on a few lists spelt out.
#include "Envelope.h"

#include "EventLoops.h"
#include "MailMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

bool SameIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = char(y + 32);
        if (x != y)
            return false;
    }
    return true;
}

// The walk with every address that equals an earlier one dropped: quadratic,
// and obviously right.
std::vector<std::string_view> Reference(const MailMessage& message) {
    std::vector<std::string_view> kept;
    for (std::size_t i = 0; i < message.GetRecipientCount(); ++i) {
        const std::string_view address = message.RecipientAt(i);
        bool repeat = false;
        for (std::string_view earlier : kept)
            repeat = repeat || SameIgnoringAsciiCase(earlier, address);
        if (!repeat)
            kept.push_back(address);
    }
    return kept;
}

void ExpectAsReference(const MailMessage& message) {
    const std::vector<std::string_view> expected = Reference(message);
    const Envelope envelope = EnvelopeOf(message);
    EXPECT_EQ(envelope.recipients, expected);
    EXPECT_EQ(envelope.duplicates, message.GetRecipientCount() - expected.size());

    EnvelopeWalk walk(message);
    std::vector<std::string_view> walked;
    for (std::string_view address; walk.Next(address);)
        walked.push_back(address);
    EXPECT_EQ(walked, expected);
    EXPECT_EQ(walk.Duplicates(), envelope.duplicates);
}

// The hash takes eight bytes at a time and the last ones as a word that
// overlaps the one before: every length up to five words, with the letter
// case changed and with one byte changed at each place.
TEST(Envelope, RepeatsInAnyLetterCaseAtEveryLengthAndPlace) {
    const std::string pattern = "aB3.c-D_e~f@Gh9iJ.kLmN0oPq-R.sTuV_wXyZ1234567";
    MailMessage message("s", "t", "a@b.de");
    for (std::size_t length = 1; length <= 41; ++length) {
        const std::string address = pattern.substr(0, length);
        std::string upper = address, lower = address;
        for (char& c : upper)
            c = c >= 'a' && c <= 'z' ? char(c - 32) : c;
        for (char& c : lower)
            c = c >= 'A' && c <= 'Z' ? char(c + 32) : c;
        message.AddCheckedListRecipient(address);
        message.AddCheckedListRecipient(upper);
        message.AddCheckedListRecipient(lower);
        for (std::size_t at = 0; at < length; ++at) {
            std::string other = lower;
            other[at] = other[at] == '#' ? '%' : '#';
            message.AddCheckedListRecipient(other);
        }
    }
    ExpectAsReference(message);
    EXPECT_GT(EnvelopeOf(message).duplicates, 80u);
}

// Setting the 0x20 bit, as the hash does, makes more pairs alike than the
// letters: those must stay apart, beyond ASCII too.
TEST(Envelope, OnlyAsciiLettersFold) {
    MailMessage message("s", "t", "a@b.de");
    for (const char* address : {"x@y.de", "x`y.de", "x_y@d", "x\x7Fy@d", "[a]@d", "{a}@d", "a^@d",
                                "a~@d", "\\@d", "|@d", "\xC4@d", "\xE4@d", "\xC4@D"})
        message.AddCheckedListRecipient(address);
    message.AddRecipient("\"X Y\"@Y.DE");
    message.AddRecipient("\"x y\"@y.de");
    ExpectAsReference(message);
    EXPECT_EQ(EnvelopeOf(message).duplicates, 2u);
}

// Tables of many sizes, so that slots fill up and probe past each other.
TEST(Envelope, ManyListsOfRepeats) {
    for (int count : {0, 1, 15, 16, 17, 1000, 5000}) {
        MailMessage message("s", "t", "a@b.de");
        for (int i = 0; i < count; ++i) {
            const std::string address = "r" + std::to_string(i * 7919 % (count / 3 + 1)) + "@x.de";
            message.AddCheckedListRecipient(i % 2 ? address : "R" + address.substr(1));
        }
        message.AddRecipient("r0@X.DE");
        SCOPED_TRACE(count);
        ExpectAsReference(message);
    }
}

TEST(Envelope, KeepsTheFirstOfEveryAddressInAnyLetterCase) {
    MailMessage message("s", "t", "absender@example.org");
    for (const char* address : {"Anna@Example.org", "bert@example.org", "anna@example.ORG",
                                "carla@example.org", "BERT@EXAMPLE.ORG", "anna@example.org."})
        message.AddCheckedListRecipient(address);
    message.AddRecipient("Carla@example.org");
    const Envelope envelope = EnvelopeOf(message);
    EXPECT_EQ(envelope.recipients,
              (std::vector<std::string_view>{"Anna@Example.org", "bert@example.org",
                                             "carla@example.org", "anna@example.org."}));
    EXPECT_EQ(envelope.duplicates, 3u);
}

TEST(Envelope, HandlesManyAddressesAndOnlyAsciiFolds) {
    MailMessage message("s", "t", "absender@example.org");
    for (int i = 0; i < 20000; ++i)
        message.AddCheckedListRecipient("r" + std::to_string(i % 15000) + "@example.org");
    // Bytes above ASCII are compared as they are: \xC4 is not \xE4.
    message.AddCheckedListRecipient("\xC4@example.org");
    message.AddCheckedListRecipient("\xE4@example.org");
    const Envelope envelope = EnvelopeOf(message);
    EXPECT_EQ(envelope.recipients.size(), 15002u);
    EXPECT_EQ(envelope.duplicates, 5000u);
    EXPECT_EQ(envelope.recipients[14999], "r14999@example.org");
}

// Given up, the walk stops at the end of the 65,536 places it is in: in a job
// whose token is set before it walks, whether the places are kept or left out
// as repeats (a list of one address, a million times, keeps one).
TEST(Envelope, StopsWithinItsChunkOnceCancelled) {
    for (const bool repeats : {false, true}) {
        SCOPED_TRACE(repeats ? "one address again and again" : "every address another");
        MailMessage message("s", "t", "absender@example.org");
        for (int i = 0; i < 200000; ++i)
            message.AddCheckedListRecipient(repeats ? "r@example.org"
                                                    : "r" + std::to_string(i) + "@example.org");
        Envelope envelope;
        RunCancelled([&](const CancelToken& cancel) { envelope = EnvelopeOf(message, cancel); });
        const std::size_t walked = envelope.recipients.size() + envelope.duplicates;
        EXPECT_GT(walked, 0u);
        EXPECT_LE(walked, 65536u);
    }
}

// The same address in another letter case of its ASCII letters, and nothing
// else: every length around a word's, every pair of bytes that differ in the
// bit that tells ASCII cases apart, against a byte-by-byte comparison.
TEST(SameEnvelopeAddress, IgnoresTheCaseOfAsciiLettersAlone) {
    auto reference = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            const unsigned char x = a[i], y = b[i];
            const unsigned char lx = x >= 'A' && x <= 'Z' ? x + 32 : x;
            const unsigned char ly = y >= 'A' && y <= 'Z' ? y + 32 : y;
            if (lx != ly)
                return false;
        }
        return true;
    };
    for (std::size_t length = 1; length <= 20; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
            for (int byte = 0; byte < 256; ++byte) {
                std::string a(length, 'x');
                a[at] = static_cast<char>(byte);
                std::string b = a;
                b[at] = static_cast<char>(byte ^ 0x20);
                ASSERT_EQ(SameEnvelopeAddress(a, b), reference(a, b))
                    << length << " " << at << " " << byte;
                ASSERT_TRUE(SameEnvelopeAddress(a, a));
            }
        }
    }
    EXPECT_TRUE(SameEnvelopeAddress("Kunde.Nummer.42@Example.ORG", "kunde.nummer.42@example.org"));
    EXPECT_FALSE(SameEnvelopeAddress("kunde@example.org", "kunde@example.orh"));
    EXPECT_FALSE(SameEnvelopeAddress("a@b", "a@bc"));
}

}  // namespace
