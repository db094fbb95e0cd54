#include "Base64.h"

#include <cstring>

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
constexpr std::size_t lineChars = 72;
constexpr std::size_t lineBytes = lineChars / 4 * 3;

char* EncodeGroups(char* out, const unsigned char* in, std::size_t groups) {
    for (std::size_t i = 0; i < groups; ++i, in += 3) {
        const unsigned value = unsigned(in[0]) << 16 | unsigned(in[1]) << 8 | in[2];
        std::memcpy(out, charPairs.pair[value >> 12], 2);
        std::memcpy(out + 2, charPairs.pair[value & 4095], 2);
        out += 4;
    }
    return out;
}

// Also right when out overlaps the input from below, as in
// EncodeBase64InPlace: every group is read whole before it is written.
void Encode(const unsigned char* data, std::size_t length, char* out) {
    const unsigned char* const end = data + length;
    while (std::size_t(end - data) >= lineBytes) {
        out = EncodeGroups(out, data, lineBytes / 3);
        *out++ = '\r';
        *out++ = '\n';
        data += lineBytes;
    }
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
