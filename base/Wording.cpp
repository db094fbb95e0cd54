/*
 * Builds German number texts; CountOf takes its digits from GroupedNumber.
 */
#include "Wording.h"

std::string GroupedNumber(std::uint64_t n) {
    std::string digits = std::to_string(n);
    // Works from the right: 1234567 becomes 1234.567, then 1.234.567.
    for (std::size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, ".");
    return digits;
}

std::string CountOf(std::uint64_t n, std::string_view one, std::string_view many) {
    std::string text = GroupedNumber(n);
    text += ' ';
    text += n == 1 ? one : many;
    return text;
}
