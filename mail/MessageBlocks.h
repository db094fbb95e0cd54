// The message as it goes out after DATA, one block at a time; the text of
// each piece comes from MimeWriter.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class MailAttachment;
class MailMessage;

// Why a message stopped at attachment (MessageBlocks::Failed): UTF-8,
// German, for the user.
std::string CutShortText(const MailAttachment& attachment);

// What follows DATA, made block by block into one buffer that is reused for
// the whole message, so that memory does not grow with the attachments:
// the head (header lines and text part), then for each attachment its
// delimiter line, its part header and its base64 text, then the close
// delimiter with the end-of-data line. Each Next fills the buffer anew with at
// most blockSize bytes: the caller hands a block on before it asks for the
// next, so a file is read only as fast as its blocks leave. The message must
// outlive the blocks and stay unchanged meanwhile. Not thread-safe; all calls
// on the caller's thread.
//
// Every part carries its header lines: a 0-byte file gives its header, the
// empty line and an empty body. Each attachment is read from the file its
// message holds open (MailAttachment), from its start, up to the length it had
// when it was opened: every MessageBlocks of one message gives the same bytes,
// whatever became of the path, and a file grown since goes out as it was. A
// read error, or a file that ends before that length (cut short since), ends
// the message there, also at its first read: Next gives no more blocks and
// Failed names the file; the end-of-data line never comes, so a server
// discards the message instead of delivering it without the file, or with the
// file cut short.
class MessageBlocks {
public:
    // Bytes per block at most: few system calls per block, and one block's
    // read and encoding stays short (and in the cache).
    static constexpr std::size_t blockSize = 256 * 1024;

    // Fixes the message's stamp (MailMessage::SetStamp).
    explicit MessageBlocks(MailMessage& message);
    ~MessageBlocks();

    // The next block into block, valid until the next call; false, block
    // empty, when none is left (the end, or Failed()).
    bool Next(std::string_view& block);
    // Whether the block with the end-of-data line was given.
    bool AtEnd() const { return step == Step::Done && pendingOffset == pending.size(); }
    // The attachment whose read failed, or null.
    const MailAttachment* Failed() const { return failed; }

private:
    enum class Step { Head, Attachment, Close, Done };

    // Starts the next attachment's part.
    void OpenPart();
    // Encodes as much of the part's file as fits into room bytes at the end
    // of the block; false on a read error.
    bool EncodeFile(std::size_t room);
    void ClosePart();

    const MailMessage* message;
    std::unique_ptr<char[]> buffer;
    std::size_t used = 0;
    // Text due before the next file bytes: the head, a delimiter and part
    // header, a part's end, the close.
    std::string pending;
    std::size_t pendingOffset = 0;
    Step step = Step::Head;
    std::size_t attachment = 0;               // the next one to open
    const MailAttachment* current = nullptr;  // whose file bytes are due
    std::uint64_t offset = 0;                 // of the next of them
    const MailAttachment* failed = nullptr;
};
