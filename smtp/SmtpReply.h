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
#include <optional>
#include <string>
#include <string_view>

// An enhanced status code (RFC 3463), "5.1.1": class.subject.detail. Servers
// send it after the reply code also in answer to HELO, where RFC 2034 does not
// ask for it, and it says what a refusal concerns better than the code does.
struct EnhancedCode {
    int cls = 0;  // 2, 4 or 5, as the reply code's first digit
    int subject =
        0;  // 1 address, 2 mailbox, 3 mail system, 4 network, 5 protocol, 6 content, 7 policy
    int detail = 0;

    // X.1.* and X.2.*: about the address or its mailbox, one recipient alone.
    bool ConcernsAddress() const { return subject == 1 || subject == 2; }
    bool operator==(const EnhancedCode& o) const {
        return cls == o.cls && subject == o.subject && detail == o.detail;
    }
};

struct ReplyLine {
    // The number that the line starts with (leading white space and a plus
    // sign skipped, as strtoul reads it); 0 when it starts with none, and
    // for numbers above 999, which no reply code is.
    int code = 0;
    // False only for a line whose number is followed by '-'.
    bool last = true;
    // Right after the code and its separator, ended by a blank or the line's
    // end; none when its class is not the code's first digit.
    std::optional<EnhancedCode> enhanced;
};

ReplyLine ParseReplyLine(std::string_view line);

struct SmtpReply {
    int code = 0;                          // the code of the last line
    std::optional<EnhancedCode> enhanced;  // of the last line
    std::string text;                      // every line of the reply, joined by LF
    std::size_t lastLineStart = 0;

    std::string_view LastLine() const { return std::string_view(text).substr(lastLineStart); }
};

// The reply's text as UTF-8 on one line, for failure texts: servers should
// send ASCII; bytes that are no UTF-8 are taken as ISO-8859-1, and the lines
// of a multi-line reply are joined by blanks (OneLineText).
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
