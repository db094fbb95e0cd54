#include "Sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string vector448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string vector896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopq"
    "rsmnopqrstnopqrstu";

// The examples of FIPS 180-2 and NIST's SHA-256 test vectors: the padding
// fits the last block (abc), fills it exactly (448 bits) or needs a block of
// its own (896 bits).
TEST(Sha256, GivesTheNistDigests) {
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {vector448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {vector896, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Sha256Hex(c.input), c.digest) << c.input;
}

TEST(Sha256, GivesTheSameDigestWhateverThePiecesItIsFedIn) {
    // A million 'a's, in pieces that end before, on and after block
    // boundaries.
    Sha256 million;
    const std::string as(1000, 'a');
    const std::size_t pieces[] = {1, 63, 64, 65, 127, 128, 129, 0, 1000, 433};
    std::size_t fed = 0;
    for (std::size_t i = 0; fed < 1000000; ++i) {
        const std::size_t size = std::min(pieces[i % std::size(pieces)], 1000000 - fed);
        million.Update(std::string_view(as).substr(0, size));
        fed += size;
    }
    EXPECT_EQ(million.HexDigest(),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

    // Two pieces split at every place.
    const std::string whole = Sha256Hex(vector896);
    for (std::size_t split = 0; split <= vector896.size(); ++split) {
        Sha256 hash;
        hash.Update(std::string_view(vector896).substr(0, split));
        hash.Update(std::string_view(vector896).substr(split));
        EXPECT_EQ(hash.HexDigest(), whole) << split;
    }
}

}  // namespace
