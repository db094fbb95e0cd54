#include "SmtpReply.h"

#include "WireText.h"

#include <wx/string.h>

namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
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
    for (; i < line.size() && IsDigit(line[i]); ++i) {
        if (value <= 999)
            value = value * 10 + (line[i] - '0');
    }
    ReplyLine parsed;
    if (i == digits)
        return parsed;
    parsed.code = value <= 999 ? static_cast<int>(value) : 0;
    parsed.last = i == line.size() || line[i] != '-';
    return parsed;
}

ReplyCollector::Result ReplyCollector::Add(std::string_view line) {
    if (complete) {
        reply.text.clear();
        complete = false;
    } else {
        reply.text += '\n';
    }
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
    complete = true;
    return Complete;
}

std::string ReplyText(const SmtpReply& reply) {
    return DisplayText(reply.text).utf8_string();
}
