#include "Base64.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define ZEPO_BASE64_X86 1
#include <immintrin.h>
#endif

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters for every 12-bit value: half the look-ups of one
// character per 6 bits, in a table that stays in the first-level cache.
struct CharPairs {
    char pair[4096][2];

    constexpr CharPairs() : pair() {
        for (int i = 0; i < 4096; ++i) {
            pair[i][0] = alphabet[i >> 6];
            pair[i][1] = alphabet[i & 63];
        }
    }
};
constexpr CharPairs charPairs;

// 18 groups of three bytes fill one line of 72 characters.
constexpr std::size_t lineChars = base64LineChars;
constexpr std::size_t lineBytes = base64LineBytes;

char* EncodeGroups(char* out, const unsigned char* in, std::size_t groups) {
    for (std::size_t i = 0; i < groups; ++i, in += 3) {
        const unsigned value = unsigned(in[0]) << 16 | unsigned(in[1]) << 8 | in[2];
        std::memcpy(out, charPairs.pair[value >> 12], 2);
        std::memcpy(out + 2, charPairs.pair[value & 4095], 2);
        out += 4;
    }
    return out;
}

// Encoders of whole lines: each line of 54 bytes becomes 72 characters and
// CR LF. Each reads a line whole before it writes any of it, so the output
// may overlap the input from below as in EncodeBase64InPlace: the writer,
// 20 bytes a line slower than the reader, stays behind the next line.
using LineEncoder = char* (*)(const unsigned char* in, std::size_t lines, char* out);

char* ScalarLines(const unsigned char* in, std::size_t lines, char* out) {
    for (; lines > 0; --lines, in += lineBytes) {
        out = EncodeGroups(out, in, lineBytes / 3);
        *out++ = '\r';
        *out++ = '\n';
    }
    return out;
}

#ifdef ZEPO_BASE64_X86

// The vector encoders load 16 bytes for each 12 they encode, so they read up
// to this many bytes past a line's end.
constexpr std::size_t overread = 4;

// The vector steps, after Muła and Lemire, "Faster Base64 Encoding and
// Decoding Using AVX2 Instructions" (2018): within each 16 bytes, the 12 at
// the bottom are spread so that each 32-bit word holds one group of three
// bytes, two multiplies move each 6-bit value into a byte of its own, and a
// table of 16 offsets turns the values into characters.

// The groups (b0, b1, b2) as words with the bytes b1, b0, b2, b1.
__attribute__((target("ssse3"))) __m128i SpreadGroups(__m128i bytes) {
    return _mm_shuffle_epi8(bytes,
                            _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
}

// Each byte of the result one 6-bit value, in the order of the characters.
__attribute__((target("ssse3"))) __m128i SixBitValues(__m128i words) {
    const __m128i high = _mm_mulhi_epu16(_mm_and_si128(words, _mm_set1_epi32(0x0FC0FC00)),
                                         _mm_set1_epi32(0x04000040));
    const __m128i low = _mm_mullo_epi16(_mm_and_si128(words, _mm_set1_epi32(0x003F03F0)),
                                        _mm_set1_epi32(0x01000010));
    return _mm_or_si128(high, low);
}

// The offset from a value to its character depends on its range: 0-25 "A",
// 26-51 "a", 52-61 "0", 62 "+", 63 "/". Saturating subtraction maps 0-51
// to 0, 52-61 to 1-10, 62 to 11 and 63 to 12; 0-25 are then set to 13.
__attribute__((target("ssse3"))) __m128i Characters(__m128i values) {
    __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
    range = _mm_or_si128(
        range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), values), _mm_set1_epi8(13)));
    const __m128i offsets =
        _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    return _mm_add_epi8(_mm_shuffle_epi8(offsets, range), values);
}

// 12 bytes from in (16 read) to 16 characters.
__attribute__((target("ssse3"))) __m128i Encode12(const unsigned char* in) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    return Characters(SixBitValues(SpreadGroups(bytes)));
}

// A line as five steps of 12 bytes, the last one overlapping the one before
// (bytes 42 to 53, characters 56 to 71).
__attribute__((target("ssse3"))) char* Ssse3Lines(const unsigned char* in, std::size_t lines,
                                                  char* out) {
    for (; lines > 0; --lines, in += lineBytes, out += lineChars + 2) {
        const __m128i c0 = Encode12(in);
        const __m128i c1 = Encode12(in + 12);
        const __m128i c2 = Encode12(in + 24);
        const __m128i c3 = Encode12(in + 36);
        const __m128i c4 = Encode12(in + 42);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), c0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), c1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), c2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), c3);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 56), c4);
        out[lineChars] = '\r';
        out[lineChars + 1] = '\n';
    }
    return out;
}

// The same steps on both 128-bit lanes: 24 bytes (12 a lane) to 32
// characters.
__attribute__((target("avx2"))) __m256i Encode24(const unsigned char* in) {
    const __m256i bytes = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12)), 1);
    const __m256i words = _mm256_shuffle_epi8(
        bytes, _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3,
                                5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
    const __m256i values =
        _mm256_or_si256(_mm256_mulhi_epu16(_mm256_and_si256(words, _mm256_set1_epi32(0x0FC0FC00)),
                                           _mm256_set1_epi32(0x04000040)),
                        _mm256_mullo_epi16(_mm256_and_si256(words, _mm256_set1_epi32(0x003F03F0)),
                                           _mm256_set1_epi32(0x01000010)));
    __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    range = _mm256_or_si256(range, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), values),
                                                    _mm256_set1_epi8(13)));
    const __m256i offsets =
        _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                         '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                         'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                         '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    return _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), values);
}

// A line as two steps of 24 bytes and one of 12 that overlaps the second
// (bytes 42 to 53, characters 56 to 71).
__attribute__((target("avx2"))) char* Avx2Lines(const unsigned char* in, std::size_t lines,
                                                char* out) {
    for (; lines > 0; --lines, in += lineBytes, out += lineChars + 2) {
        const __m256i c0 = Encode24(in);
        const __m256i c1 = Encode24(in + 24);
        const __m128i c2 = Encode12(in + 42);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), c0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), c1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 56), c2);
        out[lineChars] = '\r';
        out[lineChars + 1] = '\n';
    }
    return out;
}

// With AVX-512 VBMI a byte permutation spreads the groups, one shift per
// byte takes each 6-bit value out, and a second permutation over the 64
// characters looks them up. A line is two steps of 48 bytes: bytes 0 to 47
// to characters 0 to 63, and bytes 6 to 53 to characters 8 to 71. The loads
// are masked to the 48 bytes.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) __m512i Encode48(const unsigned char* in) {
    const __m512i bytes = _mm512_maskz_loadu_epi8(0x0000FFFFFFFFFFFFull, in);
    const __m512i spread = _mm512_set_epi8(
        46, 47, 45, 46, 43, 44, 42, 43, 40, 41, 39, 40, 37, 38, 36, 37, 34, 35, 33, 34, 31, 32, 30,
        31, 28, 29, 27, 28, 25, 26, 24, 25, 22, 23, 21, 22, 19, 20, 18, 19, 16, 17, 15, 16, 13, 14,
        12, 13, 10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
    // Within each word b1 b0 b2 b1 the four values start at bits 10, 4,
    // 22 and 16; two words to the 64 bits.
    const __m512i shifts = _mm512_set1_epi64(0x3036242A1016040Aull);
    // The zero-masked forms with every byte taken: the plain ones start from
    // an undefined register, which GCC 12 warns about.
    constexpr __mmask64 all = ~__mmask64(0);
    const __m512i values = _mm512_maskz_multishift_epi64_epi8(
        all, shifts, _mm512_maskz_permutexvar_epi8(all, spread, bytes));
    const __m512i characters = _mm512_loadu_si512(alphabet);
    return _mm512_maskz_permutexvar_epi8(all, values, characters);
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) char* Avx512VbmiLines(
    const unsigned char* in, std::size_t lines, char* out) {
    for (; lines > 0; --lines, in += lineBytes, out += lineChars + 2) {
        const __m512i c0 = Encode48(in);
        const __m512i c1 = Encode48(in + 6);
        _mm512_storeu_si512(out, c0);
        _mm512_storeu_si512(out + 8, c1);
        out[lineChars] = '\r';
        out[lineChars + 1] = '\n';
    }
    return out;
}

#endif  // ZEPO_BASE64_X86

LineEncoder EncoderFor(Base64Isa isa) {
#ifdef ZEPO_BASE64_X86
    switch (isa) {
        case Base64Isa::Avx512Vbmi:
            return Avx512VbmiLines;
        case Base64Isa::Avx2:
            return Avx2Lines;
        case Base64Isa::Ssse3:
            return Ssse3Lines;
        case Base64Isa::Scalar:
            break;
    }
#else
    (void)isa;
#endif
    return ScalarLines;
}

Base64Isa BestIsa() {
    const std::vector<Base64Isa> isas = SupportedBase64Isas();
    return isas.back();
}

std::atomic<Base64Isa> chosenIsa{BestIsa()};

// Also right when out overlaps the input from below, as in
// EncodeBase64InPlace: every group is read whole before it is written.
void Encode(const unsigned char* data, std::size_t length, char* out) {
    const unsigned char* const end = data + length;
    std::size_t lines = length / lineBytes;
#ifdef ZEPO_BASE64_X86
    const Base64Isa isa = chosenIsa.load(std::memory_order_relaxed);
    if (isa != Base64Isa::Scalar && length >= overread) {
        // The last line goes the scalar way unless the bytes read past it
        // are there.
        const std::size_t vectorLines = std::min(lines, (length - overread) / lineBytes);
        out = EncoderFor(isa)(data, vectorLines, out);
        data += vectorLines * lineBytes;
        lines -= vectorLines;
    }
#endif
    out = ScalarLines(data, lines, out);
    data += lines * lineBytes;
    const std::size_t rest = end - data;
    out = EncodeGroups(out, data, rest / 3);
    data += rest / 3 * 3;
    if (rest % 3 == 1) {
        const unsigned b0 = data[0];
        *out++ = alphabet[b0 >> 2];
        *out++ = alphabet[(b0 & 3) << 4];
        *out++ = '=';
        *out++ = '=';
    } else if (rest % 3 == 2) {
        const unsigned b0 = data[0];
        const unsigned b1 = data[1];
        *out++ = alphabet[b0 >> 2];
        *out++ = alphabet[(b0 & 3) << 4 | b1 >> 4];
        *out++ = alphabet[(b1 & 15) << 2];
        *out++ = '=';
    }
    // 52 or 53 bytes: the padding completes a line of 72.
    if ((rest + 2) / 3 * 4 == lineChars) {
        *out++ = '\r';
        *out++ = '\n';
    }
}

}  // namespace

std::vector<Base64Isa> SupportedBase64Isas() {
    std::vector<Base64Isa> isas{Base64Isa::Scalar};
#ifdef ZEPO_BASE64_X86
    // Static initialisers run before the library's own cpu check may have.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("ssse3"))
        isas.push_back(Base64Isa::Ssse3);
    if (__builtin_cpu_supports("avx2"))
        isas.push_back(Base64Isa::Avx2);
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi"))
        isas.push_back(Base64Isa::Avx512Vbmi);
#endif
    return isas;
}

void UseBase64Isa(Base64Isa isa) {
    chosenIsa.store(isa, std::memory_order_relaxed);
}

Base64Isa UsedBase64Isa() {
    return chosenIsa.load(std::memory_order_relaxed);
}

std::size_t Base64Size(std::size_t length) {
    const std::size_t chars = (length + 2) / 3 * 4;
    return chars + chars / lineChars * 2;
}

void AppendBase64(std::string& out, const unsigned char* data, std::size_t length) {
    const std::size_t start = out.size();
    out.resize(start + Base64Size(length));
    Encode(data, length, &out[start]);
}

void EncodeBase64InPlace(char* text, std::size_t length) {
    const auto* data = reinterpret_cast<const unsigned char*>(text + Base64Size(length) - length);
    Encode(data, length, text);
}

std::string EncodeBase64(const unsigned char* data, std::size_t length) {
    std::string out;
    AppendBase64(out, data, length);
    return out;
}
