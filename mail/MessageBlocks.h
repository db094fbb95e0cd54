// The message as it goes out after DATA, one block at a time; the text of
// each piece comes from MimeWriter.h.
#pragma once

#include <wx/filename.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class MailAttachment;
class MailMessage;
class wxInputStream;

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
// empty line and an empty body. Each file goes out with the length it had when
// the blocks began (its length when it is opened, if it was not there then):
// one that ends before that was cut short meanwhile, which counts as a read
// error. A file that cannot be opened, or whose first read fails, gives no
// part at all (LeftOut). A read error later in a file, when some of its part
// may have gone out already, ends the message there: Next gives no more
// blocks and Failed names the file; the end-of-data line never comes, so a
// server discards the message instead of delivering a part cut short.
class MessageBlocks {
public:
    // Bytes per block at most: few system calls per block, and one block's
    // read and encoding stays short (and in the cache).
    static constexpr std::size_t blockSize = 256 * 1024;

    // Opens an attachment's file for reading; null when it cannot be opened.
    using Opener = std::function<std::unique_ptr<wxInputStream>(const MailAttachment&)>;

    // Fixes the message's stamp (MailMessage::SetStamp). opener: for tests; by
    // default the file itself.
    explicit MessageBlocks(MailMessage& message, Opener opener = Opener());
    ~MessageBlocks();

    // The next block into block, valid until the next call; false, block
    // empty, when none is left (the end, or Failed()).
    bool Next(std::string_view& block);
    // Whether the block with the end-of-data line was given.
    bool AtEnd() const { return step == Step::Done && pendingOffset == pending.size(); }
    // The attachment whose read failed after its part had begun, or null.
    const MailAttachment* Failed() const { return failed; }
    // Attachments left out so far (not there, or failing at once), in order.
    const std::vector<const MailAttachment*>& LeftOut() const { return leftOut; }

private:
    enum class Step { Head, Attachment, Close, Done };

    // Starts the next attachment's part; false when it is left out.
    bool OpenPart(std::size_t room);
    // Encodes as much of the open file as fits into room bytes at the end of
    // the block; false on a read error.
    bool EncodeFile(std::size_t room);
    void ClosePart();

    static constexpr std::uint64_t unknownLength = UINT64_MAX;

    const MailMessage* message;
    Opener opener;
    // Of each attachment when the blocks began, or unknownLength.
    std::vector<std::uint64_t> lengths;
    std::unique_ptr<char[]> buffer;
    std::size_t used = 0;
    // Text due before the next file bytes: the head, a delimiter and part
    // header, a part's end, the close.
    std::string pending;
    std::size_t pendingOffset = 0;
    Step step = Step::Head;
    std::size_t attachment = 0;  // the next one to open
    std::unique_ptr<wxInputStream> file;
    const MailAttachment* current = nullptr;  // the open file's attachment
    std::uint64_t fileLeft = 0;               // bytes still to read, or unknownLength: to its end
    bool firstRead = false;                   // the open file has not been read yet
    std::size_t partStart = 0;                // where its part begins in this block
    const MailAttachment* failed = nullptr;
    std::vector<const MailAttachment*> leftOut;
};
