#include "Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

std::string HighBytes() {
    std::string bytes;
    for (int b = 0x80; b <= 0xFF; ++b)
        bytes += char(b);
    return bytes;
}

struct Base64Case {
    const char* why;
    std::string input;
    std::string expected;
};

TEST(Base64, EncodesInLinesOf72) {
    const std::string line = Repeat("YWFh", 18) + "\r\n";  // 54 times 'a'
    const Base64Case cases[] = {
        {"empty input, no line break", "", ""},
        {"RFC 4648 vector", "f", "Zg=="},
        {"RFC 4648 vector", "fo", "Zm8="},
        {"RFC 4648 vector", "foo", "Zm9v"},
        {"RFC 4648 vector", "foob", "Zm9vYg=="},
        {"RFC 4648 vector", "fooba", "Zm9vYmE="},
        {"RFC 4648 vector", "foobar", "Zm9vYmFy"},
        {"52 bytes: the padding is the 72nd character", std::string(52, 'a'),
         Repeat("YWFh", 17) + "YQ==\r\n"},
        {"53 bytes", std::string(53, 'a'), Repeat("YWFh", 17) + "YWE=\r\n"},
        {"54 bytes fill one line, which ends in CR LF", std::string(54, 'a'), line},
        {"55 bytes: the rest after the break, no CR LF", std::string(55, 'a'), line + "YQ=="},
        {"56 bytes", std::string(56, 'a'), line + "YWE="},
        {"57 bytes: a full group after the break", std::string(57, 'a'), line + "YWFh"},
        {"108 bytes: two full lines", std::string(108, 'a'), line + line},
        {"NUL bytes", std::string(3, '\0'), "AAAA"},
        {"bytes 0x80 to 0xFF are unsigned", HighBytes(),
         "gIGCg4SFhoeIiYqLjI2Oj5CRkpOUlZaXmJmam5ydnp+goaKjpKWmp6ipqqusra6vsLGys7S1\r\n"
         "tre4ubq7vL2+v8DBwsPExcbHyMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5ufo6err\r\n"
         "7O3u7/Dx8vP09fb3+Pn6+/z9/v8="},
    };
    for (const Base64Case& c : cases) {
        const auto* data = reinterpret_cast<const unsigned char*>(c.input.data());
        EXPECT_EQ(EncodeBase64(data, c.input.size()), c.expected) << c.why;
        EXPECT_EQ(Base64Size(c.input.size()), c.expected.size()) << c.why;
    }
}

TEST(Base64, AppendKeepsWhatIsThere) {
    std::string out = "Header\r\n\r\n";
    const unsigned char data[] = {'f', 'o', 'o', 'b'};
    AppendBase64(out, data, sizeof data);
    EXPECT_EQ(out, "Header\r\n\r\nZm9vYg==");
}

}  // namespace

namespace {

TEST(Base64, InPlaceMatchesCopyForEveryTail) {
    std::string input;
    for (int i = 0; i < 300; ++i)
        input += char(i * 37 + 11);
    for (std::size_t length = 0; length <= input.size(); ++length) {
        const auto* data = reinterpret_cast<const unsigned char*>(input.data());
        std::string text(Base64Size(length), '?');
        text.replace(text.size() - length, length, input, 0, length);
        EncodeBase64InPlace(&text[0], length);
        ASSERT_EQ(text, EncodeBase64(data, length)) << length << " bytes";
    }
}

}  // namespace
