// Shared fixtures of the mail tests: a scratch directory for attachment files,
// a stream that keeps every Write as its own piece, and the message's blocks
// as a send makes them.
#pragma once

#include "MailMessage.h"
#include "MessageBlocks.h"
#include "ScratchDir.h"

#include <wx/filename.h>
#include <wx/mstream.h>
#include <wx/wfstream.h>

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

// A file that breaks: its bytes up to failAt, then a read error (a disk that
// fails, a network file system that goes away). Its length is not known.
class FailingStream : public wxInputStream {
public:
    FailingStream(std::string bytes, std::size_t failAt)
        : bytes(std::move(bytes)), failAt(failAt) {}

protected:
    size_t OnSysRead(void* buffer, size_t size) override {
        const std::size_t end = std::min(failAt, bytes.size());
        if (offset >= end) {
            m_lasterror = offset < bytes.size() ? wxSTREAM_READ_ERROR : wxSTREAM_EOF;
            return 0;
        }
        const std::size_t count = std::min(size, end - offset);
        std::memcpy(buffer, bytes.data() + offset, count);
        offset += count;
        return count;
    }

private:
    std::string bytes;
    std::size_t failAt;
    std::size_t offset = 0;
};

// Opens every attachment as the real file, but the one named failing as a
// FailingStream over that file's bytes that fails after failAt of them.
inline MessageBlocks::Opener FailingOpener(const wxString& failing, std::size_t failAt) {
    return [failing, failAt](const MailAttachment& a) -> std::unique_ptr<wxInputStream> {
        if (!a.IsReadable())
            return nullptr;
        const wxString path = a.GetFileName().GetFullPath();
        if (a.GetFileName().GetFullName() != failing)
            return std::make_unique<wxFileInputStream>(path);
        std::string bytes;
        if (FILE* f = std::fopen(path.utf8_string().c_str(), "rb")) {
            char buffer[65536];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
                bytes.append(buffer, n);
            std::fclose(f);
        }
        return std::make_unique<FailingStream>(std::move(bytes), failAt);
    };
}

// What follows DATA, block by block as a send makes it, with whatever stamp
// the message has (MessageBlocks fixes it when it has none).
inline std::vector<std::string> WrittenBlocks(MailMessage& message,
                                              MessageBlocks::Opener opener = {}) {
    MessageBlocks blocks(message, std::move(opener));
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
inline std::vector<std::string> Blocks(MailMessage& message, MessageBlocks::Opener opener = {}) {
    message.SetStamp(FixedStamp());
    return WrittenBlocks(message, std::move(opener));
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
