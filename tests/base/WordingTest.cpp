/*
 * Checks GroupedNumber, which puts a dot between groups of three digits, and CountOf, which puts
 * such a number before the singular or plural wording.
 */
#include "Wording.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(Wording, GroupsDigitsInThreesAndPicksTheNumberOfTheNoun) {
    const struct {
        std::uint64_t n;
        const char* grouped;
        const char* counted;
    } cases[] = {
        {0, "0", "0 Empfänger haben"},
        {1, "1", "1 Empfänger hat"},
        {2, "2", "2 Empfänger haben"},
        {999, "999", "999 Empfänger haben"},
        {1000, "1.000", "1.000 Empfänger haben"},
        {10000, "10.000", "10.000 Empfänger haben"},
        {1234567, "1.234.567", "1.234.567 Empfänger haben"},
        {UINT64_MAX, "18.446.744.073.709.551.615", "18.446.744.073.709.551.615 Empfänger haben"},
    };
    // Of these counts only 1 takes the first wording; 0 takes the second. The largest 64-bit value
    // has 20 digits, so its first group has two.
    for (const auto& c : cases) {
        EXPECT_EQ(GroupedNumber(c.n), c.grouped);
        EXPECT_EQ(CountOf(c.n, "Empfänger hat", "Empfänger haben"), c.counted);
    }
}

}  // namespace
