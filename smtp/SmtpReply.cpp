/*
 * Turns the server's lines into whole replies. ReplyCollector::Add joins the lines and has
 * ParseReplyLine read each one; the first line without a hyphen after its number completes the
 * reply and gives it its code and enhanced code. What cannot be read becomes code 0 or an empty
 * optional, not an error.
 */
#include "SmtpReply.h"

#include "Ascii.h"
#include "WireText.h"

#include <wx/string.h>

namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// "class.subject.detail" at the start of text: a class digit, then one to
// three digits twice, each after a dot.
std::optional<EnhancedCode> ParseEnhancedCode(std::string_view text, int code) {
    std::size_t i = 0;
    int parts[3] = {};
    for (int part = 0; part < 3; ++part) {
        if (part > 0 && (i == text.size() || text[i++] != '.'))
            return std::nullopt;
        const std::size_t start = i;
        while (i < text.size() && IsAsciiDigit(text[i]) && i - start < 3)
            parts[part] = parts[part] * 10 + (text[i++] - '0');
        if (i == start || (part == 0 && i - start != 1))
            return std::nullopt;
    }
    // Also enforces the three-digit limit: in "5.1.1234" the scan stops before the 4, which is
    // neither a blank nor the end.
    if (i < text.size() && text[i] != ' ')
        return std::nullopt;
    if (parts[0] != code / 100 || (parts[0] != 2 && parts[0] != 4 && parts[0] != 5))
        return std::nullopt;
    return EnhancedCode{parts[0], parts[1], parts[2]};
}

}  // namespace

ReplyLine ParseReplyLine(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && IsSpace(line[i]))
        ++i;
    if (i < line.size() && line[i] == '+')
        ++i;
    const std::size_t digits = i;
    long value = 0;
    for (; i < line.size() && IsAsciiDigit(line[i]); ++i) {
        // Stops growing past 999, so a long run of digits cannot overflow, while the loop still
        // moves on to the separator: "12345" stops at 1234 and gives code 0.
        if (value <= 999)
            value = value * 10 + (line[i] - '0');
    }
    ReplyLine parsed;
    // A line without a number keeps last = true, so it ends the reply with code 0.
    if (i == digits)
        return parsed;
    parsed.code = value <= 999 ? static_cast<int>(value) : 0;
    parsed.last = i == line.size() || line[i] != '-';
    if (parsed.code != 0 && i < line.size() && (line[i] == ' ' || line[i] == '-'))
        parsed.enhanced = ParseEnhancedCode(line.substr(i + 1), parsed.code);
    return parsed;
}

ReplyCollector::Result ReplyCollector::Add(std::string_view line) {
    if (complete) {
        reply.text.clear();
        complete = false;
    } else {
        reply.text += '\n';
    }
    // The separator is already counted here. Setting complete makes the next Add start over.
    if (reply.text.size() + line.size() > maxReplyLength) {
        complete = true;
        return TooLong;
    }
    reply.lastLineStart = reply.text.size();
    reply.text.append(line.data(), line.size());
    const ReplyLine parsed = ParseReplyLine(line);
    if (!parsed.last)
        return Incomplete;
    reply.code = parsed.code;
    reply.enhanced = parsed.enhanced;
    complete = true;
    return Complete;
}

std::string ReplyText(const SmtpReply& reply) {
    return OneLineText(reply.text).utf8_string();
}
