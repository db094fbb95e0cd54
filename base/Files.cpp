#include "Files.h"

#include <wx/filename.h>

#include <cerrno>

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
