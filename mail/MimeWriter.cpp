// The bytes that follow DATA, made one block at a time (MessageBlocks): the
// head with the text part, each attachment's part, the end.
//
// Every piece goes out ready for the wire: CR LF line ends, dot-stuffed lines,
// no line above 998 bytes, and text outside ASCII declared by its charset.
#include "Base64.h"
#include "MailMessage.h"
#include "WireText.h"

#include <wx/stream.h>
#include <wx/utils.h>
#include <wx/wfstream.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>

namespace {

const char crlf[] = "\r\n";
const char boundary[] = "---_0123456789-boundary-9876543210_---";
const char preamble[] = "This is a multi-part message in MIME format";

// RFC 5322's limit for a line without its CR LF.
constexpr std::size_t maxLineLength = 998;
// RFC 2045's limit for quoted-printable lines, the soft break "=" included.
constexpr std::size_t qpLineLength = 76;
// One base64 line: 54 bytes of a file give 72 characters and CR LF. Every
// block but a file's last encodes whole lines, so the lines join up across
// block ends.
constexpr std::size_t lineBytes = 54;
constexpr std::size_t lineText = 74;
// Bytes of text per RFC 2047 encoded-word: 48 base64 characters keep a word,
// and a header line holding one, below the 76 characters RFC 2047 allows.
constexpr std::size_t bytesPerWord = 36;

// "=E4" in quoted-printable, "%E4" in RFC 2231 values.
void AppendEscaped(std::string& out, char marker, unsigned char byte) {
    static const char hex[] = "0123456789ABCDEF";
    out += marker;
    out += hex[byte >> 4];
    out += hex[byte & 15];
}

bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x80; });
}

const char* CharsetName(bool isLatin1) {
    return isLatin1 ? "iso-8859-1" : "utf-8";
}

// One line of the body with its CR LF; a leading "." is doubled so that the
// server never takes the line for the end of the data.
void AppendLine(std::string& out, std::string_view line) {
    if (!line.empty() && line[0] == '.')
        out += '.';
    out.append(line.data(), line.size());
    out += crlf;
}

// Splits text at every LF, CR LF and lone CR and calls f with each line
// without its break. A text ending in a break ends with an empty line.
template <class F>
void ForEachLine(std::string_view text, F f) {
    for (;;) {
        const std::size_t end = text.find_first_of("\r\n");
        if (end == std::string_view::npos) {
            f(text);
            return;
        }
        f(text.substr(0, end));
        const bool crlfBreak = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
        text.remove_prefix(end + (crlfBreak ? 2 : 1));
    }
}

// Lines that 8bit cannot carry: longer than a relay takes, holding a NUL
// (RFC 2045 2.8), or one that a reader would take for our boundary and so
// end the text part early.
bool NeedsQuotedPrintable(std::string_view text) {
    const std::string delimiter = std::string("--") + boundary;
    bool needed = false;
    ForEachLine(text, [&](std::string_view line) {
        const bool stuffed = !line.empty() && line[0] == '.';
        needed = needed || line.size() + stuffed > maxLineLength ||
                 line.find('\0') != std::string_view::npos ||
                 line.substr(0, delimiter.size()) == delimiter;
    });
    return needed;
}

// One line of text as quoted-printable lines (RFC 2045, 6.7), soft breaks
// after at most 75 characters; blanks at the end of the line are encoded so
// that no relay can strip them, and a "-" that starts a line is encoded so
// that no line can look like a boundary.
void AppendQuotedPrintable(std::string& out, std::string_view line) {
    std::string current;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const unsigned char c = line[i];
        const bool blank = c == ' ' || c == '\t';
        auto isLiteral = [&] {
            return (c >= 33 && c <= 126 && c != '=' && !(c == '-' && current.empty())) ||
                   (blank && i + 1 < line.size());
        };
        bool literal = isLiteral();
        if (current.size() + (literal ? 1 : 3) > qpLineLength - 1) {
            current += '=';
            AppendLine(out, current);
            current.clear();
            literal = isLiteral();
        }
        if (literal)
            current += char(c);
        else
            AppendEscaped(current, '=', c);
    }
    AppendLine(out, current);
}

// RFC 2047 encoded-words (B encoding) for text, joined by separator. A UTF-8
// character is never split between two words.
std::string EncodedWords(std::string_view text, bool isLatin1, const char* separator) {
    const std::string prefix = std::string("=?") + CharsetName(isLatin1) + "?B?";
    std::string words;
    while (!text.empty()) {
        std::size_t take = std::min(bytesPerWord, text.size());
        while (!isLatin1 && take < text.size() && (text[take] & 0xC0) == 0x80)
            --take;
        if (!words.empty())
            words += separator;
        words += prefix;
        AppendBase64(words, reinterpret_cast<const unsigned char*>(text.data()), take);
        words += "?=";
        text.remove_prefix(take);
    }
    return words;
}

std::string SubjectLine(const wxString& subject) {
    bool isLatin1 = true;
    std::string text = ToWireText(subject, &isLatin1);
    BlankControlCharacters(text);
    std::string line = "Subject: ";
    // Encoded-words also fold an ASCII subject too long for one line, and
    // keep a typed "=?" from being read as the start of one.
    if (IsAscii(text) && line.size() + text.size() <= maxLineLength &&
        text.find("=?") == std::string::npos)
        line += text;
    else
        line += EncodedWords(text, isLatin1, "\r\n ");
    return line + crlf;
}

std::string TextPart(const wxString& body) {
    bool isLatin1 = true;
    const std::string text = ToWireText(body, &isLatin1);
    const bool quoted = NeedsQuotedPrintable(text);

    std::string part = "Content-Type: text/plain; charset=";
    part += CharsetName(isLatin1);
    part += crlf;
    part += "Content-Transfer-Encoding: ";
    part += quoted ? "quoted-printable" : "8bit";
    part += crlf;
    part += crlf;
    part.reserve(part.size() + text.size() + text.size() / 8 + 2);
    ForEachLine(text, [&](std::string_view line) {
        if (quoted)
            AppendQuotedPrintable(part, line);
        else
            AppendLine(part, line);
    });
    return part;
}

std::string QuotedString(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

// RFC 2231 extended value: charset, empty language, percent-encoded bytes.
std::string ExtendedValue(std::string_view text, bool isLatin1) {
    static const char attrChars[] = "!#$&+-.^_`|~";
    std::string value = CharsetName(isLatin1);
    value += "''";
    for (char c : text) {
        const unsigned char byte = c;
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') || (byte != 0 && std::strchr(attrChars, byte)))
            value += c;
        else
            AppendEscaped(value, '%', byte);
    }
    return value;
}

std::string PartHeader(const MailAttachment& attachment) {
    bool isLatin1 = true;
    std::string name = ToWireText(attachment.GetFileName().GetFullName(), &isLatin1);
    BlankControlCharacters(name);
    // Mail programs decode encoded-words in name= too: a name that holds "=?"
    // goes out encoded, or it could arrive as another name.
    const bool plain = IsAscii(name) && name.find("=?") == std::string::npos;

    std::string header =
        "Content-Type: " + attachment.GetType() + "/" + attachment.GetSubtype() +
        "; name=" + QuotedString(plain ? name : EncodedWords(name, isLatin1, " ")) + crlf;
    header += "Content-Transfer-Encoding: base64";
    header += crlf;
    header += "Content-Disposition: attachment; ";
    header +=
        plain ? "filename=" + QuotedString(name) : "filename*=" + ExtendedValue(name, isLatin1);
    header += crlf;
    header += crlf;
    return header;
}

// The part of a sender address after its last "@" when it is a dot-atom
// of letters, digits and hyphens; anything else could break the msg-id.
std::string MessageIdDomain(const std::string& sender) {
    const std::size_t at = sender.rfind('@');
    const std::string domain = at == std::string::npos ? "" : sender.substr(at + 1);
    const bool plain = std::all_of(domain.begin(), domain.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.';
    });
    const bool dotAtom = !domain.empty() && domain.front() != '.' && domain.back() != '.' &&
                         domain.find("..") == std::string::npos;
    return plain && dotAtom ? domain : "localhost";
}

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

std::string Delimiter() {
    return std::string("--") + boundary + crlf;
}

// The header lines and the text part, up to where the first attachment's
// delimiter line would follow.
std::string Head(const MailMessage& message) {
    const MessageStamp& stamp = message.GetStamp();
    std::string head = "From: " + message.GetSender() + crlf;
    head += "Bcc:";
    head += crlf;
    head += SubjectLine(message.GetSubject());
    head += "Date: " + stamp.date + crlf;
    head += "Message-ID: " + stamp.messageId + crlf;
    head += "MIME-Version: 1.0";
    head += crlf;
    head += std::string("Content-Type: multipart/mixed; boundary=\"") + boundary + "\"" + crlf;
    head += crlf;
    head += crlf;
    head += std::string(preamble) + crlf + crlf;
    head += Delimiter();
    head += TextPart(message.GetBody());
    return head;
}

std::string CloseText() {
    return std::string("--") + boundary + "--" + crlf + "." + crlf;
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

std::string FormatMessageDate(std::time_t when) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm local{};
    localtime_r(&when, &local);
    const int offset = static_cast<int>(local.tm_gmtoff / 60);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02d%02d",
                  days[local.tm_wday], local.tm_mday, months[local.tm_mon], local.tm_year + 1900,
                  local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+',
                  std::abs(offset) / 60, std::abs(offset) % 60);
    return text;
}

MessageStamp MakeMessageStamp(const std::string& sender) {
    static std::atomic<unsigned> sequence{0};
    std::random_device random;
    const unsigned long long randomPart =
        (static_cast<unsigned long long>(random()) << 32) ^ random();
    const std::time_t now = std::time(nullptr);

    char id[96];
    std::snprintf(id, sizeof id, "%lld.%lu.%u.%016llx", static_cast<long long>(now),
                  static_cast<unsigned long>(wxGetProcessId()), sequence++, randomPart);
    return MessageStamp{FormatMessageDate(now),
                        "<" + std::string(id) + "@" + MessageIdDomain(sender) + ">"};
}

std::string CutShortText(const MailAttachment& attachment) {
    return "Der Anhang " + attachment.GetFileName().GetFullPath().utf8_string() +
           " konnte nicht zu Ende gelesen werden";
}

bool MailAttachment::IsReadable() const {
    // Only a regular file: opening a FIFO would block the program for good.
    return fileName.FileExists() && fileName.IsFileReadable();
}

void MailMessage::FixStamp() {
    if (stamp.date.empty() || stamp.messageId.empty()) {
        const MessageStamp fresh = MakeMessageStamp(sender);
        if (stamp.date.empty())
            stamp.date = fresh.date;
        if (stamp.messageId.empty())
            stamp.messageId = fresh.messageId;
    }
}

bool MailMessage::WriteTo(wxOutputStream& out) {
    MessageBlocks blocks(*this);
    for (std::string_view block; blocks.Next(block);)
        out.Write(block.data(), block.size());
    return !blocks.Failed();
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
                pending = Head(*message);
                step = attachments.empty() ? Step::Close : Step::Attachment;
                break;
            case Step::Attachment:
                if (attachment == attachments.size())
                    step = Step::Close;
                else
                    full = !OpenPart(room);
                break;
            case Step::Close:
                pending = CloseText();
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
    const std::string header = Delimiter() + PartHeader(next);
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
    pending = crlf;
    pendingOffset = 0;
}
