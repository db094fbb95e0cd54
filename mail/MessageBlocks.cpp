#include "MessageBlocks.h"

#include "Base64.h"
#include "MailMessage.h"
#include "MimeWriter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Every block but a file's last encodes whole base64 lines, so the lines
// join up across block ends.
constexpr std::size_t lineBytes = base64LineBytes;
constexpr std::size_t lineText = base64LineText;

}  // namespace

std::string CutShortText(const MailAttachment& attachment) {
    return "Der Anhang " + attachment.GetFileName().GetFullPath().utf8_string() +
           " konnte nicht zu Ende gelesen werden";
}

MessageBlocks::MessageBlocks(MailMessage& message) : message(&message) {
    message.FixStamp();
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
        if (current) {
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
                    OpenPart();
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

void MessageBlocks::OpenPart() {
    const MailAttachment& next = message->GetAttachments()[attachment++];
    pending = PartHead(next);
    offset = 0;
    if (next.File().Length() > 0)
        current = &next;
    else
        pending += "\r\n";  // the part's end, after an empty body
}

bool MessageBlocks::EncodeFile(std::size_t room) {
    const OpenFile& file = current->File();
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(room / lineText * lineBytes, file.Length() - offset));
    char* const text = buffer.get() + used;
    char* const content = text + Base64Size(want) - want;
    // Ending before its length, the file was cut short meanwhile (another
    // program truncated it): sent so, it would arrive incomplete. At its
    // first read as later: a message without the file must not go out either.
    if (!file.ReadAt(offset, content, want)) {
        failed = current;
        current = nullptr;
        return false;
    }
    EncodeBase64InPlace(text, want);
    used += Base64Size(want);
    offset += want;
    if (offset == file.Length())
        ClosePart();
    return true;
}

void MessageBlocks::ClosePart() {
    current = nullptr;
    pending = "\r\n";
    pendingOffset = 0;
}
