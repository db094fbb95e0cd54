#include "Files.h"

#include <wx/filename.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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

OpenFile::~OpenFile() {
    if (fd >= 0)
        close(fd);
}

OpenFile::OpenFile(OpenFile&& other) noexcept
    : fd(std::exchange(other.fd, -1)), length(std::exchange(other.length, 0)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
    if (this != &other) {
        if (fd >= 0)
            close(fd);
        fd = std::exchange(other.fd, -1);
        length = std::exchange(other.length, 0);
    }
    return *this;
}

OpenFile OpenFile::ForReading(const wxFileName& file) {
    OpenFile opened;
    const std::string path = BytesOf(file);
    if (KindOfPath(path) != PathKind::RegularFile)
        return opened;
    // Something else may stand there by now: non-blocking, a FIFO cannot
    // hold the open up, and the descriptor's own kind decides.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return opened;
    opened.fd = fd;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0 ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        return OpenFile();
    opened.length = static_cast<std::uint64_t>(status.st_size);
    return opened;
}

bool OpenFile::ReadAt(std::uint64_t offset, char* buffer, std::size_t size) const {
    if (fd < 0)
        return false;
    while (size > 0) {
        const ssize_t count = pread(fd, buffer, size, static_cast<off_t>(offset));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;  // an error, or the end before size bytes
        buffer += count;
        size -= static_cast<std::size_t>(count);
        offset += static_cast<std::uint64_t>(count);
    }
    return true;
}

std::string FileErrorText(int error) {
    switch (error) {
        case ENOENT:
            return "nicht vorhanden";
        case EACCES:
        case EPERM:
            return "keine Berechtigung";
        case ENOSPC:
        case EDQUOT:
            return "kein Platz mehr auf dem Datenträger";
        case EROFS:
            return "das Dateisystem ist schreibgeschützt";
        case EIO:
            return "Ein-/Ausgabefehler";
        case ELOOP:
            return "eine symbolische Verknüpfung, der Zepo hier nicht folgt";
        case EISDIR:
            return "es ist ein Ordner";
        case ENOTDIR:
            return "ein Teil des Pfads ist kein Ordner";
        case ENAMETOOLONG:
            return "der Name ist zu lang";
        case EFBIG:
            return "die Datei wird zu groß";
        case EMFILE:
        case ENFILE:
            return "zu viele offene Dateien";
        default:
            return "Fehler " + std::to_string(error);
    }
}
