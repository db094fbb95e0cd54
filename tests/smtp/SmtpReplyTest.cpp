// The reply parser and collector: code, last line, collected text.
#include "SmtpReply.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

// Each row goes through ParseReplyLine alone, without a collector, and checks code and last; the
// enhanced status code has its own table below. A line without a usable number yields code 0 and
// last true, so it counts as a whole reply instead of announcing more lines.
TEST(SmtpReply, ParsesCodeAndWhetherTheLineEndsTheReply) {
    const struct Case {
        const char* line;
        // The parser does not insist on three digits: "25O" stops at the letter O and gives 25,
        // while the four digits of "2500" give 0.
        int code;
        bool last;
        const char* why;
    } cases[] = {
        {"250 OK", 250, true, "code, blank, text"},
        {"250", 250, true, "the code alone"},
        {"250-first", 250, false, "a hyphen: more lines follow"},
        {"250-", 250, false, "a hyphen and nothing else"},
        {" 354 go", 354, true, "leading white space is skipped, as strtoul does"},
        {"+251 x", 251, true, "so is a plus sign"},
        {"25O", 25, true, "the number ends at the first non-digit"},
        {"220\tready", 220, true, "a tab ends the code"},
        {"abc", 0, true, "no number: 0, and a reply of its own"},
        {"", 0, true, "an empty line"},
        {"-250 x", 0, true, "a minus sign is no number"},
        {"2500 x", 0, true, "no reply code has four digits"},
        {"99999999999999999999999 x", 0, true, "no overflow"},
    };
    for (const Case& c : cases) {
        // The EXPECT checks do not stop the loop, so the trace is what tells which row a failure
        // belongs to.
        SCOPED_TRACE(c.why);
        const ReplyLine parsed = ParseReplyLine(c.line);
        EXPECT_EQ(parsed.code, c.code) << c.line;
        EXPECT_EQ(parsed.last, c.last) << c.line;
    }
}

TEST(SmtpReply, ReadsTheEnhancedStatusCode) {
    const struct Case {
        const char* line;
        // An empty optional equals only another empty one, so a row that expects nullopt also
        // fails if the parser hands back a code made of zeros.
        std::optional<EnhancedCode> enhanced;
        const char* why;
    } cases[] = {
        {"550 5.1.1 <a@b>: User unknown", EnhancedCode{5, 1, 1}, "after the code and a blank"},
        {"452-4.2.2 over quota", EnhancedCode{4, 2, 2}, "on a continuation line"},
        {"250 2.1.5", EnhancedCode{2, 1, 5}, "at the end of the line"},
        {"552 5.123.999 x", EnhancedCode{5, 123, 999}, "three digits each at most"},
        {"450 4.2.0 Greylisted", EnhancedCode{4, 2, 0}, "detail 0"},
        {"550 4.1.1 x", std::nullopt, "a class that is not the code's first digit"},
        {"550 3.1.1 x", std::nullopt, "class 3 does not exist"},
        {"550 5.1234.1 x", std::nullopt, "a subject of four digits"},
        {"550 5.1.1234 x", std::nullopt, "a detail of four digits"},
        {"550 55.1.1 x", std::nullopt, "a class of two digits"},
        {"550 5.1.1x", std::nullopt, "no blank after it"},
        {"550 5.1 x", std::nullopt, "two parts only"},
        {"550 5..1 x", std::nullopt, "an empty subject"},
        {"550  5.1.1 x", std::nullopt, "not right after the separator"},
        {"550\t5.1.1 x", std::nullopt, "a tab is no separator"},
        {"550 Unrouteable address", std::nullopt, "none"},
        {"5.1.1 x", std::nullopt, "no reply code before it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(ParseReplyLine(c.line).enhanced, c.enhanced) << c.line;
    }
    // Both lines carry 452, but only the first has 4.5.3. The collector must not carry that over
    // to a last line that has none.
    ReplyCollector collector;
    collector.Add("452-4.5.3 first");
    // ASSERT, not EXPECT: the reply read next means something only once the collector has reported
    // it complete.
    ASSERT_EQ(collector.Add("452 too many"), ReplyCollector::Complete);
    EXPECT_EQ(collector.Reply().enhanced, std::nullopt) << "only the last line counts";
}

TEST(SmtpReply, CollectsTheLinesOfOneReply) {
    ReplyCollector collector;
    EXPECT_EQ(collector.Add("250-peer.example.org"), ReplyCollector::Incomplete);
    EXPECT_EQ(collector.Add("250-PIPELINING"), ReplyCollector::Incomplete);
    ASSERT_EQ(collector.Add("250 8BITMIME"), ReplyCollector::Complete);
    EXPECT_EQ(collector.Reply().code, 250);
    EXPECT_EQ(collector.Reply().text, "250-peer.example.org\n250-PIPELINING\n250 8BITMIME");
    EXPECT_EQ(collector.Reply().LastLine(), "250 8BITMIME");

    // The code of the last line counts; the next Add starts afresh.
    EXPECT_EQ(collector.Add("250-a"), ReplyCollector::Incomplete);
    ASSERT_EQ(collector.Add("550 b"), ReplyCollector::Complete);
    EXPECT_EQ(collector.Reply().code, 550);
    EXPECT_EQ(collector.Reply().text, "250-a\n550 b");
    // This line has neither a code nor a hyphen, so a single Add completes a reply. Its text holds
    // nothing of "250-a" or "550 b", which shows that the finished reply was dropped without a
    // call to reset it.
    ASSERT_EQ(collector.Add("no number"), ReplyCollector::Complete);
    EXPECT_EQ(collector.Reply().code, 0);
    EXPECT_EQ(collector.Reply().text, "no number");

    // With the prefix "250-" each line added is 1004 characters long, and the hyphen keeps the
    // reply open, so only the length limit can end it.
    const std::string line(1000, 'x');
    ReplyCollector::Result result = ReplyCollector::Incomplete;
    std::size_t lines = 0;
    // The second condition ends the loop even if the collector never refuses; result is then still
    // Incomplete and the check for TooLong fails.
    while (result == ReplyCollector::Incomplete && lines < 1000) {
        result = collector.Add("250-" + line);
        ++lines;
    }
    EXPECT_EQ(result, ReplyCollector::TooLong);
    // The reply may pass the limit by no more than the line that broke it. The left side counts
    // only the x characters, 1000 a line: with a limit of 10000, 11 lines would pass (11000
    // against 11004) and 12 would not.
    EXPECT_LE(lines * line.size(), ReplyCollector::maxReplyLength + line.size() + 4);
    // After TooLong the collector must be usable again at once, with none of the refused lines
    // left in the text.
    ASSERT_EQ(collector.Add("220 fresh"), ReplyCollector::Complete);
    EXPECT_EQ(collector.Reply().text, "220 fresh");
}

TEST(SmtpReply, GivesTheTextAsUtf8) {
    SmtpReply reply;
    reply.text = "550 M\xc3\xbcller unbekannt";
    // The bytes c3 bc are already valid UTF-8, so the text must come back unchanged and not be
    // encoded a second time.
    EXPECT_EQ(ReplyText(reply), reply.text);
    reply.text = "550 M\xfcller unbekannt";  // ISO-8859-1
    // A lone fc followed by an ASCII letter is not valid UTF-8, so the text is read as ISO-8859-1,
    // where fc is the code point U+00FC, in UTF-8 c3 bc.
    EXPECT_EQ(ReplyText(reply), "550 M\xc3\xbcller unbekannt");
    // One line, whatever the server sent.
    reply.text = "553-5.1.8 sender\n553 5.1.8 rejected\r\tnow";
    // Each control character becomes one blank and runs are not merged: the line feed gives one
    // blank, the carriage return and tab give two.
    EXPECT_EQ(ReplyText(reply), "553-5.1.8 sender 553 5.1.8 rejected  now");
}
