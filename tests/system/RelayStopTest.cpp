// A relay that goes away in the middle of a mailing: "postfix stop" while
// zepo-send sends to 2,000 recipients through a Postfix with Debian's default
// limits (so in two transactions of 1,000). The connection is lost, the new
// one is refused, and the mailing ends at once with its cause: no spinning,
// no second try, and the count of those who have the message is what the
// Maildirs hold. An instance of its own, as this test stops it.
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

TEST(RelayStop, ARelayStoppedInTheMiddleEndsTheMailingAtOnceWithItsCause) {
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

    ProcessResult run;
    std::thread send([&] {
        run = RunProcess({ZEPO_SEND, "--from", Address("sender"), "--to", list.back(), "--list",
                          listFile, "--server", postfix.Server()},
                         seconds(60));
    });
    // Up to 30 s for the mark in the log, polled: a log line is told to no
    // one.
    bool marked = false;
    for (int wait = 0; wait < 3000 && !marked; ++wait) {
        marked = postfix.Log().find(kMark) != std::string::npos;
        if (!marked)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string stopped = marked ? postfix.Control("stop") : "not marked";
    send.join();
    ASSERT_TRUE(marked) << postfix.Log().substr(0, 4000);
    ASSERT_EQ(stopped, "");

    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    // The new connection is refused, or, while Postfix is still closing its
    // port, taken and dropped before the greeting: either ends the mailing.
    const bool refused = run.err.find("Keine Verbindung zum Server " + postfix.Server() +
                                      " möglich") != std::string::npos;
    const bool dropped =
        run.err.find("beim Warten auf die Begrüßung des Servers unterbrochen") != std::string::npos;
    EXPECT_TRUE(refused || dropped) << run.err;
    EXPECT_NE(run.err.find("für 1.000 Empfänger angenommen"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("versendet: 1000\n"), std::string::npos) << run.out;
    // A spinning client would burn a core until killed.
    EXPECT_LT(run.cpuSeconds, 1.0);

    // The first transaction's copies, delivered once Postfix runs again; a
    // delivery cut off by the stop may be made twice by Postfix itself, so
    // mailboxes are counted, not copies.
    ASSERT_EQ(postfix.Control("start"), "");
    int delivered = 0;
    for (int i = 0; i < 1000; ++i)
        delivered += postfix.Messages(Mailbox(i), 1, seconds(60)).empty() ? 0 : 1;
    // Nothing more is on its way once the queue is empty.
    ASSERT_TRUE(postfix.WaitUntilQueueEmpty()) << postfix.Log();
    for (int i = 1000; i < kRecipients; ++i)
        delivered += postfix.Messages(Mailbox(i), 0, seconds(0)).empty() ? 0 : 1;
    EXPECT_EQ(delivered, 1000);
}

}  // namespace
