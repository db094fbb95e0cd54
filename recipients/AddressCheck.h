// The check that a cell of a recipient-list file's address column must pass
// to become a recipient: at least three bytes, only letters, digits and
// "-._~@", exactly one "@", neither first nor last. A shape test on bytes;
// it looks nothing up.
//
// Inline: the reading of a list asks it for every cell, millions of times.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace address_check {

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

inline constexpr std::array<bool, 256> allowedAddressChars = MakeAllowedAddressChars();

#ifdef __SSE2__

// Whether each of 16 bytes is one of the allowed ones, as a byte mask. With
// the 0x20 bit set, the ASCII letters and only they fall in "a" to "z".
inline __m128i AllowedBytes(__m128i c) {
    const auto below = [](__m128i v, char first, char count) {
        const __m128i offset = _mm_sub_epi8(v, _mm_set1_epi8(first));
        return _mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(char(count - 1))), offset);
    };
    const __m128i letter = below(_mm_or_si128(c, _mm_set1_epi8(0x20)), 'a', 26);
    const __m128i digit = below(c, '0', 10);
    const __m128i dashOrDot = below(c, '-', 2);
    const __m128i sign = _mm_or_si128(
        _mm_cmpeq_epi8(c, _mm_set1_epi8('@')),
        _mm_or_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8('_')), _mm_cmpeq_epi8(c, _mm_set1_epi8('~'))));
    return _mm_or_si128(_mm_or_si128(letter, digit), _mm_or_si128(dashOrDot, sign));
}

// 16 bytes a step; the last step ends with the text and overlaps the one
// before, whose bytes it leaves out of the count of "@". No branch but the
// loop's: an address is mostly valid, and its "@" anywhere.
[[gnu::always_inline]] inline bool IsValidLongAddress(const char* bytes, std::size_t length) {
    unsigned allowed = 0xFFFF;
    unsigned atCount = 0;
    std::size_t atPosition = 0;
    for (std::size_t i = 0; i < length; i += 16) {
        const std::size_t start = std::min(i, length - 16);
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + start));
        allowed &= unsigned(_mm_movemask_epi8(AllowedBytes(c)));
        const unsigned ats =
            unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(c, _mm_set1_epi8('@')))) >> (i - start);
        // Two in one step count as two.
        atCount += (ats != 0) + ((ats & (ats - 1)) != 0);
        atPosition = ats != 0 ? i + unsigned(__builtin_ctz(ats)) : atPosition;
    }
    return allowed == 0xFFFF && atCount == 1 && atPosition != 0 && atPosition != length - 1;
}

#endif

}  // namespace address_check

// Always inlined: a call per cell costs the reading of a long list more than
// the check itself.
[[gnu::always_inline]] inline bool IsValidAddress(const char* bytes, std::size_t length) {
    using namespace address_check;
    if (length < 3)
        return false;
#ifdef __SSE2__
    if (length >= 16)
        return IsValidLongAddress(bytes, length);
#endif
    std::size_t atCount = 0;
    std::size_t atPosition = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (!allowedAddressChars[c])
            return false;
        if (c == '@') {
            if (++atCount > 1)
                return false;
            atPosition = i;
        }
    }
    return atCount == 1 && atPosition != 0 && atPosition != length - 1;
}

inline bool IsValidAddress(const std::string& address) {
    return IsValidAddress(address.data(), address.size());
}
