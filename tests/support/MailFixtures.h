// Shared fixtures of the mail tests: a scratch directory for attachment files,
// files whose reads fail, and the message's blocks as a send makes them.
#pragma once

#include "MailMessage.h"
#include "MessageBlocks.h"
#include "ScratchDir.h"

#include <wx/filename.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

inline MessageStamp FixedStamp() {
    return MessageStamp{"Tue, 22 Dec 2026 09:15:02 +0100", "<fixed.1@example.org>"};
}

// Bytes that base64 cannot shrink and a socket buffer cannot swallow.
inline std::string NoiseBytes(std::size_t size, std::uint32_t seed = 2463534242u) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

inline std::string Bytes(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

// Makes every later read of the open file at path fail, as a disk that fails
// would: each descriptor of this process on that file is pointed at a folder
// instead, which pread refuses (EISDIR). Safe from any thread. Returns how
// many descriptors there were.
inline int FailReadsOf(const std::string& path) {
    char* const real = realpath(path.c_str(), nullptr);
    if (!real)
        return 0;
    const std::string target = real;
    std::free(real);
    const int folder = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int count = 0;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(fds)) {
            const int fd = std::atoi(entry->d_name);
            char link[4096];
            const std::string name = std::string("/proc/self/fd/") + entry->d_name;
            const ssize_t length = readlink(name.c_str(), link, sizeof link);
            if (fd > 2 && fd != folder && length > 0 &&
                std::string(link, std::size_t(length)) == target && dup2(folder, fd) == fd)
                ++count;
        }
        closedir(fds);
    }
    close(folder);
    return count;
}

// What follows DATA, block by block as a send makes it, with whatever stamp
// the message has (MessageBlocks fixes it when it has none).
inline std::vector<std::string> WrittenBlocks(MailMessage& message) {
    MessageBlocks blocks(message);
    std::vector<std::string> all;
    for (std::string_view block; blocks.Next(block);)
        all.emplace_back(block);
    return all;
}

inline std::string Joined(const std::vector<std::string>& blocks) {
    std::string all;
    for (const std::string& block : blocks)
        all += block;
    return all;
}

// Every block of the message with the fixed stamp.
inline std::vector<std::string> Blocks(MailMessage& message) {
    message.SetStamp(FixedStamp());
    return WrittenBlocks(message);
}

// The message as written after DATA, with the fixed stamp; pieces gets its
// blocks.
inline std::string Render(MailMessage& message, std::vector<std::string>* pieces = nullptr) {
    std::vector<std::string> blocks = Blocks(message);
    std::string all = Joined(blocks);
    if (pieces)
        *pieces = std::move(blocks);
    return all;
}
