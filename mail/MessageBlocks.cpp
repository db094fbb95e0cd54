#include "MessageBlocks.h"

#include "Base64.h"
#include "MailMessage.h"
#include "MimeWriter.h"

#include <wx/stream.h>
#include <wx/wfstream.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

// Every block but a file's last encodes whole base64 lines, so the lines
// join up across block ends.
constexpr std::size_t lineBytes = base64LineBytes;
constexpr std::size_t lineText = base64LineText;

// As many bytes as the stream gives up to size; fewer only at its end.
// false for a read error: a part cut short by one must not go out.
bool ReadUpTo(wxInputStream& in, char* buffer, std::size_t size, std::size_t& done) {
    done = 0;
    while (done < size) {
        const std::size_t count = in.Read(buffer + done, size - done).LastRead();
        if (count == 0)
            return in.GetLastError() != wxSTREAM_READ_ERROR;
        done += count;
    }
    return true;
}

std::unique_ptr<wxInputStream> OpenFile(const MailAttachment& attachment) {
    if (!attachment.IsReadable())
        return nullptr;
    auto file = std::make_unique<wxFileInputStream>(attachment.GetFileName().GetFullPath());
    if (!file->IsOk())
        return nullptr;
    return file;
}
}  // namespace

// Header lines, text part headers and delimiters; the part headers of one
// attachment besides its file name.
constexpr std::uint64_t kHeadSize = 512;
constexpr std::uint64_t kPartHeadSize = 160;

std::uint64_t EstimateMessageSize(const MailMessage& message) {
    // The text goes out in one byte a character at best and in base64-like
    // growth at worst; its length in UTF-8 lies between.
    std::uint64_t size = kHeadSize + message.GetSubject().utf8_string().size() * 2 +
                         message.GetBody().utf8_string().size() + message.GetBody().Freq('\n');
    for (const MailAttachment& attachment : message.GetAttachments()) {
        const wxULongLong fileSize = attachment.GetFileName().GetSize();
        const std::uint64_t bytes = fileSize == wxInvalidSize ? 0 : fileSize.GetValue();
        size += kPartHeadSize + attachment.GetFileName().GetFullName().utf8_string().size() * 2 +
                Base64Size(bytes) + 2;
    }
    return size;
}

std::string CutShortText(const MailAttachment& attachment) {
    return "Der Anhang " + attachment.GetFileName().GetFullPath().utf8_string() +
           " konnte nicht zu Ende gelesen werden";
}

MessageBlocks::MessageBlocks(MailMessage& message, Opener opener)
    : message(&message), opener(opener ? std::move(opener) : Opener(OpenFile)) {
    message.FixStamp();
    for (const MailAttachment& attachment : message.GetAttachments()) {
        const wxULongLong size = attachment.GetFileName().GetSize();
        lengths.push_back(size == wxInvalidSize ? unknownLength : size.GetValue());
    }
}

MessageBlocks::~MessageBlocks() = default;

bool MessageBlocks::Next(std::string_view& block) {
    block = std::string_view();
    if (failed)
        return false;
    if (!buffer)
        buffer = std::make_unique<char[]>(blockSize);
    used = 0;
    const std::vector<MailAttachment>& attachments = message->GetAttachments();
    while (used < blockSize) {
        const std::size_t room = blockSize - used;
        if (pendingOffset < pending.size()) {
            const std::size_t count = std::min(room, pending.size() - pendingOffset);
            std::memcpy(buffer.get() + used, pending.data() + pendingOffset, count);
            used += count;
            pendingOffset += count;
            if (pendingOffset == pending.size()) {
                // The head may be large; it is not kept once it is out.
                std::string().swap(pending);
                pendingOffset = 0;
            }
            continue;
        }
        if (file) {
            if (room < lineText)
                break;
            if (!EncodeFile(room))
                return false;
            continue;
        }
        bool full = false;
        switch (step) {
            case Step::Head:
                pending = MessageHead(*message);
                step = attachments.empty() ? Step::Close : Step::Attachment;
                break;
            case Step::Attachment:
                if (attachment == attachments.size())
                    step = Step::Close;
                else
                    full = !OpenPart(room);
                break;
            case Step::Close:
                pending = MessageEnd();
                step = Step::Done;
                break;
            case Step::Done:
                full = true;
                break;
        }
        if (full)
            break;
    }
    block = std::string_view(buffer.get(), used);
    return used > 0;
}

bool MessageBlocks::OpenPart(std::size_t room) {
    const MailAttachment& next = message->GetAttachments()[attachment];
    const std::string header = PartHead(next);
    // A part begins in the block that holds its first file bytes, so that a
    // file failing at its first read can be taken back out whole.
    if (used > 0 && header.size() + lineText > room)
        return false;
    ++attachment;
    file = opener(next);
    if (!file) {
        leftOut.push_back(&next);
        return true;
    }
    current = &next;
    const wxFileOffset opened = file->GetLength();
    fileLeft = lengths[attachment - 1];
    if (fileLeft == unknownLength && opened >= 0)
        fileLeft = static_cast<std::uint64_t>(opened);
    firstRead = true;
    partStart = used;
    std::memcpy(buffer.get() + used, header.data(), header.size());
    used += header.size();
    if (fileLeft == 0)
        ClosePart();
    return true;
}

bool MessageBlocks::EncodeFile(std::size_t room) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(room / lineText * lineBytes, fileLeft));
    char* const text = buffer.get() + used;
    char* const content = text + Base64Size(want) - want;
    std::size_t count = 0;
    const bool read = ReadUpTo(*file, content, want, count);
    // Ending before its length, the file was cut short meanwhile (another
    // program truncated it): sent so, it would arrive incomplete.
    if (!read || (count < want && fileLeft != unknownLength)) {
        file.reset();
        if (!firstRead) {
            failed = current;
            return false;
        }
        // Nothing of the part has left yet: it goes out as no part at all.
        used = partStart;
        leftOut.push_back(current);
        return true;
    }
    firstRead = false;
    // Of unknown length, the file has ended.
    if (count < want)
        std::memmove(text + Base64Size(count) - count, content, count);
    EncodeBase64InPlace(text, count);
    used += Base64Size(count);
    fileLeft -= count;
    if (count < want || fileLeft == 0)
        ClosePart();
    return true;
}

void MessageBlocks::ClosePart() {
    file.reset();
    current = nullptr;
    pending = "\r\n";
    pendingOffset = 0;
}
