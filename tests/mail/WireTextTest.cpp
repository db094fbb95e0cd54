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

TEST(WireText, ReplaceLineBreaks) {
    std::string text = "a\rb\nc\r\nd";
    ReplaceLineBreaks(text);
    EXPECT_EQ(text, "a b c  d");
}

TEST(WireText, FromWireTextKeepsEveryByte) {
    const std::string bytes("A\0B\r\n\xE4\xFF\x80Z", 9);
    const wxString text = FromWireText(bytes);
    ASSERT_EQ(text.length(), 9u);
    EXPECT_EQ(text[1].GetValue(), 0u);
    EXPECT_EQ(text[5].GetValue(), 0xE4u);
    EXPECT_EQ(ToWireText(text), bytes);
}

}  // namespace
