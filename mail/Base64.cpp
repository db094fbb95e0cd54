#include "Base64.h"

namespace {

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 18 groups of three bytes fill one line of 72 characters.
constexpr std::size_t lineChars = 72;
constexpr std::size_t lineBytes = lineChars / 4 * 3;

char* EncodeGroups(char* out, const unsigned char* in, std::size_t groups) {
    for (std::size_t i = 0; i < groups; ++i, in += 3) {
        const unsigned value = unsigned(in[0]) << 16 | unsigned(in[1]) << 8 | in[2];
        *out++ = alphabet[value >> 18];
        *out++ = alphabet[value >> 12 & 63];
        *out++ = alphabet[value >> 6 & 63];
        *out++ = alphabet[value & 63];
    }
    return out;
}

}  // namespace

std::size_t Base64Size(std::size_t length) {
    const std::size_t chars = (length + 2) / 3 * 4;
    return chars + chars / lineChars * 2;
}

void AppendBase64(std::string& out, const unsigned char* data, std::size_t length) {
    const std::size_t start = out.size();
    out.resize(start + Base64Size(length));
    char* p = &out[start];

    const unsigned char* const end = data + length;
    while (std::size_t(end - data) >= lineBytes) {
        p = EncodeGroups(p, data, lineBytes / 3);
        *p++ = '\r';
        *p++ = '\n';
        data += lineBytes;
    }
    const std::size_t rest = end - data;
    p = EncodeGroups(p, data, rest / 3);
    data += rest / 3 * 3;
    if (rest % 3 == 1) {
        *p++ = alphabet[data[0] >> 2];
        *p++ = alphabet[(data[0] & 3) << 4];
        *p++ = '=';
        *p++ = '=';
    } else if (rest % 3 == 2) {
        *p++ = alphabet[data[0] >> 2];
        *p++ = alphabet[(data[0] & 3) << 4 | data[1] >> 4];
        *p++ = alphabet[(data[1] & 15) << 2];
        *p++ = '=';
    }
}

std::string EncodeBase64(const unsigned char* data, std::size_t length) {
    std::string out;
    AppendBase64(out, data, length);
    return out;
}
