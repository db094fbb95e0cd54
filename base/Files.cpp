/*
 * Classifies paths by asking the file system at the moment of the call, so an answer can be
 * outdated by the time a file is opened.
 */
#include "Files.h"

#include <wx/filename.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string BytesOf(const wxFileName& file) {
    const wxCharBuffer path = file.GetFullPath().fn_str();
    return std::string(path.data(), path.length());
}

}  // namespace

PathKind KindOfPath(const std::string& path) {
    struct stat status;
    // stat follows symbolic links, so a dangling link is Missing, as is any path stat fails on.
    if (path.empty() || stat(path.c_str(), &status) != 0)
        return PathKind::Missing;
    return S_ISREG(status.st_mode) ? PathKind::RegularFile : PathKind::Other;
}

PathKind KindOfPath(const wxFileName& file) {
    return KindOfPath(BytesOf(file));
}

bool IsReadableRegularFile(const wxFileName& file) {
    const std::string path = BytesOf(file);
    return KindOfPath(path) == PathKind::RegularFile && access(path.c_str(), R_OK) == 0;
}
