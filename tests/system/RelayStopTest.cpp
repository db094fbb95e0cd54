// A relay that goes away in the middle of a mailing and comes back: "postfix
// stop" while zepo-send sends to 2,000 recipients through a Postfix with
// Debian's default limits (so in two transactions of 1,000), then "postfix
// start". The connection is lost, the new one is refused, and zepo-send
// waits (its "warte:" lines) instead of giving up, without spinning, and
// goes on once the relay is back: every mailbox gets the message, and
// "versendet:" says so. An instance of its own, as this test stops it.
#include "ChildProcess.h"
#include "PostfixInstance.h"
#include "SystemSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

namespace {

using std::chrono::seconds;

constexpr int kRecipients = 2000;
// Asked in the second transaction; the server logs it, so that the test
// knows the mailing is under way there.
constexpr int kMarked = 1500;
const char kMark[] = "second transaction under way";

std::string Mailbox(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "m%04d", i);
    return name;
}

TEST(RelayStop, ARelayThatGoesAwayIsWaitedForAndTheMailingGoesOn) {
    const std::string why = PostfixInstance::WhyUnavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    std::vector<std::string> boxes;
    std::vector<std::string> list;
    for (int i = 0; i < kRecipients; ++i) {
        boxes.push_back(Mailbox(i));
        list.push_back(Address(Mailbox(i)));
    }
    PostfixOptions options = RecipientAccess(Address(Mailbox(kMarked)) + " WARN " + kMark + "\n");
    // Time to stop the relay before the second message is confirmed.
    options.mainCf +=
        "smtpd_data_restrictions = sleep 3, check_sender_access "
        "texthash:$config_directory/data-refused\n";
    PostfixInstance postfix;
    ASSERT_EQ(postfix.Start(boxes, options), "");
    ScratchDir scratch;
    const std::string listFile = WriteFile(scratch, "liste.vrx", AddressListFile(list));

    ChildProcess send({ZEPO_SEND, "--from", Address("sender"), "--to", list.back(), "--list",
                       listFile, "--server", postfix.Server(), "--first-wait", "1"});
    ASSERT_TRUE(send.Started());
    // Up to 30 s for the mark in the log, polled: a log line is told to no
    // one.
    bool marked = false;
    for (int wait = 0; wait < 3000 && !marked; ++wait) {
        marked = postfix.Log().find(kMark) != std::string::npos;
        if (!marked)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(marked) << postfix.Log().substr(0, 4000);
    ASSERT_EQ(postfix.Control("stop"), "");

    // zepo-send waits for the relay rather than ending.
    std::vector<std::string> lines;
    bool waiting = false;
    while (!waiting) {
        const std::optional<std::string> line = send.ReadLine(seconds(30));
        ASSERT_TRUE(line) << "no wait";
        lines.push_back(*line);
        waiting = line->rfind("warte: ", 0) == 0;
    }
    ASSERT_EQ(postfix.Control("start"), "");
    while (const std::optional<std::string> line = send.ReadLine(seconds(60)))
        lines.push_back(*line);
    double cpuSeconds = 0;
    const std::optional<int> status = send.Wait(seconds(10), &cpuSeconds);
    ASSERT_TRUE(status) << "zepo-send did not end";
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    EXPECT_EQ(*status, 0) << out;
    EXPECT_NE(out.find("versendet: 2000\n"), std::string::npos) << out;
    // A spinning client would burn a core while it waits.
    EXPECT_LT(cpuSeconds, 1.0);

    // A delivery cut off by the stop may be made twice by Postfix itself, so
    // mailboxes are counted, not copies.
    int delivered = 0;
    for (int i = 0; i < kRecipients; ++i)
        delivered += postfix.Messages(Mailbox(i), 1, seconds(60)).empty() ? 0 : 1;
    EXPECT_EQ(delivered, kRecipients);
}

}  // namespace
