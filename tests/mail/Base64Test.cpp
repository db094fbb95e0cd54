/*
 * Checks the Base64 encoder against fixed texts, then the in-place form against the copying one,
 * and the vector encoders against the scalar one. Which encoder runs is a setting of the whole
 * process, so tests change it only through UsingIsa, which puts the former choice back at the end
 * of its scope. The last test relies on this: it expects to find the start-up choice still in use.
 */
#include "Base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

const char* IsaName(Base64Isa isa) {
    switch (isa) {
        case Base64Isa::Scalar:
            return "scalar";
        case Base64Isa::Ssse3:
            return "SSSE3";
        case Base64Isa::Avx2:
            return "AVX2";
        case Base64Isa::Avx512Vbmi:
            return "AVX-512 VBMI";
    }
    return "?";
}

// Encodes with isa while it lives; the choice made at start-up afterwards.
class UsingIsa {
public:
    // The initialiser saves the current choice before the body replaces it, so scopes may nest.
    explicit UsingIsa(Base64Isa isa) : before(UsedBase64Isa()) { UseBase64Isa(isa); }
    ~UsingIsa() { UseBase64Isa(before); }

private:
    Base64Isa before;
};

std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

std::string HighBytes() {
    std::string bytes;
    // The counter is an int, as an unsigned char would wrap from 0xFF to 0 and never end the loop.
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
    // A break follows each full line of 72 characters, even when padding fills it and no data is
    // left: 52 bytes give 17 groups, 68 characters, and YQ== makes 72. The 128 high bytes split
    // into 54, 54 and 20, and the last 20 give 28 characters without a break.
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
    for (Base64Isa isa : SupportedBase64Isas()) {
        UsingIsa using_(isa);
        for (const Base64Case& c : cases) {
            const auto* data = reinterpret_cast<const unsigned char*>(c.input.data());
            EXPECT_EQ(EncodeBase64(data, c.input.size()), c.expected)
                << c.why << ", " << IsaName(isa);
            EXPECT_EQ(Base64Size(c.input.size()), c.expected.size()) << c.why;
        }
    }
}

TEST(Base64, AppendKeepsWhatIsThere) {
    std::string out = "Header\r\n\r\n";
    // An array without a terminating NUL, so that sizeof is 4; a string literal would add a fifth
    // byte.
    const unsigned char data[] = {'f', 'o', 'o', 'b'};
    AppendBase64(out, data, sizeof data);
    EXPECT_EQ(out, "Header\r\n\r\nZm9vYg==");
}

}  // namespace

namespace {

TEST(Base64, InPlaceMatchesCopyForEveryTail) {
    std::string input;
    // Since 37 is odd, the low byte takes all 256 values before it repeats, so 300 bytes hold
    // every value.
    for (int i = 0; i < 300; ++i)
        input += char(i * 37 + 11);
    for (std::size_t length = 0; length <= input.size(); ++length) {
        const auto* data = reinterpret_cast<const unsigned char*>(input.data());
        std::string text(Base64Size(length), '?');
        // The raw bytes go to the end of the buffer and the text grows from its front: 55 bytes
        // need 78 characters, so the input starts at offset 23.
        text.replace(text.size() - length, length, input, 0, length);
        EncodeBase64InPlace(&text[0], length);
        ASSERT_EQ(text, EncodeBase64(data, length)) << length << " bytes";
    }
}

// The vector encoders against the plain one, copying and in place: every
// length up to twelve lines (each tail after the lines, each length a
// vector step or the bytes it reads past a line fall short of), then lengths
// around line ends up to a block of the MIME writer, over random bytes.
TEST(Base64, VectorEncodersMatchTheScalarOne) {
    const std::vector<Base64Isa> isas = SupportedBase64Isas();
    // The loop over the vector encoders starts at index 1 and is measured against the scalar one,
    // so that one must come first.
    ASSERT_EQ(isas.front(), Base64Isa::Scalar);
    EXPECT_EQ(UsedBase64Isa(), isas.back()) << "the best the processor has is used";
    if (isas.size() == 1)
        GTEST_SKIP() << "this processor has no vector encoder";

    // A fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 random(17);
    std::string input(200 * 1024, '\0');
    for (char& c : input)
        c = static_cast<char>(random());
    std::vector<std::size_t> lengths;
    for (std::size_t length = 0; length <= 12 * 54 + 8; ++length)
        lengths.push_back(length);
    for (std::size_t lines : {13u, 100u, 1001u, 3640u})
        for (std::size_t tail = 0; tail <= 8; ++tail)
            lengths.push_back(lines * 54 - 4 + tail);
    lengths.push_back(input.size());

    for (std::size_t length : lengths) {
        const std::size_t from = length % 7;
        // Only the last length is cut here: 204800 % 7 is 1, so the range starts at 1 and 204799
        // bytes remain. The shift gives neighbouring lengths different bytes.
        length = std::min(length, input.size() - from);
        // Buffers of exactly their size, so that the sanitizers see a read
        // past either end.
        const std::vector<unsigned char> bytes(input.begin() + from, input.begin() + from + length);
        std::string expected;
        {
            UsingIsa scalar(Base64Isa::Scalar);
            expected = EncodeBase64(bytes.data(), length);
        }
        for (std::size_t i = 1; i < isas.size(); ++i) {
            UsingIsa using_(isas[i]);
            ASSERT_EQ(EncodeBase64(bytes.data(), length), expected)
                << length << " bytes, " << IsaName(isas[i]);
            std::vector<char> text(Base64Size(length), '?');
            std::copy(bytes.begin(), bytes.end(), text.end() - length);
            EncodeBase64InPlace(text.data(), length);
            ASSERT_EQ(std::string(text.begin(), text.end()), expected)
                << length << " bytes in place, " << IsaName(isas[i]);
        }
    }
}

}  // namespace
