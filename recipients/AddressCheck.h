// The check that a cell of a recipient-list file's address column must pass
// to become a recipient: at least three bytes, only letters, digits and
// "-._~@", exactly one "@", neither first nor last. A shape test on bytes;
// it looks nothing up.
#pragma once

#include <cstddef>
#include <string>

bool IsValidAddress(const char* bytes, std::size_t length);
inline bool IsValidAddress(const std::string& address) {
    return IsValidAddress(address.data(), address.size());
}
