// A scratch directory for the files a test writes.
#pragma once

#include <wx/filename.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

// A fresh directory under /tmp, removed with everything in it.
class ScratchDir {
public:
    ScratchDir() {
        char pattern[] = "/tmp/zepo-test-XXXXXX";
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

// The bytes of the file at path; empty when there is none.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}
