// Numbers and counted nouns in the program's German texts (UTF-8), so that
// every window line, report and cause writes them alike: "10.000", and
// "1 doppelte Adresse" beside "2 doppelte Adressen". Lines that scripts read
// (zepo-send's "gefunden: N") keep plain digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Digits in groups of three, joined by dots: 1234567 is "1.234.567".
std::string GroupedNumber(std::uint64_t n);

// n grouped, a blank, then one when n is 1 and many otherwise.
std::string CountOf(std::uint64_t n, std::string_view one, std::string_view many);
