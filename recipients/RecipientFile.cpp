#include "RecipientFile.h"

#include "AddressCheck.h"
#include "Files.h"
#include "MailMessage.h"
#include "WireText.h"

#include <wx/file.h>
#include <wx/log.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// File layout, all integers unsigned 32-bit little-endian, a string a byte
// count and that many bytes:
//   header  magic "vrx\0", version (0 or 1)
//   chunks  type, size, size bytes of content; type 0 ends the chunks,
//           type 2 is a table, any other type is passed over
//   table   column count, row count, per column its name and a value that
//           is not used, then the cells row by row, one string per column
// Reading ends with the first table; its chunk size is not used.

namespace {

constexpr std::uint32_t kMagic = 0x00787276;  // "vrx\0"
constexpr std::uint32_t kHighestVersion = 1;
constexpr wxFileOffset kHeaderSize = 8;
constexpr std::uint32_t kEndChunk = 0;
constexpr std::uint32_t kTableChunk = 2;

// The address column's name, compared up to its first NUL byte.
constexpr std::string_view kAddressColumn = "email";

// One read call per 64 KiB of file, not one per field.
constexpr std::size_t kBufferSize = 64 * 1024;

// Rows read before the address storage is reserved for the rest of the
// table, from the addresses' average length so far.
constexpr std::uint32_t kSampleRows = 1024;

// Little-endian reader of a file through one buffer. The file ends at the
// size it had when it was opened. Every byte count taken from the file is
// checked against what the file still holds before it is used, so no count
// can make it allocate, seek or loop beyond the file. A call that returns
// false has hit the end of the file, a read error or the cancel; the caller
// stops there.
class FileReader {
public:
    FileReader(wxFile& file, wxFileOffset size, const CancelToken& cancel)
        : file(file), size(size), cancel(cancel), buffer(new char[kBufferSize]) {}

    bool ReadU32(std::uint32_t& value) {
        if (!Fill(4))
            return false;
        value = PeekU32();
        pos += 4;
        return true;
    }

    // A whole string. The view is valid until the next call.
    bool ReadString(std::string_view& text) {
        std::uint32_t length;
        if (BufferedString(length)) {
            text = std::string_view(buffer.get() + pos + 4, length);
            pos += 4 + length;
            return true;
        }
        return ReadLength(length) && Take(length, text);
    }

    // The first `limit` bytes of a string (all of a shorter one); the rest is
    // passed over.
    bool ReadStringHead(std::size_t limit, std::string_view& head) {
        std::uint32_t length;
        if (!ReadLength(length))
            return false;
        const std::size_t taken = std::min<std::size_t>(length, limit);
        return Take(taken, head) && Skip(length - taken);
    }

    bool SkipString() {
        std::uint32_t length;
        if (BufferedString(length)) {
            pos += 4 + length;
            return true;
        }
        return ReadLength(length) && Skip(length);
    }

    bool Skip(std::uint64_t count) {
        if (count <= end - pos) {
            pos += count;
            return true;
        }
        if (count > Remaining())
            return false;
        const wxFileOffset target = Offset() + wxFileOffset(count);
        if (file.Seek(target) != target)
            return false;
        start = target;
        pos = end = 0;
        return true;
    }

    // Bytes of the file not read yet.
    std::uint64_t Remaining() const { return std::uint64_t(size - Offset()); }
    // Whether reading stopped for the cancel.
    bool Cancelled() const { return cancelled; }

private:
    wxFileOffset Offset() const { return start + wxFileOffset(pos); }

    std::uint32_t PeekU32() const {
        const auto* p = reinterpret_cast<const unsigned char*>(buffer.get() + pos);
        return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
               std::uint32_t(p[3]) << 24;
    }

    // Whether the next string, count and bytes, is in the buffer already, as
    // most are: it needs no read and no check against the file's size.
    bool BufferedString(std::uint32_t& length) const {
        if (end - pos < 4)
            return false;
        length = PeekU32();
        return length <= end - pos - 4;
    }

    bool ReadLength(std::uint32_t& length) { return ReadU32(length) && length <= Remaining(); }

    // Makes at least n bytes (n <= kBufferSize) available from pos.
    bool Fill(std::size_t n) {
        if (end - pos >= n)
            return true;
        std::memmove(buffer.get(), buffer.get() + pos, end - pos);
        start += wxFileOffset(pos);
        end -= pos;
        pos = 0;
        while (end < n) {
            const wxFileOffset unread = size - (start + wxFileOffset(end));
            if (unread <= 0)
                return false;
            // Each 64 KiB after the first.
            if (start + wxFileOffset(end) > 0 && cancel.Cancelled()) {
                cancelled = true;
                return false;
            }
            const std::size_t room = kBufferSize - end;
            const ssize_t got = file.Read(buffer.get() + end,
                                          unread < wxFileOffset(room) ? std::size_t(unread) : room);
            if (got <= 0)
                return false;
            end += std::size_t(got);
        }
        return true;
    }

    // The next n bytes, in place when they fit in the buffer; a longer
    // string is gathered in scratch as it is read.
    bool Take(std::size_t n, std::string_view& bytes) {
        if (n <= kBufferSize) {
            if (!Fill(n))
                return false;
            bytes = std::string_view(buffer.get() + pos, n);
            pos += n;
            return true;
        }
        scratch.clear();
        while (scratch.size() < n) {
            if (!Fill(1))
                return false;
            const std::size_t part = std::min(end - pos, n - scratch.size());
            scratch.append(buffer.get() + pos, part);
            pos += part;
        }
        bytes = scratch;
        return true;
    }

    wxFile& file;
    const wxFileOffset size;
    const CancelToken& cancel;
    bool cancelled = false;
    std::unique_ptr<char[]> buffer;
    wxFileOffset start = 0;  // file offset of buffer[0]
    std::size_t pos = 0;     // next unread byte in buffer
    std::size_t end = 0;     // end of the bytes read into buffer
    std::string scratch;
};

// What ended the reading of the chunks: nothing, when the file was complete.
using Problem = std::optional<RecipientFileProblem>;
constexpr Problem kTruncated = RecipientFileProblem::Truncated;

bool IsAddressColumnName(std::string_view head) {
    if (head.size() < kAddressColumn.size() ||
        (head.size() > kAddressColumn.size() && head[kAddressColumn.size()] != '\0'))
        return false;
    for (std::size_t i = 0; i < kAddressColumn.size(); ++i) {
        char c = head[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != kAddressColumn[i])
            return false;
    }
    return true;
}

Problem ReadTable(FileReader& in, MailMessage& message, std::uint32_t& added) {
    std::uint32_t columns, rows;
    if (!in.ReadU32(columns) || !in.ReadU32(rows))
        return kTruncated;

    bool found = false;
    std::uint32_t addressColumn = 0;
    for (std::uint32_t i = 0; i < columns; ++i) {
        std::string_view head;
        // One byte past the name is enough to see whether it ends there.
        if (!in.ReadStringHead(kAddressColumn.size() + 1, head) || !in.Skip(4))
            return kTruncated;
        if (IsAddressColumnName(head)) {
            found = true;
            addressColumn = i;
        }
    }
    if (!found)
        return RecipientFileProblem::NoAddressColumn;

    // Every cell holds at least its 4-byte count, so a row count the file
    // cannot back reserves no more than the file could hold, and ends at the
    // end of the file, not after 2^32 rounds.
    const std::uint64_t possibleRows =
        std::min<std::uint64_t>(rows, in.Remaining() / (4 * std::uint64_t(columns)));
    message.ReserveListRecipients(possibleRows, 0);
    std::uint64_t addressBytes = 0;
    const std::uint32_t addedBefore = added;
    for (std::uint32_t row = 0; row < rows; ++row) {
        if (row == kSampleRows && added > addedBefore) {
            // The rest of the table in one reservation, with an eighth to
            // spare, so that the storage does not grow step by step; no more
            // than the file still holds.
            const std::uint64_t average = addressBytes / (added - addedBefore) + 1;
            const std::uint64_t left = std::min<std::uint64_t>(rows - row, possibleRows);
            message.ReserveListRecipients(0, std::min(in.Remaining(), left * average * 9 / 8));
        }
        for (std::uint32_t k = 0; k < columns; ++k) {
            if (k != addressColumn) {
                if (!in.SkipString())
                    return kTruncated;
                continue;
            }
            std::string_view cell;
            if (!in.ReadString(cell))
                return kTruncated;
            if (IsValidAddress(cell.data(), cell.size())) {
                message.AddCheckedListRecipient(cell);
                addressBytes += cell.size();
                ++added;
            }
        }
    }
    return std::nullopt;
}

Problem ReadChunks(FileReader& in, MailMessage& message, std::uint32_t& added) {
    for (;;) {
        std::uint32_t type, size;
        if (!in.ReadU32(type))
            return kTruncated;
        // The end chunk needs nothing after its type.
        if (type == kEndChunk)
            return std::nullopt;
        if (!in.ReadU32(size))
            return kTruncated;
        if (type == kTableChunk)
            return ReadTable(in, message, added);
        if (!in.Skip(size))
            return kTruncated;
    }
}

wxString ProblemText(RecipientFileProblem problem, const wxString& path) {
    switch (problem) {
        case RecipientFileProblem::Unreadable:
            return L"Fehler beim \u00D6ffnen der Datei " + path + L", diese Datei wird ignoriert.";
        case RecipientFileProblem::NoAddressColumn:
            return L"Die Datei " + path + L" enth\u00E4lt keine Tabellenspalte\n" +
                   L"mit dem Namen 'eMail' und wird daher ignoriert.";
        case RecipientFileProblem::Truncated:
            return L"Die Datei " + path + L" ist unvollst\u00E4ndig oder nicht lesbar; " +
                   L"nur die Adressen bis zur Bruchstelle werden verwendet.";
    }
    return wxString();
}

}  // namespace

std::uint32_t ReadRecipientFile(MailMessage& message, const wxFileName& file,
                                RecipientFileReporter& reporter, const CancelToken& cancel) {
    const wxString path = file.GetFullPath();
    auto report = [&](RecipientFileProblem problem) {
        reporter.Report(problem, ProblemText(problem, DisplayText(path)));
    };
    // wxFile logs its failures, which the GUI would show as a second error
    // window; the reporter is the one voice here.
    wxLogNull quiet;

    wxFile input;
    const wxFileOffset size = KindOfPath(file) == PathKind::RegularFile && input.Open(path)
                                  ? input.Length()
                                  : wxInvalidOffset;
    // Only the header, with nothing after it, is no address book either.
    if (size <= kHeaderSize) {
        report(RecipientFileProblem::Unreadable);
        return 0;
    }
    FileReader in(input, size, cancel);
    std::uint32_t magic, version;
    if (!in.ReadU32(magic) || !in.ReadU32(version) || magic != kMagic ||
        version > kHighestVersion) {
        if (!in.Cancelled())
            report(RecipientFileProblem::Unreadable);
        return 0;
    }

    std::uint32_t added = 0;
    const Problem problem = ReadChunks(in, message, added);
    if (problem && !in.Cancelled())
        report(*problem);
    return added;
}
