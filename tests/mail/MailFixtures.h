// Shared fixtures of the mail tests: a scratch directory for attachment files
// and a stream that keeps every Write as its own piece.
#pragma once

#include "MailMessage.h"
#include "ScratchDir.h"

#include <wx/filename.h>
#include <wx/mstream.h>

#include <cstdio>
#include <cstdlib>
#include <string>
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

inline std::string Bytes(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}
