#include "MailMessage.h"

#include "Ascii.h"
#include "Files.h"
#include "WireText.h"

#include <algorithm>
#include <utility>

namespace {

struct ContentType {
    const char* extension;
    const char* type;
    const char* subtype;
};

const ContentType contentTypes[] = {
    {"txt", "text", "plain"},  {"htm", "text", "html"},       {"html", "text", "html"},
    {"gif", "image", "gif"},   {"png", "image", "png"},       {"jpg", "image", "jpeg"},
    {"jpeg", "image", "jpeg"}, {"pdf", "application", "pdf"}, {"doc", "application", "msword"},
};

}  // namespace

MailAttachment::MailAttachment(const wxFileName& fileName)
    : fileName(fileName), type("application"), subtype("octet-stream") {
    // Only A to Z change case: an extension outside ASCII matches no row.
    const wxString ext = fileName.GetExt();
    // "report.PDF" gives "pdf" and so application/pdf; an empty or unlisted extension keeps
    // application/octet-stream.
    const std::string extension = ext.IsAscii() ? LowerAscii(ext.ToStdString()) : std::string();
    for (const ContentType& row : contentTypes) {
        if (extension == row.extension) {
            type = row.type;
            subtype = row.subtype;
            break;
        }
    }
}

MailMessage::MailMessage(const wxString& subject, const wxString& body, const wxString& sender)
    : subject(subject), body(body), sender(ToWireText(sender)) {
    // MAIL FROM and the From line: a line break must not end either early.
    BlankControlCharacters(this->sender);
}

std::size_t MailMessage::ListEnd(std::size_t i) const {
    // Counts the recorded indices up to and including i, since an address that crosses a multiple
    // already ends beyond it. With listWraps {5}, address 4 has no wrap and address 5 has one.
    const std::size_t wraps =
        std::upper_bound(listWraps.begin(), listWraps.end(), i) - listWraps.begin();
    return std::size_t(listEnds[i]) + (std::uint64_t(wraps) << 32);
}

std::string_view MailMessage::RecipientAtSlowly(std::size_t i) const {
    if (i >= listEnds.size())
        return recipients[i - listEnds.size()];
    const std::size_t begin = i == 0 ? 0 : ListEnd(i - 1);
    return std::string_view(listBytes).substr(begin, ListEnd(i) - begin);
}

// With 1000 ends in a capacity of 1000, 10 more reserve 2000 and 5000 more reserve 6000.
void MailMessage::ReserveListRecipients(std::size_t count, std::size_t bytes) {
    // Never less than doubling: many small lists must not regrow it each time.
    if (listEnds.size() + count > listEnds.capacity())
        listEnds.reserve(std::max(listEnds.size() + count, 2 * listEnds.capacity()));
    if (listBytes.size() + bytes > listBytes.capacity())
        listBytes.reserve(std::max(listBytes.size() + bytes, 2 * listBytes.capacity()));
}

void MailMessage::AddRecipient(std::string address) {
    BlankControlCharacters(address);
    recipients.push_back(std::move(address));
}

bool MailMessage::AddAttachment(const wxFileName& fileName) {
    MailAttachment attachment(fileName);
    if (!attachment.Open())
        return false;
    attachments.push_back(std::move(attachment));
    return true;
}

void MailMessage::SetStamp(const MessageStamp& stamp) {
    this->stamp = stamp;
}

bool MailAttachment::Open() {
    file = OpenFile::ForReading(fileName);
    return file.IsOpen();
}

void MailMessage::FixStamp() {
    // Fills only empty fields, so a value set through SetStamp stays and a repeated call changes
    // nothing.
    if (stamp.date.empty() || stamp.messageId.empty()) {
        const MessageStamp fresh = MakeMessageStamp(sender);
        if (stamp.date.empty())
            stamp.date = fresh.date;
        if (stamp.messageId.empty())
            stamp.messageId = fresh.messageId;
    }
}
