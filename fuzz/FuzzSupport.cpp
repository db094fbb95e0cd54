/*
 * Sets up wxBase and the scratch folder on the first call of FuzzScratchDir and holds both in one
 * static object until exit. A failure here ends in FuzzFail, whose abort runs no static
 * destructors, so the folder is then not removed.
 */
#include "FuzzSupport.h"

#include <wx/init.h>
#include <wx/log.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

struct Scratch {
    wxInitializer init;
    std::string dir;

    Scratch() {
        wxLog::EnableLogging(false);
        // A run that crashes leaves its folder behind: fuzz.sh points TMPDIR
        // into its build folder.
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zepo-fuzz.XXXXXX";
        // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
        if (!init.IsOk() || !mkdtemp(pattern.data()))
            FuzzFail("cannot set up wxBase or the scratch folder");
        dir = pattern + "/";
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

}  // namespace

const std::string& FuzzScratchDir() {
    static Scratch scratch;
    return scratch.dir;
}

void WriteFuzzFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    // An empty file skips fwrite, so data may be null when size is 0.
    if (!file || (size && std::fwrite(data, 1, size, file) != size) || std::fclose(file) != 0)
        FuzzFail("cannot write", path);
}

void FuzzFail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s %s\n", what, detail.c_str());
    std::abort();
}
