/*
 * Tests an address's shape in one pass over its bytes, looking each up in a table built at compile
 * time and stopping at the first byte that rules it out.
 */
#include "AddressCheck.h"

#include <array>

namespace {

constexpr std::array<bool, 256> MakeAllowedAddressChars() {
    std::array<bool, 256> allowed{};
    for (unsigned char c : {'-', '.', '@', '_', '~'})
        allowed[c] = true;
    for (int c = '0'; c <= '9'; ++c)
        allowed[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c)
        allowed[c] = true;
    for (int c = 'a'; c <= 'z'; ++c)
        allowed[c] = true;
    return allowed;
}

constexpr std::array<bool, 256> allowedAddressChars = MakeAllowedAddressChars();

}  // namespace

bool IsValidAddress(const char* bytes, std::size_t length) {
    if (length < 3)
        return false;
    std::size_t atCount = 0;
    std::size_t atPosition = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // Where char is signed, a byte above 0x7F would otherwise index the table with a negative
        // number.
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (!allowedAddressChars[c])
            return false;
        if (c == '@') {
            if (++atCount > 1)
                return false;
            atPosition = i;
        }
    }
    // "a@b" passes with atPosition 1; "ab@" fails, as 2 is length - 1.
    return atCount == 1 && atPosition != 0 && atPosition != length - 1;
}
