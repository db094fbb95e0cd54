// What every fuzz target needs: wxBase initialised once, its log silenced
// (missing files are the norm here), and a scratch folder of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Initialises wxBase on first use and returns the scratch folder (with a
// trailing slash), which is removed at exit.
const std::string& FuzzScratchDir();

// Writes size bytes to path; aborts when it cannot (that is not a finding).
void WriteFuzzFile(const std::string& path, const std::uint8_t* data, std::size_t size);

// Fails the run with a message, so that libFuzzer keeps the input.
[[noreturn]] void FuzzFail(const char* what, const std::string& detail = std::string());

#define FUZZ_CHECK(cond, ...)                                \
    do {                                                     \
        if (!(cond))                                         \
            FuzzFail("check failed: " #cond, ##__VA_ARGS__); \
    } while (0)
