#include "MimeWriter.h"

#include "Ascii.h"
#include "Base64.h"
#include "MailMessage.h"
#include "WireText.h"

#include <wx/utils.h>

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

// Whether a mail reader could decode part of text as an RFC 2047
// encoded-word: "=?", a charset, "?", B or Q, "?", the encoded text, "?=".
// Readers take more than the RFC allows (Python's email package decodes an
// empty charset, blanks in the text and a word inside another word), so this
// asks no more than they do; an ASCII text without such a run ("Preis=?",
// "x =?y") can go out as it stands.
bool HoldsEncodedWord(std::string_view text) {
    for (std::size_t at = text.find("=?"); at != std::string_view::npos;
         at = text.find("=?", at + 1)) {
        const std::size_t charsetEnd = text.find('?', at + 2);
        if (charsetEnd == std::string_view::npos)
            return false;
        const std::size_t textStart = charsetEnd + 3;
        const auto isEncoding = [](char c) { return c == 'B' || c == 'b' || c == 'Q' || c == 'q'; };
        if (textStart > text.size() || !isEncoding(text[charsetEnd + 1]) ||
            text[charsetEnd + 2] != '?')
            continue;
        // No later "=?" can find an end that this one does not.
        return text.find("?=", textStart) != std::string_view::npos;
    }
    return false;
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
    // keep typed text that reads as an encoded-word from being decoded.
    if (IsAscii(text) && line.size() + text.size() <= maxLineLength && !HoldsEncodedWord(text))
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
        if (IsAsciiLetter(c) || IsAsciiDigit(c) || (byte != 0 && std::strchr(attrChars, byte)))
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
    // Mail programs decode encoded-words in name= too: a name that holds one
    // goes out encoded, or it could arrive as another name.
    const bool plain = IsAscii(name) && !HoldsEncodedWord(name);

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
        return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '-' || c == '.';
    });
    const bool dotAtom = !domain.empty() && domain.front() != '.' && domain.back() != '.' &&
                         domain.find("..") == std::string::npos;
    return plain && dotAtom ? domain : "localhost";
}

std::string Delimiter() {
    return std::string("--") + boundary + crlf;
}

}  // namespace

std::string MessageHead(const MailMessage& message) {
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

std::string PartHead(const MailAttachment& attachment) {
    return Delimiter() + PartHeader(attachment);
}

std::string MessageEnd() {
    return std::string("--") + boundary + "--" + crlf + "." + crlf;
}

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
