// An outgoing relay that limits each client per time unit, as administrators
// set it against a hijacked account: Postfix's anvil counting recipients
// (smtpd_client_recipient_rate_limit), messages
// (smtpd_client_message_rate_limit) or connections
// (smtpd_client_connection_rate_limit) per anvil_rate_time_unit. zepo-send
// waits the limit out (its "warte:" lines) and gets every recipient through
// in the same mailing, one copy each, instead of racing through the list on
// new connections that the relay refuses.
//
// What anvil does here (Postfix 3.7.11, seen with a 3 s unit):
// - The recipient limit counts RCPT TO, the refused ones too; over it each
//   RCPT TO gets "450 4.7.1 Error: too many recipients from 127.0.0.1" and
//   the log "warning: Recipient address rate limit exceeded: N from ...",
//   N counting on. The message limit counts MAIL FROM the same way: "450
//   4.7.1 Error: too much mail from 127.0.0.1" to MAIL FROM, and "warning:
//   Message delivery request rate limit exceeded". Each is an error for
//   smtpd's error limits, so a client that goes on asking is slowed down
//   and then cut off. The connection limit counts connections, refused
//   ones and mere checks of the port too: over it the greeting is "421
//   4.7.0 <myhostname> Error: too many connections from 127.0.0.1", and the
//   log "warning: Connection rate limit exceeded".
// - The counts belong to the client's address, not to a connection: a new
//   connection right after a refusal is refused at once. They start with
//   the client's first event and reset at its first event once the unit
//   has passed in whole seconds of the clock: between one and two units
//   after the window began (3.3 to 3.4 s for 3 s). So a wait of one unit
//   can still meet the old window; a wait of one second more cannot.
// - Loopback is exempt unless smtpd_client_event_limit_exceptions is
//   emptied (its default is $mynetworks).
#include "PostfixInstance.h"
#include "SystemSupport.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using std::chrono::seconds;

constexpr int kRecipients = 300;
// One second of anvil's time; the first wait of zepo-send one second
// longer, so that every wait ends past the window it waited for.
constexpr int kTimeUnit = 1;
constexpr int kFirstWait = kTimeUnit + 1;

struct RateCase {
    const char* name;
    const char* limit;    // main.cf line
    const char* reply;    // the relay's, once the client is over the limit
    const char* warning;  // its log line for each refusal
    // The most waits the mailing can need: one per time unit after the
    // first (a slow machine may get more through in one).
    int mostWaits;
    // Unknown addresses at the head of the list: each transaction of nine
    // refusals ends its session, so the mailing needs new connections.
    int staleFirst = 0;
};

// 120 recipients a unit, in transactions of 50: the third transaction
// meets the limit with 20 accepted. 2 messages a unit, of 50 recipients
// each. 2 connections a unit, for 6 sessions: 5 of nine refusals each,
// then the one that delivers; the instance's check of its port as it
// started may have been the first unit's first.
const RateCase kCases[] = {
    {"Recipients", "smtpd_client_recipient_rate_limit = 120",
     "450 4.7.1 Error: too many recipients from 127.0.0.1",
     "warning: Recipient address rate limit exceeded", 2},
    {"Messages", "smtpd_client_message_rate_limit = 2",
     "450 4.7.1 Error: too much mail from 127.0.0.1",
     "warning: Message delivery request rate limit exceeded", 2},
    {"Connections", "smtpd_client_connection_rate_limit = 2",
     "421 4.7.0 zepo-test.localdomain Error: too many connections from 127.0.0.1",
     "warning: Connection rate limit exceeded", 3, 45},
};

class RateLimitTest : public testing::TestWithParam<RateCase> {};

TEST_P(RateLimitTest, TheLimitIsWaitedOutAndEveryoneGetsOneCopy) {
    const std::string why = PostfixInstance::WhyUnavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    const RateCase& rate = GetParam();
    const std::vector<std::string> boxes = NumberedMailboxes("q", kRecipients);
    PostfixOptions options;
    options.postscreen = false;  // smtpd alone, as Debian's stock master.cf has it
    options.mainCf = "anvil_rate_time_unit = " + std::to_string(kTimeUnit) +
                     "s\n"
                     "smtpd_client_event_limit_exceptions =\n" +
                     rate.limit + "\n";
    PostfixInstance postfix;
    ASSERT_EQ(postfix.Start(boxes, options), "");
    ScratchDir scratch;
    std::vector<std::string> list;
    for (const std::string& box : boxes)
        list.push_back(Address(box));
    const std::string typed = list.back();
    list.pop_back();
    for (int i = 0; i < rate.staleFirst; ++i)
        list.insert(list.begin(), Address("stale" + std::to_string(i)));

    const ProcessResult run =
        RunProcess({ZEPO_SEND, "--from", Address("sender"), "--to", typed, "--list",
                    WriteFile(scratch, "liste.vrx", AddressListFile(list)), "--server",
                    postfix.Server(), "--first-wait", std::to_string(kFirstWait)},
                   seconds(120));
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err << postfix.Log().substr(0, 4000);
    EXPECT_NE(run.out.find("versendet: " + std::to_string(kRecipients) + "\n"), std::string::npos)
        << run.out;
    for (const char* tag : {"vorübergehend", "offen", "unsicher"})
        EXPECT_EQ(TaggedLines(run.out, tag), std::vector<std::string>()) << tag;
    EXPECT_EQ(TaggedLines(run.out, "abgelehnt").size(), std::size_t(rate.staleFirst));

    // Each wait names the relay's reply and is the first one: every
    // connection after a wait got further than the one before.
    const std::vector<std::string> waits = TaggedLines(run.out, "warte");
    EXPECT_GE(waits.size(), 1u) << run.out;
    EXPECT_LE(waits.size(), std::size_t(rate.mostWaits)) << run.out;
    for (const std::string& wait : waits)
        EXPECT_EQ(wait, std::to_string(kFirstWait) + ": " + rate.reply);
    // One refusal per wait: the client asked nothing more once told to wait.
    EXPECT_EQ(Occurrences(postfix.Log(), rate.warning), waits.size()) << postfix.Log();

    ASSERT_TRUE(postfix.WaitUntilQueueEmpty(seconds(60))) << postfix.Log().substr(0, 4000);
    EXPECT_EQ(postfix.NotHolding(boxes, 1), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Anvil, RateLimitTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RateCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
