// Shared fixtures of the mail tests: a scratch directory for attachment files
// and a stream that keeps every Write as its own piece.
#pragma once

#include "MailMessage.h"
#include "MessageBlocks.h"
#include "ScratchDir.h"

#include <wx/filename.h>
#include <wx/mstream.h>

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

// A memory stream that also keeps every Write as its own piece.
class PieceStream : public wxMemoryOutputStream {
public:
    std::vector<std::string> pieces;

    std::string All() const {
        std::string all(GetLength(), '\0');
        CopyTo(&all[0], all.size());
        return all;
    }

protected:
    size_t OnSysWrite(const void* buffer, size_t size) override {
        pieces.emplace_back(static_cast<const char*>(buffer), size);
        return wxMemoryOutputStream::OnSysWrite(buffer, size);
    }
};

inline MessageStamp FixedStamp() {
    return MessageStamp{"Tue, 22 Dec 2026 09:15:02 +0100", "<fixed.1@example.org>"};
}

// The message as written after DATA, with the fixed stamp.
inline std::string Render(MailMessage& message, std::vector<std::string>* pieces = nullptr) {
    message.SetStamp(FixedStamp());
    PieceStream out;
    message.WriteTo(out);
    if (pieces)
        *pieces = out.pieces;
    return out.All();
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

// Every block of the message with the fixed stamp.
inline std::vector<std::string> Blocks(MailMessage& message) {
    message.SetStamp(FixedStamp());
    MessageBlocks blocks(message);
    std::vector<std::string> all;
    for (std::string_view block; blocks.Next(block);)
        all.emplace_back(block);
    return all;
}
