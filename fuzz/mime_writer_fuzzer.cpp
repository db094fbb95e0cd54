// Random sender, subject, text and attachment names through the MIME writer.
// The output must be fit for DATA: CR LF only in pairs, no line above 998
// bytes, no header line but the writer's own and none with a control character, the
// lone "." only at the end; and everything must read back: the text part decodes to
// the text, the subject and file names decode to theirs (control characters become
// blanks), each attachment to its bytes.
#include "FuzzSupport.h"
#include "MailMessage.h"
#include "MessageBlocks.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <wx/file.h>
#include <wx/filename.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// CheckMessage finds the parts by this text alone, so it must stay equal to the boundary the
// writer puts out.
const std::string boundary = "---_0123456789-boundary-9876543210_---";

// Text as the fields can hold it, weighted towards what matters to the
// format: line breaks, dots, blanks, quotes, "=", the marks of an
// encoded-word, Latin-1, beyond Latin-1, and long runs that make lines too
// long for 8bit.
wxString FuzzText(FuzzedDataProvider& in, std::size_t maxChars, bool fileName) {
    static const char* const special[] = {"\r", "\n", ".",  " ",   "=",   "\t",
                                          "\"", "\\", "=?", "?B?", "?q?", "?="};
    wxString text;
    const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(0, maxChars);
    while (text.length() < length && in.remaining_bytes() > 0) {
        const std::uint8_t op = in.ConsumeIntegral<std::uint8_t>();
        switch (op % 8) {
            case 0:
                text += special[op / 8 % (sizeof special / sizeof *special)];
                break;
            case 1:
                text += wxUniChar(0x80 + op / 8 * 4 + in.ConsumeIntegralInRange(0, 3));
                break;
            case 2: {
                wxUint32 code = in.ConsumeIntegralInRange<wxUint32>(0x100, 0x10FFFF);
                if (code >= 0xD800 && code <= 0xDFFF)  // no text control holds a lone surrogate
                    code = 0x20AC;
                text += wxUniChar(code);
                break;
            }
            case 3:
                text.append(in.ConsumeIntegralInRange<std::size_t>(1, 1100),
                            wxUniChar('a' + op / 8 % 26));
                break;
            default:
                text += wxUniChar(0x20 + op % 0x5F);
        }
    }
    text.Truncate(length);
    if (fileName) {
        text.Replace("/", "_");
        if (text.empty() || text == "." || text == "..")
            text = "x";
    }
    return text;
}

// Expected and decoded texts are both compared as code points, so the checks work the same whether
// the writer chose Latin-1 or UTF-8.
std::u32string CodePoints(const wxString& text) {
    std::u32string points;
    for (wxUniChar c : text)
        points += char32_t(c.GetValue());
    return points;
}

// What a field must read back as: every CR and LF a blank.
// What a header field must read back as: every ASCII control character but
// tab (CR and LF among them) a blank.
std::u32string WithoutControlCharacters(const wxString& text) {
    std::u32string points = CodePoints(text);
    for (char32_t& c : points)
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            c = ' ';
    return points;
}

// What the text part must read back as: every LF, CR LF and lone CR one CR LF.
std::u32string WithCrLf(const wxString& text) {
    const std::u32string in = CodePoints(text);
    std::u32string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\r' || in[i] == '\n') {
            out += U"\r\n";
            // The LF of a pair is skipped so that the pair counts once: CR CR LF becomes two CR
            // LF, not three.
            if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n')
                ++i;
        } else {
            out += in[i];
        }
    }
    return out;
}

// Turns bytes into code points and fails on any charset but the two named here. Latin-1 maps each
// byte to the code point of the same value. UTF-8 is decoded by hand, so that malformed output
// fails the check instead of being replaced or dropped by a library.
std::u32string Decode(std::string_view bytes, std::string_view charset) {
    std::u32string points;
    if (charset == "iso-8859-1") {
        for (unsigned char c : bytes)
            points += char32_t(c);
        return points;
    }
    FUZZ_CHECK(charset == "utf-8", std::string(charset));
    for (std::size_t i = 0; i < bytes.size();) {
        const unsigned char lead = bytes[i];
        // The number of continuation bytes, from the lead byte alone. The next check rejects leads
        // from 0x80 to 0xC1, which are continuation bytes or begin overlong two-byte forms.
        const int extra = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
        FUZZ_CHECK(lead < 0x80 || lead >= 0xC2, "bad UTF-8 lead byte");
        FUZZ_CHECK(i + extra < bytes.size(), "UTF-8 cut short");
        // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for one, two or three more
        // bytes. For E2 82 AC it leaves 2, and the loop makes that 0x82 and then 0x20AC.
        char32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            FUZZ_CHECK((bytes[i + k] & 0xC0) == 0x80, "bad UTF-8 continuation");
            c = c << 6 | (bytes[i + k] & 0x3F);
        }
        points += c;
        i += extra + 1;
    }
    return points;
}

// Upper case only: a lower-case digit in "=XX" or "%XX" fails the run.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    FuzzFail("not a hex digit:", std::string(1, c));
}

// Strict decoding: the length must be a multiple of four, no line breaks are accepted, and "=" may
// stand only in the last two places of the last group.
std::string DecodeBase64(std::string_view text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    FUZZ_CHECK(text.size() % 4 == 0, std::string(text));
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        unsigned value = 0;
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            const std::size_t digit = alphabet.find(c);
            FUZZ_CHECK(digit != std::string::npos || (c == '=' && k >= 2 && i + 4 == text.size()));
            pad += c == '=';
            // Padding counts as zero bits, so value has 24 bits after four characters. "QQ=="
            // gives 0x410000 with pad 2, and only the first byte, 0x41, is kept.
            value = value << 6 | (c == '=' ? 0 : unsigned(digit));
        }
        const char group[] = {char(value >> 16), char(value >> 8), char(value)};
        bytes.append(group, 3 - pad);
    }
    return bytes;
}

// Whether some reader would decode part of text as an encoded-word, as
// Python's email package does: "=?", a charset without "?", "?", B or Q, "?",
// any text, "?=". Read from the "?B?" backwards: the "?" before it must be
// the one of "=?".
bool ReadsAsEncodedWord(std::string_view text) {
    std::size_t lastMark = std::string_view::npos;  // the last "?" before i
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        if (text[i] != '?')
            continue;
        const char c = text[i + 1];
        const bool encoding = c == 'B' || c == 'b' || c == 'Q' || c == 'q';
        if (encoding && text[i + 2] == '?' && lastMark != std::string_view::npos && lastMark > 0 &&
            text[lastMark - 1] == '=' && text.find("?=", i + 3) != std::string_view::npos)
            return true;
        lastMark = i;
    }
    return false;
}

// A header value of plain ASCII or of RFC 2047 B-encoded words separated by
// blanks (what folding leaves after unfolding). Plain ASCII is what the
// writer writes unless it would read as an encoded-word or is too long for
// one line (fitsOnALine).
std::u32string DecodeHeaderValue(std::string_view value, bool fitsOnALine) {
    if (!ReadsAsEncodedWord(value)) {
        for (unsigned char c : value)
            FUZZ_CHECK(c < 0x80, "8-bit byte in a header value: " + std::string(value));
        return Decode(value, "iso-8859-1");
    }
    std::string bytes, charset;
    while (!value.empty()) {
        FUZZ_CHECK(value.substr(0, 2) == "=?", std::string(value));
        const std::size_t q = value.find("?B?", 2);
        const std::size_t end = value.find("?=", q + 3);
        FUZZ_CHECK(q != std::string_view::npos && end != std::string_view::npos);
        const std::string_view word = value.substr(0, end + 2);
        FUZZ_CHECK(word.size() <= 75, "encoded-word above 75 characters");
        const std::string wordCharset(value.substr(2, q - 2));
        FUZZ_CHECK(charset.empty() || charset == wordCharset, "charset changes between words");
        charset = wordCharset;
        bytes += DecodeBase64(value.substr(q + 3, end - q - 3));
        value.remove_prefix(word.size());
        if (!value.empty()) {
            FUZZ_CHECK(value[0] == ' ', "words not separated by a blank");
            value.remove_prefix(1);
        }
    }
    const bool ascii = std::all_of(bytes.begin(), bytes.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    FUZZ_CHECK(!ascii || !fitsOnALine || ReadsAsEncodedWord(bytes),
               "ASCII encoded that could go as it stands: " + bytes);
    return Decode(bytes, charset);
}

std::string Unquote(std::string_view quoted) {
    FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"',
               std::string(quoted));
    std::string text;
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        // The backslash is dropped and the character after it taken as it is, so an escaped quote
        // or backslash does not reach the check for bare quotes.
        if (quoted[i] == '\\')
            ++i;
        else
            FUZZ_CHECK(quoted[i] != '"', "unescaped quote");
        text += quoted[i];
    }
    return text;
}

// RFC 2231: charset''percent-encoded bytes.
std::u32string DecodeExtendedValue(std::string_view value) {
    // The two quotes must be adjacent, with no language between them. What stands before them is
    // the charset, so utf-8''%E2%82%AC reads as the single code point 0x20AC.
    const std::size_t quotes = value.find("''");
    FUZZ_CHECK(quotes != std::string_view::npos, std::string(value));
    std::string bytes;
    for (std::size_t i = quotes + 2; i < value.size(); ++i) {
        if (value[i] == '%') {
            FUZZ_CHECK(i + 2 < value.size());
            bytes += char(HexValue(value[i + 1]) << 4 | HexValue(value[i + 2]));
            i += 2;
        } else {
            bytes += value[i];
        }
    }
    return Decode(bytes, value.substr(0, quotes));
}

// One header line after unfolding: value has lost the single blank after the colon and holds its
// continuation lines.
struct Field {
    std::string name;
    std::string value;
};

// Header lines from begin up to the empty line, unfolded; begin is moved past it.
std::vector<Field> ReadHeader(const std::vector<std::string>& lines, std::size_t& begin) {
    std::vector<Field> fields;
    for (; begin < lines.size() && !lines[begin].empty(); ++begin) {
        const std::string& line = lines[begin];
        for (char c : line)
            FUZZ_CHECK((static_cast<unsigned char>(c) >= 0x20 || c == '\t') && c != 0x7F,
                       "control character in a header line: " + line);
        if (line[0] == ' ' || line[0] == '\t') {
            FUZZ_CHECK(!fields.empty(), "header starts with a continuation");
            // Only the line break goes; the blank that starts the continuation stays.
            // DecodeHeaderValue needs it between encoded words, and Parameter needs it after a
            // semicolon where the line was folded.
            fields.back().value += line;
            continue;
        }
        const std::size_t colon = line.find(':');
        FUZZ_CHECK(colon != std::string::npos, "header line without a name: " + line);
        std::string value = line.substr(colon + 1);
        // Only one blank belongs to the header syntax. Further ones are part of the value, so a
        // subject that starts with blanks still compares equal.
        if (!value.empty() && value[0] == ' ')
            value.erase(0, 1);
        fields.push_back({line.substr(0, colon), value});
    }
    // Running out of lines means that the empty line is missing. Otherwise begin moves past it to
    // the first body line.
    FUZZ_CHECK(begin < lines.size(), "header without its end");
    ++begin;
    return fields;
}

// Count, order and spelling must all match. A line break from a field that got through to the
// output would add a header line and fail here.
void CheckFieldNames(const std::vector<Field>& fields, const std::vector<std::string>& names) {
    FUZZ_CHECK(fields.size() == names.size(), "wrong number of header lines");
    for (std::size_t i = 0; i < names.size(); ++i)
        FUZZ_CHECK(fields[i].name == names[i], fields[i].name);
}

// Returns everything after "name=" up to the end of the value, so it suits only the last
// parameter. The leading "; " keeps a search for name from matching inside filename.
std::string Parameter(const std::string& value, const std::string& name) {
    const std::size_t at = value.find("; " + name + "=");
    FUZZ_CHECK(at != std::string::npos, value + " lacks " + name);
    // The 3 stands for the semicolon, the blank and the equals sign around the name.
    return value.substr(at + name.size() + 3);
}

// CR LF goes between the lines but not after the last: the break before a delimiter line belongs
// to the delimiter, not to the part.
std::string Join(const std::vector<std::string>& lines, std::size_t begin, std::size_t end) {
    std::string text;
    for (std::size_t i = begin; i < end; ++i)
        text += (i > begin ? "\r\n" : "") + lines[i];
    return text;
}

// Decodes the lines from begin up to, not including, end. A line that ends in "=" runs on into the
// next one; any other break stands for CR LF, except the last, which belongs to the delimiter.
std::string DecodeQuotedPrintable(const std::vector<std::string>& lines, std::size_t begin,
                                  std::size_t end) {
    std::string bytes;
    for (std::size_t i = begin; i < end; ++i) {
        std::string_view line = lines[i];
        // Measured before the soft-break "=" is taken off, since that character counts towards the
        // limit.
        FUZZ_CHECK(line.size() <= 76, "quoted-printable line above 76 characters");
        const bool soft = !line.empty() && line.back() == '=';
        if (soft)
            line.remove_suffix(1);
        for (std::size_t k = 0; k < line.size(); ++k) {
            if (line[k] == '=') {
                FUZZ_CHECK(k + 2 < line.size(), "=XX cut short");
                bytes += char(HexValue(line[k + 1]) << 4 | HexValue(line[k + 2]));
                k += 2;
            } else {
                const unsigned char c = line[k];
                FUZZ_CHECK((c >= 33 && c <= 126) || c == ' ' || c == '\t',
                           "raw byte in quoted-printable");
                bytes += line[k];
            }
        }
        // A blank may end the line's text only when a soft-break "=" followed it, because blanks
        // at the very end of a line can get lost in transport.
        FUZZ_CHECK(line.empty() || (line.back() != ' ' && line.back() != '\t') || soft,
                   "blank at the end of a quoted-printable line");
        if (!soft && i + 1 < end)
            bytes += "\r\n";
    }
    return bytes;
}

// What the target put on disk, kept in memory for the comparison. readable becomes true only once
// the whole content was written, and CheckMessage expects a part only for those.
struct Attachment {
    wxString name;
    std::string content;
    bool readable = false;
};

void CheckMessage(const std::string& out, const wxString& sender, const wxString& subject,
                  const wxString& text, const std::vector<Attachment>& attachments) {
    const std::string end = "--" + boundary + "--\r\n.\r\n";
    FUZZ_CHECK(
        out.size() >= end.size() && out.compare(out.size() - end.size(), end.size(), end) == 0,
        "no close delimiter and end-of-data line");

    // The lines as the server reads them: CR LF only as pairs, dot-stuffing
    // undone, the lone "." only at the end.
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < out.size();) {
        const std::size_t cr = out.find("\r\n", pos);
        FUZZ_CHECK(cr != std::string::npos, "last line without CR LF");
        std::string line = out.substr(pos, cr - pos);
        FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos, "bare CR or LF");
        FUZZ_CHECK(line.size() <= 998, "line above 998 bytes");
        pos = cr + 2;
        if (pos == out.size())
            break;
        FUZZ_CHECK(line != ".", "end of data before the end");
        if (!line.empty() && line[0] == '.')
            line.erase(0, 1);
        lines.push_back(line);
    }

    std::size_t at = 0;
    const std::vector<Field> head = ReadHeader(lines, at);
    CheckFieldNames(
        head, {"From", "Bcc", "Subject", "Date", "Message-ID", "MIME-Version", "Content-Type"});
    const std::u32string from = WithoutControlCharacters(sender);
    bool latin1 = true;
    for (char32_t c : from)
        latin1 = latin1 && c < 0x100;
    FUZZ_CHECK(Decode(head[0].value, latin1 ? "iso-8859-1" : "utf-8") == from, "From");
    FUZZ_CHECK(head[1].value.empty());
    const std::u32string subjectRead = WithoutControlCharacters(subject);
    FUZZ_CHECK(DecodeHeaderValue(head[2].value, subjectRead.size() + 9 <= 998) == subjectRead,
               "Subject");

    // The parts: the text part first, then one per attachment that could be
    // read.
    const std::string delimiter = "--" + boundary;
    std::vector<std::size_t> starts;
    for (std::size_t i = at; i < lines.size(); ++i)
        if (lines[i] == delimiter || lines[i] == delimiter + "--")
            starts.push_back(i);
    // A file that could not be read is no part at all; an empty one is a part.
    std::vector<const Attachment*> sent;
    for (const Attachment& attachment : attachments)
        if (attachment.readable)
            sent.push_back(&attachment);
    FUZZ_CHECK(starts.size() == sent.size() + 2, "wrong number of parts");
    FUZZ_CHECK(lines[starts.back()] == delimiter + "--" && starts.back() + 1 == lines.size());

    std::size_t body = starts[0] + 1;
    const std::vector<Field> textHead = ReadHeader(lines, body);
    CheckFieldNames(textHead, {"Content-Type", "Content-Transfer-Encoding"});
    const std::string charset = Parameter(textHead[0].value, "charset");
    const std::string& encoding = textHead[1].value;
    FUZZ_CHECK(encoding == "8bit" || encoding == "quoted-printable", encoding);
    const std::string bytes = encoding == "8bit" ? Join(lines, body, starts[1])
                                                 : DecodeQuotedPrintable(lines, body, starts[1]);
    FUZZ_CHECK(Decode(bytes, charset) == WithCrLf(text), "text part");

    for (std::size_t k = 0; k < sent.size(); ++k) {
        const Attachment& attachment = *sent[k];
        std::size_t partBody = starts[k + 1] + 1;
        const std::vector<Field> partHead = ReadHeader(lines, partBody);
        CheckFieldNames(partHead,
                        {"Content-Type", "Content-Transfer-Encoding", "Content-Disposition"});
        const std::u32string name = WithoutControlCharacters(attachment.name);
        FUZZ_CHECK(DecodeHeaderValue(Unquote(Parameter(partHead[0].value, "name")), true) == name,
                   "name=");
        const std::string& disposition = partHead[2].value;
        if (disposition.find("filename*=") != std::string::npos)
            FUZZ_CHECK(DecodeExtendedValue(Parameter(disposition, "filename*")) == name,
                       "filename*=");
        else
            FUZZ_CHECK(Decode(Unquote(Parameter(disposition, "filename")), "iso-8859-1") == name,
                       "filename=");
        FUZZ_CHECK(partHead[1].value == "base64");
        std::string base64;
        for (std::size_t i = partBody; i < starts[k + 2]; ++i) {
            FUZZ_CHECK(lines[i].size() <= 76, "base64 line above 76 characters");
            base64 += lines[i];
        }
        FUZZ_CHECK(DecodeBase64(base64) == attachment.content, "attachment bytes");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& dir = FuzzScratchDir();
    FuzzedDataProvider in(data, size);
    const wxString sender = FuzzText(in, 64, false);
    const wxString subject = FuzzText(in, 1200, false);
    const wxString text = FuzzText(in, 4000, false);

    MailMessage message(subject, text, sender);
    message.SetStamp({"Tue, 22 Dec 2026 09:15:02 +0100", "<fuzz@localhost>"});
    std::vector<Attachment> attachments(in.ConsumeIntegralInRange(0, 3));
    for (std::size_t k = 0; k < attachments.size(); ++k) {
        Attachment& attachment = attachments[k];
        attachment.name = FuzzText(in, 40, true);
        attachment.content = in.ConsumeRandomLengthString(200);
        // Each in a folder of its own, so that equal names do not collide.
        const wxString folder = wxString::FromUTF8(dir) + wxString::Format("%zu", k);
        wxFileName::Mkdir(folder, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
        const wxFileName file(folder, attachment.name);
        {
            wxFile out(file.GetFullPath(), wxFile::write);
            attachment.readable =
                out.IsOpened() && out.Write(attachment.content.data(), attachment.content.size()) ==
                                      attachment.content.size();
        }
        message.AddAttachment(file);
    }

    // Block by block, as a send writes it.
    std::string written;
    MessageBlocks blocks(message);
    for (std::string_view block; blocks.Next(block);)
        written.append(block);
    if (std::getenv("ZEPO_FUZZ_DUMP"))  // to see what a failing input wrote
        std::fwrite(written.data(), 1, written.size(), stderr);
    CheckMessage(written, sender, subject, text, attachments);

    for (std::size_t k = 0; k < attachments.size(); ++k)
        wxRemoveFile(
            wxFileName(wxString::FromUTF8(dir) + wxString::Format("%zu", k), attachments[k].name)
                .GetFullPath());
    return 0;
}
