// SHA-256 (FIPS 180-4), for a name that tells one message from another: fed
// in pieces of any size, the digest as 32 bytes or as 64 lower-case hex
// digits.
//
//   Sha256 hash;
//   hash.Update(part1);
//   hash.Update(part2);
//   const std::string hex = hash.HexDigest();
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class Sha256 {
public:
    Sha256();

    void Update(std::string_view bytes);
    // The digest of everything fed so far; the object is used up then.
    std::array<std::uint8_t, 32> Digest();
    std::string HexDigest();

private:
    void Block(const unsigned char* block);

    std::array<std::uint32_t, 8> state;
    unsigned char pending[64];  // the bytes of an unfinished block
    std::size_t pendingSize = 0;
    std::uint64_t totalSize = 0;  // bytes fed, all of them
};

// The hex digest of bytes in one call.
std::string Sha256Hex(std::string_view bytes);
