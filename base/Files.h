// What stands at a path, asked before a file is opened: only a regular file
// is read as one. A FIFO would block the program for good, and a device
// such as /dev/zero never ends. And why a file could not be used, in words.
#pragma once

#include <string>

class wxFileName;

enum class PathKind {
    Missing,      // nothing there, or a path that cannot be looked at
    RegularFile,  // also through a symbolic link
    Other,        // a folder, a FIFO, a device, a socket
};

// path as the file system's bytes.
PathKind KindOfPath(const std::string& path);
PathKind KindOfPath(const wxFileName& file);

// A regular file that this process may read.
bool IsReadableRegularFile(const wxFileName& file);

// Why a file operation failed with errno error, as German words (UTF-8) to
// follow a colon: "… lässt sich nicht schreiben: kein Platz mehr auf dem
// Datenträger".
std::string FileErrorText(int error);
