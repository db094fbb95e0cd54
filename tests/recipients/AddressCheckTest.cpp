/*
 * Checks which texts IsValidAddress accepts, first with a table of single cases and then with two
 * exhaustive sweeps. The sweeps change one byte of an ordinary address, or place one and two @
 * signs in a run of 'x', at many lengths and positions, because a scan that takes several bytes a
 * step can go wrong just where a byte falls at the edge of a step. The tests share no changing
 * state, so their order does not matter.
 */
#include "AddressCheck.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct AddressCase {
    // A std::string rather than a C string, so that a row can hold a NUL: the five bytes a@b, NUL,
    // c must be refused as a whole, while a C string would end at a@b and pass.
    std::string text;
    bool valid;
    const char* why;
};

const AddressCase addressCases[] = {
    {"a@b", true, "shortest text that can pass"},
    {"Max.Mustermann@Example.DE", true, "capital letters pass like small ones"},
    {"info@firma-mueller.de", true, "ordinary address"},
    {"a_b~c-d.e@f", true, "every allowed sign; no dot needed after the @"},
    {".@.", true, "only dots around the @"},
    {"-_@_-", true, "only signs around the @"},
    {"..x..@..y..", true, "dots may lead, trail and follow each other"},
    {"0123456789@0", true, "digits"},
    {"", false, "empty"},
    {"a", false, "one byte"},
    {"@b", false, "two bytes"},
    {"ab", false, "two bytes without @"},
    {"@ab", false, "@ first"},
    {"ab@", false, "@ last"},
    {"abc", false, "no @"},
    {"a@b@c", false, "two @"},
    {"a@@b", false, "two @ side by side"},
    {" a@b", false, "leading blank"},
    {"a@b ", false, "trailing blank"},
    {"a b@c", false, "blank inside"},
    {"a+tag@b.de", false, "plus sign"},
    {"o'neil@b.de", false, "apostrophe"},
    {"a@b.de,", false, "comma"},
    {"<a@b.de>", false, "angle brackets"},
    {"a@b.de\r\n", false, "line break"},
    {"a\tb@c", false, "tab"},
    {std::string("a@b\0c", 5), false, "NUL byte"},
    {"m\xFCller@b.de", false, "Latin-1 umlaut"},
    {"m\xC3\xBCller@b.de", false, "UTF-8 umlaut"},
    {"a@b\x7F", false, "DEL"},
    {"a@b/", false, "slash"},
    {"a=b@c", false, "equals sign"},
    {"a@b:25", false, "colon"},
    {"a@[127.0.0.1]", false, "square brackets"},
    {"\"a\"@b", false, "double quote"},
    {"a%b@c", false, "percent sign"},
};

TEST(AddressCheck, Cases) {
    for (const AddressCase& c : addressCases)
        EXPECT_EQ(IsValidAddress(c.text), c.valid) << c.why << ": \"" << c.text << "\"";
}

// Every byte value at every position of addresses of 3 to 43 bytes (long
// ones are looked at 16 bytes a step, the last step overlapping): only
// ASCII letters, digits and "-._~" keep them valid, and a second "@" breaks
// them.
TEST(AddressCheck, EveryByteAtEveryPosition) {
    const std::string full = "vorname.nachname_1990@mail.example-firma.de";
    for (std::size_t length = 3; length <= full.size(); ++length) {
        // The "@" stays, at most one before the end.
        const std::string address = full.substr(full.size() - length);
        const std::size_t at = address.find('@');
        // A shorter suffix moves the @ towards the front: it is at index 21 of 43 bytes and at
        // index 1 of 23. A suffix that starts with the @ or has none is invalid before any change,
        // so it could not show which bytes are allowed.
        if (at == std::string::npos || at == 0)
            continue;
        for (int b = 0; b < 256; ++b) {
            // strchr also finds the NUL that ends its string, so byte 0 is ruled out first;
            // otherwise it would count as allowed.
            const bool allowed = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') ||
                                 (b >= 'a' && b <= 'z') || (b != 0 && std::strchr("-._~", b));
            for (std::size_t i = 0; i < address.size(); ++i) {
                if (i == at)
                    continue;
                std::string changed = address;
                changed[i] = char(b);
                ASSERT_EQ(IsValidAddress(changed), allowed)
                    << "byte " << b << " at " << i << " of " << address;
            }
        }
    }
}

// One "@" anywhere and two anywhere, at every length up to four steps of 16
// bytes: an "@" in the bytes two steps share counts once.
TEST(AddressCheck, AtSignsAtEveryPlaceAndLength) {
    for (std::size_t length = 3; length <= 64; ++length) {
        for (std::size_t p = 0; p < length; ++p) {
            std::string one(length, 'x');
            one[p] = '@';
            ASSERT_EQ(IsValidAddress(one), p != 0 && p != length - 1) << length << ", @ at " << p;
            // Starting at p + 1 tries each pair once, 2016 pairs at 64 bytes.
            for (std::size_t q = p + 1; q < length; ++q) {
                std::string two = one;
                two[q] = '@';
                ASSERT_FALSE(IsValidAddress(two)) << length << ", @ at " << p << " and " << q;
            }
        }
    }
}

}  // namespace
