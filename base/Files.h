// What stands at a path, asked before a file is opened: only a regular file
// is read as one. A FIFO would block the program for good, and a device
// such as /dev/zero never ends. And a regular file held open, so that what
// is read is the file that was opened, whatever becomes of its path; and why
// a file could not be used, in words.
#pragma once

#include <cstddef>
#include <cstdint>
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

// A regular file open for reading. The object owns the descriptor from
// ForReading until it is destroyed (or moved from), and closes it then; it
// moves, never copies. A path deleted meanwhile, or another file put in its
// place, changes nothing of what it reads. Each read names its offset (pread)
// and shares no file position, so the file can be read from its start again
// and again. Any thread, one at a time.
class OpenFile {
public:
    OpenFile() = default;
    ~OpenFile();
    OpenFile(OpenFile&& other) noexcept;
    OpenFile& operator=(OpenFile&& other) noexcept;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    // file, if it is a regular file that this process may read; otherwise
    // none (IsOpen false). What stands at the path is looked at first, so a
    // FIFO or a device is never opened.
    static OpenFile ForReading(const wxFileName& file);

    bool IsOpen() const { return fd >= 0; }
    // The length it had when it was opened.
    std::uint64_t Length() const { return length; }
    // Exactly size bytes from offset into buffer; false for a read error,
    // and for a file that ends before them (cut short since).
    bool ReadAt(std::uint64_t offset, char* buffer, std::size_t size) const;

private:
    int fd = -1;
    std::uint64_t length = 0;
};

// Why a file operation failed with errno error, as German words (UTF-8) to
// follow a colon: "… lässt sich nicht schreiben: kein Platz mehr auf dem
// Datenträger".
std::string FileErrorText(int error);
