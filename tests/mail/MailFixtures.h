// Shared fixtures of the mail tests: a scratch directory for attachment files
// and a stream that keeps every Write as its own piece.
#pragma once

#include "MailMessage.h"

#include <wx/filename.h>
#include <wx/mstream.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// A fresh directory under /tmp, removed with everything in it.
class ScratchDir {
public:
    ScratchDir() {
        char pattern[] = "/tmp/zepo-mail-XXXXXX";
        if (mkdtemp(pattern))
            path = pattern;
    }
    ~ScratchDir() {
        if (!path.empty())
            wxFileName::Rmdir(wxString::FromUTF8(path), wxPATH_RMDIR_RECURSIVE);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // The full path of name (UTF-8) in this directory.
    std::string Path(const std::string& name) const { return path + "/" + name; }

    // Writes bytes to name and returns its wxFileName.
    wxFileName File(const std::string& name, const std::string& bytes) const {
        if (FILE* f = std::fopen(Path(name).c_str(), "wb")) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        return Name(name);
    }

    wxFileName Name(const std::string& name) const {
        return wxFileName(wxString::FromUTF8(Path(name)));
    }

private:
    std::string path;
};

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
