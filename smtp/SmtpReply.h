// SMTP replies (RFC 5321 4.2): one or more lines, each starting with the
// reply code; a hyphen after the code means that more lines follow, a blank
// or the end of the line marks the last one.
//
//   ReplyCollector collector;
//   if (collector.Add(line) == ReplyCollector::Complete)
//       Act(collector.Reply());           // only the whole reply drives a step
//
// No socket in here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct ReplyLine {
    // The number that the line starts with (leading white space and a plus
    // sign skipped, as strtoul reads it); 0 when it starts with none, and
    // for numbers above 999, which no reply code is.
    int code = 0;
    // False only for a line whose number is followed by '-'.
    bool last = true;
};

ReplyLine ParseReplyLine(std::string_view line);

struct SmtpReply {
    int code = 0;      // the code of the last line
    std::string text;  // every line of the reply, joined by LF
    std::size_t lastLineStart = 0;

    std::string_view LastLine() const { return std::string_view(text).substr(lastLineStart); }
};

// The reply's text as UTF-8, for failure texts: servers should send ASCII;
// bytes that are no UTF-8 are taken as ISO-8859-1.
std::string ReplyText(const SmtpReply& reply);

// Collects the lines of one reply until its last line has come.
class ReplyCollector {
public:
    // The longest reply text taken, lines and separators counted. A server
    // that keeps sending continuation lines must not fill the memory.
    static constexpr std::size_t maxReplyLength = 64 * 1024;

    enum Result { Incomplete, Complete, TooLong };

    // After Complete or TooLong, the next Add starts a new reply.
    Result Add(std::string_view line);

    // The reply that the last Add completed; valid until the next Add.
    const SmtpReply& Reply() const { return reply; }

private:
    SmtpReply reply;
    bool complete = true;
};
