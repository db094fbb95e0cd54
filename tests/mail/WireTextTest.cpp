#include "WireText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(WireText, Latin1WhenEveryCharacterFits) {
    const struct {
        const char* utf8;
        std::string wire;
        bool latin1;
    } cases[] = {
        {"", "", true},
        {"plain ASCII", "plain ASCII", true},
        {"Gr\xC3\xBC\xC3\x9F"
         "e \xC3\xBF",
         "Gr\xFC\xDF"
         "e \xFF",
         true},
        // One character outside ISO-8859-1 makes the whole text UTF-8, the
        // umlaut included.
        {"5 \xE2\x82\xAC f\xC3\xBCr", "5 \xE2\x82\xAC f\xC3\xBCr", false},
        {"\xF0\x9F\x93\x8E", "\xF0\x9F\x93\x8E", false},
    };
    for (const auto& c : cases) {
        bool latin1 = !c.latin1;
        EXPECT_EQ(ToWireText(wxString::FromUTF8(c.utf8), &latin1), c.wire) << c.utf8;
        EXPECT_EQ(latin1, c.latin1) << c.utf8;
    }
}

TEST(WireText, BlankControlCharactersKeepsTabAndEightBitBytes) {
    std::string text("a\rb\nc\r\nd\x1B[1m\a\x7F\te\xE4\x9B\0f", 20);
    BlankControlCharacters(text);
    EXPECT_EQ(text, "a b c  d [1m  \te\xE4\x9B f");
}

TEST(WireText, DisplayTextReadsUtf8OrLatin1AndDefusesControlCharacters) {
    const struct {
        std::string bytes;
        const char* shown;  // UTF-8
    } cases[] = {
        {"550 M\xC3\xBCller unbekannt", "550 M\xC3\xBCller unbekannt"},  // valid UTF-8
        {"550 M\xFCller unbekannt", "550 M\xC3\xBCller unbekannt"},      // ISO-8859-1
        {"a\tb\nc", "a\tb\nc"},                                          // kept
        {"x\x1B[2Jy\rz", "x?[2Jy?z"},                                    // escape sequence and CR
        {std::string("a\0b", 3), "a?b"},
        {"\xC2\x9B"
         "31m",
         "?31m"},  // C1 control as UTF-8
        // Bidirectional override and isolate, as a file name could carry them.
        {"rechnung\xE2\x80\xAE"
         "fdp.exe \xE2\x81\xA6x\xE2\x81\xA9",
         "rechnung?fdp.exe ?x?"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DisplayText(c.bytes).utf8_string(), c.shown) << c.shown;
}

// A server's text never starts a line of its own: a bare LF could otherwise
// print "versendet: 999" where a script reads the counts.
TEST(WireText, OneLineTextBlanksEveryControlCharacter) {
    const struct {
        std::string bytes;
        const char* shown;  // UTF-8
    } cases[] = {
        {"550 5.1.1 nope\nversendet: 999", "550 5.1.1 nope versendet: 999"},
        {"553-5.1.8 a\n553 5.1.8 b", "553-5.1.8 a 553 5.1.8 b"},  // a reply's lines
        {"a\rb\tc\x0B\x0C\x1B[2Jd\x7F", "a b c   [2Jd "},
        {std::string("a\0b", 3), "a b"},
        {"\xC2\x85next line \xC2\x9B"
         "31m",
         " next line  31m"},                        // C1 controls (NEL, CSI) as UTF-8
        {"550 M\xFCller\r", "550 M\xC3\xBCller "},  // ISO-8859-1
        {"550 \xE2\x80\xAE"
         "x",
         "550 ?x"},  // a bidi override
    };
    for (const auto& c : cases)
        EXPECT_EQ(OneLineText(c.bytes).utf8_string(), c.shown) << c.shown;
}

}  // namespace
