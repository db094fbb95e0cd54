// The SMTP client against a scripted peer on loopback: the exact bytes it
// writes, what it makes of each reply, and every way a server can refuse,
// fall silent or go away. How the bytes become lines, and how a name becomes
// a connection, is LineSocketClientTest's.
#include "HeldResolver.h"
#include "Loopback.h"
#include "MessageBlocks.h"
#include "ScriptedPeer.h"
#include "SmtpTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// What a failed connection tells the user to check.
const std::string kCheckServer =
    " Bitte prüfen, ob Name und Port des Servers stimmen (ohne Angabe gilt Port 25) und ob dort "
    "ein Mailserver läuft.";
const std::string kCheckName = " Bitte prüfen, ob er richtig geschrieben ist.";

// A message to two recipients: one from a list, then the typed one.
struct TwoRecipients {
    MailMessage message{wxString::FromUTF8("Grüße"), wxString::FromUTF8("Hallo\nWelt"),
                        "absender@example.org"};
    std::string bytes;

    TwoRecipients() {
        message.AddCheckedListRecipient("liste@example.org");
        message.AddRecipient("getippt@example.org");
        bytes = Render(message);
    }
};

const char greeting[] = "220 peer.example.org ESMTP\r\n";

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Greeting, HELO and MAIL FROM accepted: the peer stands before the first RCPT TO.
ScriptedPeer& UpToRcpt(ScriptedPeer& peer) {
    return peer.Send(greeting).Answer("250 peer.example.org\r\n").Answer("250 2.1.0 Ok\r\n");
}

// What a session that ends normally ends with.
const char quit[] = "QUIT\r\n";

// QUIT answered, then the peer waits for the client to close.
ScriptedPeer& Bye(ScriptedPeer& peer) {
    return peer.Answer("221 2.0.0 Bye\r\n").ReadToEnd();
}

// The rest of a delivery after the answer to DATA: the message read to its
// final dot and taken, QUIT answered.
ScriptedPeer& TakeMessage(ScriptedPeer& peer) {
    return Bye(peer.ReadData().Send("250 queued\r\n"));
}

std::string Commands(const std::vector<std::string>& recipients) {
    std::string bytes = "HELO [127.0.0.1]\r\nMAIL FROM:<absender@example.org>\r\n";
    for (const std::string& r : recipients)
        bytes += "RCPT TO:<" + r + ">\r\n";
    return bytes;
}

// What the client writes for one whole transaction.
std::string Transaction(const std::vector<std::string>& recipients, const std::string& bytes) {
    return Commands(recipients) + "DATA\r\n" + bytes;
}

struct Session {
    RecordingListener listener;
    std::unique_ptr<SmtpClient> client = std::make_unique<SmtpClient>(&listener);

    explicit Session(const std::string& server, SmtpTimeouts timeouts = ShortTimeouts(2000ms),
                     WaitSchedule waits = NoWaits()) {
        client->SetServer(wxString::FromUTF8(server));
        client->SetTimeouts(timeouts);
        client->SetWaits(waits);
    }
    bool Run(MailMessage& message, std::chrono::milliseconds limit = 10s) {
        client->Start(&message);
        return RunUntilFinished(listener, limit);
    }
    // Runs the client against the peer until both have ended; the peer's
    // script must have gone as written.
    testing::AssertionResult Run(MailMessage& message, ScriptedPeer& peer,
                                 std::chrono::milliseconds limit = 10s) {
        peer.Start();
        const bool finished = Run(message, limit);
        peer.Join();
        if (!finished)
            return testing::AssertionFailure() << "the client did not finish";
        if (!peer.Error().empty())
            return testing::AssertionFailure() << "the peer's script failed: " << peer.Error();
        return testing::AssertionSuccess();
    }
};

}  // namespace

TEST(SmtpClient, WritesTheExactDialogueAndReportsEachRecipient) {
    TwoRecipients mail;
    ScriptedPeer peer;
    UpToRcpt(peer)
        .Answer("250 2.1.5 Ok\r\n")
        .Answer("550 5.1.1 <getippt@example.org>: unknown\r\n")
        .Answer("354 End data with <CR><LF>.<CR><LF>\r\n")
        .ReadData()
        .Send("250 2.0.0 Ok: queued as 12345\r\n");
    Bye(peer);

    Session session(peer.Server());
    ASSERT_TRUE(session.Run(mail.message, peer));
    EXPECT_EQ(peer.Received(),
              Transaction({"liste@example.org", "getippt@example.org"}, mail.bytes) + quit);
    EXPECT_TRUE(session.listener.success);
    EXPECT_EQ(session.listener.cause, "");
    ASSERT_EQ(session.listener.results.size(), 2u);
    EXPECT_EQ(session.listener.results[0].recipient, "liste@example.org");
    EXPECT_EQ(session.listener.results[0].result, RecipientResult::Accepted);
    EXPECT_EQ(session.listener.results[0].reply, "250 2.1.5 Ok");
    EXPECT_EQ(session.listener.results[1].recipient, "getippt@example.org");
    EXPECT_EQ(session.listener.results[1].result, RecipientResult::RefusedForGood);
    EXPECT_EQ(session.listener.results[1].reply, "550 5.1.1 <getippt@example.org>: unknown");
    EXPECT_EQ(Delivered(*session.client), std::vector<std::string>{"liste@example.org"});

    // Exactly once, and nothing follows.
    ASSERT_TRUE(RunLoopUntilIdle());
    EXPECT_EQ(session.listener.finishedCount, 1);
}

// Only the last line of a reply counts: the client neither speaks before a
// multi-line greeting has ended nor takes the lines of a multi-line answer to
// MAIL FROM for answers to RCPT TO. A lone CR is part of its line.
TEST(SmtpClient, ActsOnlyOnTheLastLineOfAReply) {
    TwoRecipients mail;
    ScriptedPeer peer;
    // The client has read the first two lines before the last one comes:
    // had it spoken then, the transcript would show it.
    peer.Send("220-peer.example.org\r\n220-no pipelining here\r\n")
        .AwaitRead()
        .Send("220 ready\r\n")
        .Answer("250-peer.example.org\r\n250 hi\r\n")
        .Answer("250-sender\r\n250-looks\r\n250 fine\r\n")
        .Answer("250-one\r\n250 two\r\n")
        .Answer("550 A\rB\r\n")
        .Answer("354 go\r\n");
    TakeMessage(peer);
    Session session(peer.Server());
    ASSERT_TRUE(session.Run(mail.message, peer));
    EXPECT_EQ(peer.Received(),
              Transaction({"liste@example.org", "getippt@example.org"}, mail.bytes) + quit);
    ASSERT_EQ(session.listener.results.size(), 2u);
    EXPECT_EQ(session.listener.results[0].result, RecipientResult::Accepted);
    EXPECT_EQ(session.listener.results[0].reply, "250 two");
    EXPECT_EQ(session.listener.results[1].result, RecipientResult::RefusedForGood);
    EXPECT_EQ(session.listener.results[1].reply, "550 A\rB");
    EXPECT_TRUE(session.listener.success);
}

TEST(SmtpClient, CountsRecipientReplyCodes) {
    MailMessage message("s", "t", "absender@example.org");
    const std::vector<std::pair<std::string, RecipientResult>> replies = {
        {"250 2.1.5 Ok", RecipientResult::Accepted},
        {"251 2.1.5 forwarded", RecipientResult::Accepted},
        {"450 4.2.0 greylisted", RecipientResult::RefusedTemporarily},
        {"550 5.1.1 unknown", RecipientResult::RefusedForGood},
        {"no number at all", RecipientResult::RefusedForGood},
    };
    std::vector<std::string> recipients;
    for (std::size_t i = 0; i < replies.size(); ++i) {
        recipients.push_back("r" + std::to_string(i) + "@example.org");
        message.AddCheckedListRecipient(recipients.back());
    }
    // A repeat, in another letter case: no RCPT TO of its own.
    message.AddRecipient("R0@Example.ORG");
    const std::string bytes = Render(message);

    ScriptedPeer peer;
    UpToRcpt(peer);
    for (const auto& reply : replies)
        peer.Answer(reply.first + "\r\n");
    TakeMessage(peer.Answer("354 go\r\n"));
    Session session(peer.Server());
    ASSERT_TRUE(session.Run(message, peer));
    EXPECT_EQ(peer.Received(), Transaction(recipients, bytes) + quit);
    ASSERT_EQ(session.listener.results.size(), replies.size());
    for (std::size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE(replies[i].first);
        EXPECT_EQ(session.listener.results[i].recipient, recipients[i]);
        EXPECT_EQ(session.listener.results[i].result, replies[i].second);
        EXPECT_EQ(session.listener.results[i].reply, replies[i].first);
    }
    EXPECT_TRUE(session.listener.success);
    ASSERT_FALSE(session.listener.counts.empty());
    EXPECT_EQ(session.listener.counts.front().recipients, replies.size());
    EXPECT_EQ(session.listener.counts.front().duplicates, 1u);
    EXPECT_EQ(session.listener.counts.back().delivered, 2u);
    EXPECT_EQ(session.listener.counts.back().refused, 2u);
    EXPECT_EQ(session.listener.counts.back().refusedTemporarily, 1u);
}

// 421, or a connection that breaks, before the final dot: a new connection
// goes on with every recipient that has no answer yet, the accepted ones of
// the lost transaction too; the refused one is not asked again. A 421 among
// the recipients that says it is about their number (X.5.3) also says how
// many a transaction may take: no more than were accepted before it.
TEST(SmtpClient, GoesOnOverANewConnectionWhenTheSessionIsLost) {
    const struct {
        const char* name;
        std::function<void(ScriptedPeer&)> end;  // after RCPT TO a: 250, b: 550
        bool teachesLimit;
    } cases[] = {
        {"421 to a RCPT TO", [](ScriptedPeer& p) { p.Answer("421 4.7.0 too many errors\r\n"); },
         false},
        {"421 out of turn", [](ScriptedPeer& p) { p.Send("421 4.3.2 shutting down\r\n"); }, false},
        {"421 4.5.3 to a RCPT TO",
         [](ScriptedPeer& p) { p.Answer("421 4.5.3 too many recipients\r\n"); }, true},
        {"closed while a RCPT TO waits", [](ScriptedPeer& p) { p.ReadLine().Close(); }, false},
        {"reset in the middle of the message",
         [](ScriptedPeer& p) {
             p.Answer("250 ok\r\n").Answer("354 go\r\n").ReadBytes(100).Reset();
         },
         false},
    };
    // Larger than the socket buffers take, so that a reset in the middle
    // comes before the final dot has gone out.
    ScratchDir dir;
    const wxFileName attachment =
        dir.File("noise.bin", NoiseBytes(MegabytesBeyondSocketBuffers() << 20));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MailMessage message("s", "t", "absender@example.org");
        for (const char* r : {"a@example.org", "b@example.org", "c@example.org"})
            message.AddCheckedListRecipient(r);
        message.AddAttachment(attachment);
        const std::string bytes = Render(message);
        ScriptedPeer peer;
        UpToRcpt(peer).Answer("250 ok\r\n").Answer("550 5.1.1 unknown\r\n");
        c.end(peer);
        UpToRcpt(peer.NextConnection()).Answer("250 ok\r\n");
        std::string second;
        if (c.teachesLimit) {
            peer.Answer("354 go\r\n").ReadData().Send("250 queued\r\n").Answer("250 ok\r\n");
            second = Transaction({"a@example.org"}, bytes) +
                     "MAIL FROM:<absender@example.org>\r\nRCPT TO:<c@example.org>\r\nDATA\r\n" +
                     bytes + quit;
        } else {
            second = Transaction({"a@example.org", "c@example.org"}, bytes) + quit;
        }
        TakeMessage(peer.Answer("250 ok\r\n").Answer("354 go\r\n"));
        Session session(peer.Server());
        ASSERT_TRUE(session.Run(message, peer, 20s));
        EXPECT_EQ(peer.Connections(), 2);
        EXPECT_TRUE(session.listener.success) << session.listener.cause;
        ASSERT_GE(peer.Received().size(), second.size());
        EXPECT_TRUE(peer.Received().substr(peer.Received().size() - second.size()) == second);
        EXPECT_EQ(session.listener.Refused(), std::vector<std::string>{"b@example.org"});
        EXPECT_EQ(session.listener.counts.back().delivered, 2u);
        EXPECT_EQ(session.listener.counts.back().refused, 1u);
    }
}

// A server that ends every session at the same RCPT: once it has done so
// twice, that is where its sessions end, and each connection takes what
// fits before it. One that breaks each connection anywhere: the second
// connection gets no further than the first, and the send ends there.
TEST(SmtpClient, LearnsWhereAServerEndsItsSessionsOrStops) {
    {
        TwoRecipients mail;
        ScriptedPeer peer;
        for (int i = 0; i < 2; ++i)
            UpToRcpt(i == 0 ? peer : peer.NextConnection())
                .Answer("250 ok\r\n")
                .Answer("421 4.3.2 shutting down\r\n");
        for (int i = 0; i < 2; ++i)
            TakeMessage(UpToRcpt(peer.NextConnection()).Answer("250 ok\r\n").Answer("354 go\r\n"));
        Session session(peer.Server());
        ASSERT_TRUE(session.Run(mail.message, peer));
        EXPECT_EQ(peer.Connections(), 4);
        EXPECT_TRUE(session.listener.success) << session.listener.cause;
        EXPECT_EQ(Delivered(*session.client),
                  (std::vector<std::string>{"liste@example.org", "getippt@example.org"}));
    }
    TwoRecipients mail;
    ScriptedPeer peer;
    UpToRcpt(peer).Answer("250 ok\r\n").ReadLine().Close();
    UpToRcpt(peer.NextConnection()).Answer("250 ok\r\n").ReadLine().Close();
    Session session(peer.Server());
    ASSERT_TRUE(session.Run(mail.message, peer));
    EXPECT_EQ(peer.Connections(), 2);
    EXPECT_FALSE(peer.HasPendingConnection());
    EXPECT_FALSE(session.listener.success);
    EXPECT_TRUE(Contains(session.listener.cause, "beim Warten auf die Antwort auf RCPT TO"))
        << session.listener.cause;
    EXPECT_EQ(session.listener.counts.back().delivered, 0u);
    EXPECT_EQ(session.listener.counts.back().Unsent(), 2u);
    ASSERT_TRUE(RunLoopUntilIdle());
    EXPECT_FALSE(peer.HasPendingConnection());
}

// A 452 (or a 552, its old form) to RCPT TO ends the recipients of the
// transaction: DATA for those accepted, and the deferred one opens the next
// transaction, which holds no more than the server took before.
TEST(SmtpClient, TooManyRecipientsEndsTheTransaction) {
    for (const char* tooMany : {"452 4.5.3 too many recipients", "552 5.5.3 too many recipients"}) {
        SCOPED_TRACE(tooMany);
        MailMessage message("s", "t", "absender@example.org");
        const std::vector<std::string> all = {"a@example.org", "b@example.org", "c@example.org",
                                              "d@example.org", "e@example.org"};
        for (const std::string& r : all)
            message.AddCheckedListRecipient(r);
        const std::string bytes = Render(message);

        ScriptedPeer peer;
        UpToRcpt(peer)
            .Answer("250 ok\r\n")
            .Answer("250 ok\r\n")
            .Answer(std::string(tooMany) + "\r\n")
            .Answer("354 go\r\n")
            .ReadData()
            .Send("250 queued 1\r\n")
            .Answer("250 ok\r\n")  // MAIL FROM
            .Answer("250 ok\r\n")
            .Answer("550 unknown\r\n")
            .Answer("250 ok\r\n")
            .Answer("354 go\r\n")
            .ReadData()
            .Send("250 queued 2\r\n");
        Bye(peer);
        Session session(peer.Server());
        ASSERT_TRUE(session.Run(message, peer));
        const std::string mailFrom = "MAIL FROM:<absender@example.org>\r\n";
        EXPECT_EQ(peer.Received(),
                  Transaction({"a@example.org", "b@example.org", "c@example.org"}, bytes) +
                      mailFrom +
                      "RCPT TO:<c@example.org>\r\nRCPT TO:<d@example.org>\r\n"
                      "RCPT TO:<e@example.org>\r\nDATA\r\n" +
                      bytes + quit);
        EXPECT_TRUE(session.listener.success) << session.listener.cause;
        EXPECT_EQ(session.listener.Accepted(),
                  (std::vector<std::string>{"a@example.org", "b@example.org", "c@example.org",
                                            "e@example.org"}));
        EXPECT_EQ(session.listener.Refused(), std::vector<std::string>{"d@example.org"});
        EXPECT_EQ(session.listener.counts.back().delivered, 4u);
        EXPECT_EQ(Delivered(*session.client),
                  (std::vector<std::string>{"a@example.org", "b@example.org", "c@example.org",
                                            "e@example.org"}));
    }
}

// A server that takes one recipient per transaction: each recipient is asked
// at most twice (once it said so, once per transaction), not n(n+1)/2 times.
TEST(SmtpClient, AsksEachRecipientAtMostTwiceOfAServerThatTakesOneAtATime) {
    MailMessage message("s", "t", "absender@example.org");
    const int n = 6;
    for (int i = 0; i < n; ++i)
        message.AddCheckedListRecipient("r" + std::to_string(i) + "@example.org");
    ScriptedPeer peer;
    UpToRcpt(peer).Answer("250 ok\r\n").Answer("452 4.5.3 one at a time\r\n");
    peer.Answer("354 go\r\n").ReadData().Send("250 queued\r\n");
    for (int i = 1; i < n; ++i)
        peer.Answer("250 ok\r\n")
            .Answer("250 ok\r\n")
            .Answer("354 go\r\n")
            .ReadData()
            .Send("250 queued\r\n");
    Bye(peer);
    Session session(peer.Server());
    ASSERT_TRUE(session.Run(message, peer));
    EXPECT_TRUE(session.listener.success) << session.listener.cause;
    for (int i = 0; i < n; ++i) {
        const std::string rcpt = "RCPT TO:<r" + std::to_string(i) + "@example.org>";
        std::size_t asked = 0;
        for (std::size_t at = peer.Received().find(rcpt); at != std::string::npos;
             at = peer.Received().find(rcpt, at + 1))
            ++asked;
        EXPECT_GE(asked, 1u) << rcpt;
        EXPECT_LE(asked, 2u) << rcpt;
    }
    EXPECT_EQ(session.listener.counts.back().delivered, std::size_t(n));
    // Each transaction's message counts from 0 and ends complete, the same
    // bytes every time.
    std::vector<std::uint64_t> completed;
    for (const RecordingListener::Progress& p : session.listener.progress)
        if (p.complete)
            completed.push_back(p.bytes);
    ASSERT_EQ(completed.size(), std::size_t(n));
    EXPECT_GT(completed[0], 0u);
    EXPECT_EQ(completed, std::vector<std::uint64_t>(n, completed[0]));
}

// A 452 first in a later transaction on a connection that delivered is a
// limit of the session: QUIT, and a new connection goes on. The same first on
// the fresh connection asks for a wait, here none: no DATA for nobody, no
// loop, and the cause says who has the message and who does not.
TEST(SmtpClient, TooManyRecipientsFirstGoesOnOverANewConnectionOnceOnly) {
    MailMessage message("s", "t", "absender@example.org");
    message.AddCheckedListRecipient("a@example.org");
    message.AddCheckedListRecipient("b@example.org");
    const std::string bytes = Render(message);

    ScriptedPeer peer;
    UpToRcpt(peer)
        .Answer("250 ok\r\n")
        .Answer("452 4.5.3 later\r\n")
        .Answer("354 go\r\n")
        .ReadData()
        .Send("250 queued\r\n")
        .Answer("250 ok\r\n")
        .Answer("452 4.5.3 no more in this session\r\n");
    Bye(peer);
    UpToRcpt(peer.NextConnection()).Answer("452 4.5.3 still too many\r\n").ReadToEnd();
    Session session(peer.Server());
    ASSERT_TRUE(session.Run(message, peer));
    EXPECT_EQ(peer.Received(),
              Transaction({"a@example.org", "b@example.org"}, bytes) +
                  "MAIL FROM:<absender@example.org>\r\nRCPT TO:<b@example.org>\r\n" + quit +
                  Commands({"b@example.org"}));
    EXPECT_EQ(peer.Connections(), 2);
    ASSERT_EQ(session.listener.results.size(), 1u);
    EXPECT_EQ(session.listener.results[0].result, RecipientResult::Accepted);
    EXPECT_FALSE(session.listener.success);
    EXPECT_EQ(session.listener.cause,
              "Der Server bittet zu warten: 452 4.5.3 still too many. Der Server hat die Nachricht "
              "für 1 Empfänger angenommen; dieser erhielte sie bei einem erneuten Versand an alle "
              "doppelt. 1 Empfänger hat sie nicht erhalten.");
}

namespace {

// A message to count recipients, r00@example.org, r01@example.org, ...
struct ManyRecipients {
    MailMessage message{"s", "t", "absender@example.org"};
    std::vector<std::string> all;

    explicit ManyRecipients(int count, const std::string& prefix = "r") {
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "%s%02d@example.org", prefix.c_str(), i);
            all.push_back(name);
        }
    }
    ManyRecipients& Add(const std::vector<std::string>& more) {
        all.insert(all.end(), more.begin(), more.end());
        return *this;
    }
    MailMessage& Message() {
        for (const std::string& r : all)
            message.AddCheckedListRecipient(r);
        return message;
    }
};

// The address in "RCPT TO:<address>".
std::string RcptAddress(const std::string& command) {
    return command.substr(9, command.size() - 10);
}

// What a server by rule took: the recipients of each confirmed message.
struct Deliveries {
    std::vector<std::string> transaction;            // accepted since MAIL FROM
    std::vector<std::string> delivered;              // of every message confirmed
    std::vector<std::vector<std::string>> messages;  // the recipients of each

    // The common answers; rcpt answers RCPT TO and says whether it accepted.
    std::string Answer(const std::string& command,
                       const std::function<std::string(const std::string&)>& rcpt) {
        if (command.rfind("HELO", 0) == 0)
            return "250 peer.example.org\r\n";
        if (command.rfind("MAIL FROM:", 0) == 0) {
            transaction.clear();
            return "250 2.1.0 Ok\r\n";
        }
        if (command.rfind("RCPT TO:", 0) == 0) {
            const std::string reply = rcpt(RcptAddress(command));
            if (reply.rfind("250", 0) == 0)
                transaction.push_back(RcptAddress(command));
            return reply;
        }
        if (command == "DATA")
            return "354 go\r\n";
        if (command == ".") {
            delivered.insert(delivered.end(), transaction.begin(), transaction.end());
            messages.push_back(transaction);
            return "250 2.0.0 queued\r\n";
        }
        if (command == "QUIT")
            return "221 2.0.0 Bye\r\n";
        return "500 5.5.2 what\r\n";
    }
};

}  // namespace

// A relay that limits recipients per connection with a temporary reply and no
// enhanced code (a common Node.js server's limit plugin: "450 Too many
// recipient attempts" after 20 on a connection): the 450 after acceptances
// closes the transaction, the same first in the next one is the session's
// limit, and a new connection goes on. Every recipient gets one copy.
TEST(SmtpClient, DeliversToEveryoneThroughARelayThatLimitsRecipientsPerConnection) {
    constexpr int kLimit = 20;
    ManyRecipients list(3 * kLimit);
    Deliveries server;
    int asked = 0;  // on this connection
    const ScriptedPeer::Rule rule = [&](const std::string& command) {
        if (command.rfind("HELO", 0) == 0)
            asked = 0;
        return server.Answer(command, [&](const std::string&) {
            return ++asked > kLimit ? "450 Too many recipient attempts\r\n"
                                    : "250 2.1.5 Accepted\r\n";
        });
    };
    ScriptedPeer peer;
    for (int connection = 0; connection < 3; ++connection) {
        if (connection > 0)
            peer.NextConnection();
        peer.Send(greeting).Serve(rule);
    }
    peer.ReadToEnd();
    Session session(peer.Server());
    ASSERT_TRUE(session.Run(list.Message(), peer));
    EXPECT_TRUE(session.listener.success) << session.listener.cause;
    EXPECT_EQ(peer.Connections(), 3);
    EXPECT_EQ(server.delivered, list.all) << "each recipient once, in order";
    EXPECT_EQ(Delivered(*session.client), list.all);
    EXPECT_TRUE(session.listener.Refused().empty());
    EXPECT_TRUE(session.listener.RefusedTemporarily().empty());
}

// Debian's stock Exim refuses every further recipient of a message, for good,
// once more than 10 were asked and fewer than half of them accepted. Eight
// unknown addresses first: the transaction closes after the 10th RCPT, and
// the valid addresses after them are asked in the next one.
TEST(SmtpClient, ClosesATransactionOfMostlyRefusalsBeforeEximRefusesTheRest) {
    ManyRecipients list(92);
    for (int i = 7; i >= 0; --i)
        list.all.insert(list.all.begin(), "unknown" + std::to_string(i) + "@example.org");
    Deliveries server;
    int asked = 0;
    bool ratioRefusal = false;
    const ScriptedPeer::Rule rule = [&](const std::string& command) {
        if (command.rfind("MAIL FROM:", 0) == 0)
            asked = 0;
        return server.Answer(command, [&](const std::string& address) -> std::string {
            ++asked;
            if (asked > 10 && server.transaction.size() < std::size_t(asked / 2)) {
                ratioRefusal = true;
                return "550 Rejected for too many bad recipients\r\n";
            }
            if (address.rfind("unknown", 0) == 0)
                return "550 Unrouteable address\r\n";
            return "250 Accepted\r\n";
        });
    };
    ScriptedPeer peer;
    peer.Send(greeting).Serve(rule).ReadToEnd();
    Session session(peer.Server());
    ASSERT_TRUE(session.Run(list.Message(), peer));
    EXPECT_TRUE(session.listener.success) << session.listener.cause;
    EXPECT_FALSE(ratioRefusal);
    EXPECT_EQ(server.delivered, std::vector<std::string>(list.all.begin() + 8, list.all.end()));
    EXPECT_EQ(session.listener.Refused(),
              std::vector<std::string>(list.all.begin(), list.all.begin() + 8));
    ASSERT_EQ(server.messages.size(), 2u);
    EXPECT_EQ(server.messages[0], (std::vector<std::string>{"r00@example.org", "r01@example.org"}))
        << "the 9th and 10th recipient, in the first transaction";
}

// The end of a session that has done its part: QUIT, then the 221, the
// server's close or a short wait, whichever comes first; the mailing has
// succeeded either way.
TEST(SmtpClient, EndsANormalSessionWithQuit) {
    const struct {
        const char* name;
        std::function<void(ScriptedPeer&)> end;  // after the 250 to the final dot
    } cases[] = {
        {"221", [](ScriptedPeer& p) { Bye(p); }},
        {"no answer to QUIT", [](ScriptedPeer& p) { p.ReadLine().ReadToEnd(); }},
        {"closed at once after the 250", [](ScriptedPeer& p) { p.Close(); }},
        {"an answer to QUIT that is no 221",
         [](ScriptedPeer& p) { p.Answer("502 5.5.2 no such command\r\n").ReadToEnd(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TwoRecipients mail;
        ScriptedPeer peer;
        UpToRcpt(peer).Answer("250 ok\r\n").Answer("250 ok\r\n").Answer("354 go\r\n");
        peer.ReadData().Send("250 queued\r\n");
        c.end(peer);
        // The quit wait at 300 ms, the rest long, so that only it can end a
        // silent QUIT.
        SmtpTimeouts timeouts = ShortTimeouts(5s);
        timeouts.quit = 300ms;
        Session session(peer.Server(), timeouts);
        ASSERT_TRUE(session.Run(mail.message, peer));
        EXPECT_TRUE(session.listener.success) << session.listener.cause;
        EXPECT_EQ(session.listener.counts.back().delivered, 2u);
        const std::string& received = peer.Received();
        if (std::string(c.name) != "closed at once after the 250") {
            EXPECT_EQ(received.substr(received.size() - std::strlen(quit)), quit);
        }
    }
}

// "Davon erfolgreich versendet" may climb with every acceptance; once the
// message of the transaction is refused or lost it falls back, and at the end
// only what the server confirmed after the final dot counts.
TEST(SmtpClient, CountsOnlyWhatTheServerConfirmed) {
    const struct {
        const char* name;
        std::function<void(ScriptedPeer&)> script;  // after both RCPT TO accepted
        bool success;
        std::size_t delivered, uncertain;
        bool large = false;  // the message, so that the link breaks before its final dot
    } cases[] = {
        {"delivered", [](ScriptedPeer& p) { TakeMessage(p.Answer("354 go\r\n")); }, true, 2, 0},
        {"DATA refused",
         [](ScriptedPeer& p) { p.Answer("554 5.5.1 no valid recipients\r\n").ReadToEnd(); }, false,
         0, 0},
        {"552 after the final dot",
         [](ScriptedPeer& p) {
             p.Answer("354 go\r\n").ReadData().Send("552 5.3.4 message too big\r\n").ReadToEnd();
         },
         false, 0, 0},
        {"link lost in the message, and again on the next connection",
         [](ScriptedPeer& p) {
             p.Answer("354 go\r\n").ReadBytes(100).Close();
             UpToRcpt(p.NextConnection()).Answer("250 ok\r\n").Answer("250 ok\r\n");
             p.Answer("354 go\r\n").ReadBytes(100).Close();
         },
         false, 0, 0, true},
        {"link lost after the final dot",
         [](ScriptedPeer& p) { p.Answer("354 go\r\n").ReadData().Close(); }, false, 0, 2},
    };
    ScratchDir dir;
    const wxFileName attachment =
        dir.File("noise.bin", NoiseBytes(MegabytesBeyondSocketBuffers() << 20));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TwoRecipients mail;
        if (c.large)
            mail.message.AddAttachment(attachment);
        ScriptedPeer peer;
        UpToRcpt(peer).Answer("250 ok\r\n").Answer("250 ok\r\n");
        c.script(peer);
        Session session(peer.Server());
        ASSERT_TRUE(session.Run(mail.message, peer));
        EXPECT_EQ(session.listener.success, c.success) << session.listener.cause;
        const std::vector<DeliveryCounts>& counts = session.listener.counts;
        ASSERT_GE(counts.size(), 3u);
        std::size_t most = 0;
        for (const DeliveryCounts& now : counts)
            most = std::max(most, now.delivered + now.accepted);
        EXPECT_EQ(most, 2u) << "climbs with the acceptances";
        EXPECT_EQ(counts.back().delivered, c.delivered);
        EXPECT_EQ(counts.back().accepted, 0u);
        EXPECT_EQ(counts.back().uncertain, c.uncertain);
    }
}

// Every reply but the expected one ends the session with the server's text.
TEST(SmtpClient, RefusalsEndTheSessionWithTheServersText) {
    struct Case {
        const char* name;
        std::function<void(ScriptedPeer&)> script;
        std::string sentBefore;  // what the client wrote up to the refusal
        std::string cause;
    };
    const std::string commands = Commands({"liste@example.org", "getippt@example.org"});
    TwoRecipients mail;
    const Case cases[] = {
        {"greeting", [](ScriptedPeer& p) { p.Send("554 5.7.1 no service for you\r\n"); }, "",
         "Der Server verweigert die Sitzung: 554 5.7.1 no service for you."},
        {"HELO", [](ScriptedPeer& p) { p.Send(greeting).Answer("502 5.5.2 what\r\n"); },
         "HELO [127.0.0.1]\r\n", "Der Server hat HELO abgelehnt: 502 5.5.2 what."},
        {"MAIL FROM, a multi-line refusal",
         [](ScriptedPeer& p) {
             p.Send(greeting)
                 .Answer("250 hi\r\n")
                 .Answer("553-5.1.8 sender\r\n553 5.1.8 rejected\r\n");
         },
         "HELO [127.0.0.1]\r\nMAIL FROM:<absender@example.org>\r\n",
         "Der Server hat den Absender abgelehnt: 553-5.1.8 sender 553 5.1.8 rejected."},
        {"DATA",
         [](ScriptedPeer& p) {
             UpToRcpt(p).Answer("250 ok\r\n").Answer("250 ok\r\n").Answer("554 5.5.1 no\r\n");
         },
         commands + "DATA\r\n", "Der Server hat DATA abgelehnt: 554 5.5.1 no."},
        {"the final dot",
         [](ScriptedPeer& p) {
             UpToRcpt(p).Answer("250 ok\r\n").Answer("250 ok\r\n").Answer("354 go\r\n");
             p.ReadData().Send("554 5.7.1 spam\r\n");
         },
         commands + "DATA\r\n" + mail.bytes,
         "Der Server hat die Nachricht abgelehnt: 554 5.7.1 spam."},
        {"a greeting that is no reply", [](ScriptedPeer& p) { p.Send("SSH-2.0-OpenSSH_9.2\r\n"); },
         "", "Der Server verweigert die Sitzung: SSH-2.0-OpenSSH_9.2."},
        // Nothing is queued then, but the message has not gone out.
        {"a reply in one read with the 354, before the message",
         [](ScriptedPeer& p) {
             UpToRcpt(p).Answer("250 ok\r\n").Answer("250 ok\r\n");
             p.Answer("354 go\r\n250 2.0.0 Ok: queued\r\n");
         },
         commands + "DATA\r\n",
         "Der Server hat geantwortet, bevor die Nachricht vollständig übertragen war: 250 2.0.0 "
         "Ok: queued."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        c.script(peer);
        peer.ReadToEnd();
        Session session(peer.Server());
        ASSERT_TRUE(session.Run(mail.message, peer));
        EXPECT_EQ(peer.Received(), c.sentBefore);
        EXPECT_FALSE(session.listener.success);
        EXPECT_EQ(session.listener.cause, c.cause);
        EXPECT_EQ(session.listener.finishedCount, 1);
    }
}

namespace {

// A message with an attachment of megabytes MB.
struct LargeMessage {
    ScratchDir dir;
    MailMessage message{"gross", "Anhang", "absender@example.org"};
    std::string bytes;

    explicit LargeMessage(std::size_t megabytes) {
        message.AddRecipient("getippt@example.org");
        message.AddAttachment(dir.File("noise.bin", NoiseBytes(megabytes << 20)));
        bytes = Render(message);
    }
};

ScriptedPeer& UpToData(ScriptedPeer& peer) {
    return UpToRcpt(peer).Answer("250 ok\r\n").Answer("354 go\r\n");
}

const char uncertain[] = "möglicherweise trotzdem angenommen";

// A session that the peer's script ends badly: the cause the client must
// report, and whether it must warn that the message may have arrived anyway.
struct BrokenSession {
    const char* name;
    std::function<void(ScriptedPeer&)> script;
    std::string cause;
    bool uncertainDelivery;
};

void ExpectFailure(const RecordingListener& listener, const BrokenSession& c) {
    EXPECT_FALSE(listener.success);
    EXPECT_TRUE(Contains(listener.cause, c.cause)) << listener.cause;
    EXPECT_EQ(Contains(listener.cause, uncertain), c.uncertainDelivery) << listener.cause;
}

}  // namespace

// A message far larger than the socket buffers, read at a crawl by the peer,
// goes out whole while the event loop keeps turning.
TEST(SmtpClient, WritesALargeMessageWholeWithoutBlockingTheLoop) {
    LargeMessage large(6);
    ScriptedPeer peer;
    Bye(UpToData(peer).ReadDataSlowly(16 << 20).Send("250 queued\r\n"));
    peer.Start();

    Session session(peer.Server());
    session.client->Start(&large.message);
    int turnsWhileWriting = 0;
    ASSERT_TRUE(RunLoopUntil([&] { return session.listener.finishedCount > 0; }, 20s,
                             [&] {
                                 if (!session.listener.finishedCount &&
                                     session.listener.MessageGoingOut())
                                     ++turnsWhileWriting;
                             }));
    peer.Join();
    EXPECT_EQ(peer.Error(), "");
    EXPECT_TRUE(session.listener.success) << session.listener.cause;
    const std::string head = Commands({"getippt@example.org"}) + "DATA\r\n";
    ASSERT_EQ(peer.Received().size(), head.size() + large.bytes.size() + std::strlen(quit));
    EXPECT_TRUE(peer.Received() == head + large.bytes + quit);
    EXPECT_GT(turnsWhileWriting, 10);
}

// The message's bytes are reported as the socket takes them, rising, a few
// at a time, and complete once the final dot has gone; nothing comes for the
// commands before it.
TEST(SmtpClient, ReportsTheMessageBytesAsTheyGoOut) {
    LargeMessage large(6);
    ScriptedPeer peer;
    Bye(UpToData(peer).ReadDataSlowly(16 << 20).Send("250 queued\r\n"));
    Session session(peer.Server());
    ASSERT_TRUE(session.Run(large.message, peer, 20s));
    EXPECT_TRUE(session.listener.success) << session.listener.cause;

    const auto& progress = session.listener.progress;
    ASSERT_GE(progress.size(), 3u);
    for (std::size_t i = 1; i < progress.size(); ++i)
        EXPECT_LT(progress[i - 1].bytes, progress[i].bytes) << "report " << i;
    for (std::size_t i = 0; i + 1 < progress.size(); ++i)
        EXPECT_FALSE(progress[i].complete) << "report " << i;
    EXPECT_TRUE(progress.back().complete);
    EXPECT_EQ(progress.back().bytes, large.bytes.size());
}

TEST(SmtpClient, ReportsALostConnection) {
    const BrokenSession cases[] = {
        // Closed at once, the loss may come before the connection
        // notification and reads as a refusal; a moment later it cannot.
        // The first line of a greeting proves the connection to the client; a
        // peer that closes at once may reach it as a refused connection.
        {"before the greeting ended",
         [](ScriptedPeer& p) { p.Send("220-first of two lines\r\n").AwaitRead().Close(); },
         "Die Verbindung zum Server wurde beim Warten auf die Begrüßung des Servers unterbrochen",
         false},
        {"while waiting for a RCPT TO answer",
         [](ScriptedPeer& p) { UpToRcpt(p).ReadLine().Close(); },
         "Die Verbindung zum Server wurde beim Warten auf die Antwort auf RCPT TO unterbrochen",
         false},
        // The recipient was accepted: a second connection is tried, and the
        // server refuses it.
        {"in the middle of the message",
         [](ScriptedPeer& p) {
             UpToData(p).ReadBytes(64 << 10).NextConnection().Send("421 4.3.2 busy\r\n").Close();
         },
         "Der Server bittet zu warten: 421 4.3.2 busy", false},
        {"after the final dot", [](ScriptedPeer& p) { UpToData(p).ReadData().Close(); },
         "Die Verbindung zum Server wurde nach dem Ende der Nachricht unterbrochen", true},
    };
    LargeMessage large(8);
    for (const BrokenSession& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        c.script(peer);
        Session session(peer.Server());
        ASSERT_TRUE(session.Run(large.message, peer));
        ExpectFailure(session.listener, c);
        ASSERT_TRUE(RunLoopUntilIdle());
        EXPECT_EQ(session.listener.finishedCount, 1);
    }
}

// A silent server ends the session, as a broken connection does; before
// anyone has the message, a session that got nowhere ends the mailing.
TEST(SmtpClient, GivesUpOnASilentServer) {
    const BrokenSession cases[] = {
        {"no greeting", [](ScriptedPeer&) {},
         "Zeitüberschreitung beim Warten auf die Begrüßung des Servers", false},
        {"no answer to RCPT TO", [](ScriptedPeer& p) { UpToRcpt(p).ReadLine(); },
         "Zeitüberschreitung beim Warten auf die Antwort auf RCPT TO", false},
        // A session that got further than none: the next connection tries
        // again, and meets a server that does not even greet.
        {"stops reading the message",
         [](ScriptedPeer& p) { UpToData(p).ReadBytes(64 << 10).AwaitClose().NextConnection(); },
         "Zeitüberschreitung beim Warten auf die Begrüßung des Servers", false},
        {"no answer to the final dot", [](ScriptedPeer& p) { UpToData(p).ReadData(); },
         "Zeitüberschreitung beim Warten auf die Bestätigung der Nachricht", true},
    };
    LargeMessage large(8);
    for (const BrokenSession& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        c.script(peer);
        // Silent (and not reading) until the client has given up and closed.
        peer.AwaitClose().ReadToEnd();
        Session session(peer.Server(), ShortTimeouts(200ms));
        ASSERT_TRUE(session.Run(large.message, peer));
        ExpectFailure(session.listener, c);
    }
}

namespace {

double ThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

}  // namespace

// Waiting for a slow server costs no CPU: the loop sleeps in the library.
// The server answers HELO only once the test has watched the client's
// thread wait through 400 ms of its silence.
TEST(SmtpClient, WaitsWithoutSpinning) {
    TwoRecipients mail;
    ScriptedPeer peer;
    std::atomic<bool> heloRead{false}, watched{false};
    peer.Send(greeting)
        .ReadLine()
        .Run([&] { heloRead = true; })
        .Run([&] { WaitUntil([&] { return watched.load(); }); })
        .Send("421 4.3.2 bye\r\n")
        .ReadToEnd();
    peer.Start();

    Session session(peer.Server());
    session.client->Start(&mail.message);
    std::optional<std::chrono::steady_clock::time_point> silenceBegan;
    double cpuBefore = 0, cpuWaiting = -1;
    ASSERT_TRUE(RunLoopUntil([&] { return session.listener.finishedCount > 0; }, 10s,
                             [&] {
                                 if (!heloRead || watched)
                                     return;
                                 if (!silenceBegan) {
                                     silenceBegan = std::chrono::steady_clock::now();
                                     cpuBefore = ThreadCpuSeconds();
                                 } else if (std::chrono::steady_clock::now() - *silenceBegan >=
                                            400ms) {
                                     cpuWaiting = ThreadCpuSeconds() - cpuBefore;
                                     watched = true;
                                 }
                             }));
    peer.Join();
    EXPECT_EQ(peer.Error(), "");
    EXPECT_TRUE(Contains(session.listener.cause, "421 4.3.2 bye")) << session.listener.cause;
    ASSERT_GE(cpuWaiting, 0);
    EXPECT_LT(cpuWaiting, 0.1) << "CPU seconds in 400 ms of waiting";
}

// A relay that goes away (restarted, or stopped) after the first recipient
// was accepted: the new connection is refused, and that ends the mailing at
// once, with its cause, instead of connecting again and again.
TEST(SmtpClient, EndsWhenARelayThatWentAwayRefusesTheNewConnection) {
    TwoRecipients mail;
    ScriptedPeer peer;
    UpToRcpt(peer).Answer("250 ok\r\n").StopListening().Close();
    Session session(peer.Server());
    const std::clock_t cpuBefore = std::clock();
    ASSERT_TRUE(session.Run(mail.message, peer));
    EXPECT_LT(double(std::clock() - cpuBefore) / CLOCKS_PER_SEC, 0.5);
    EXPECT_EQ(peer.Connections(), 1);
    EXPECT_FALSE(session.listener.success);
    EXPECT_EQ(session.listener.cause, "Keine Verbindung zum Server " + peer.Server() +
                                          " möglich: abgelehnt oder nicht erreichbar." +
                                          kCheckServer);
}

// Failures before any reply are reported from the event loop, never from
// inside Start, and nothing ever connects to a name that did not resolve.
TEST(SmtpClient, ReportsServersThatCannotBeReached) {
    RefusingPort refusing;
    RefusingPort refusing6(0, LoopbackFamily::IPv6);
    const struct Case {
        std::string server;
        std::string cause;
    } cases[] = {
        {refusing.Server(), "Keine Verbindung zum Server " + refusing.Server() +
                                " möglich: abgelehnt oder nicht erreichbar." + kCheckServer},
        {"256.1.1.1",
         "Der Server 256.1.1.1 ist nicht erreichbar: der Name ist unbekannt." + kCheckName},
        {"256.1.1.1:2525",
         "Der Server 256.1.1.1 ist nicht erreichbar: der Name ist unbekannt." + kCheckName},
        {refusing6.Server(), "Keine Verbindung zum Server " + refusing6.Server() +
                                 " möglich: abgelehnt oder nicht erreichbar." + kCheckServer},
        // No name a resolver could answer: nothing is asked.
        {"mail server",
         "Der Server mail server ist nicht erreichbar: der Name ist unbekannt." + kCheckName},
        {"[::1", "Ungültige Portnummer in der Serverangabe „[::1“."},
        {"[::1]:", "Ungültige Portnummer in der Serverangabe „[::1]:“."},
        {"[::1]25", "Ungültige Portnummer in der Serverangabe „[::1]25“."},
        {"", "Kein SMTP-Server angegeben."},
        {":2525", "Kein SMTP-Server angegeben."},
        {"127.0.0.1:", "Ungültige Portnummer in der Serverangabe „127.0.0.1:“."},
        {"127.0.0.1:0", "Ungültige Portnummer in der Serverangabe „127.0.0.1:0“."},
        {"127.0.0.1:65536", "Ungültige Portnummer in der Serverangabe „127.0.0.1:65536“."},
        {"127.0.0.1:25x", "Ungültige Portnummer in der Serverangabe „127.0.0.1:25x“."},
    };
    TwoRecipients mail;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        Session session(c.server);
        session.client->Start(&mail.message);
        EXPECT_EQ(session.listener.finishedCount, 0);
        ASSERT_TRUE(RunUntilFinished(session.listener));
        EXPECT_FALSE(session.listener.success);
        EXPECT_EQ(session.listener.cause, c.cause);
        EXPECT_TRUE(session.listener.results.empty());
        ASSERT_TRUE(RunLoopUntilIdle());
        EXPECT_EQ(session.listener.finishedCount, 1);
    }
}

TEST(SmtpClient, StartWithoutMessageDoesNothing) {
    ScriptedPeer peer;
    Session session(peer.Server());
    session.client->Start(nullptr);
    ASSERT_TRUE(RunLoopUntilIdle());
    EXPECT_EQ(session.listener.finishedCount, 0);
    EXPECT_FALSE(peer.HasPendingConnection());
}

// A line break typed into the sender or recipient field never ends a
// command line early.
TEST(SmtpClient, KeepsLineBreaksOfFieldsOffTheWire) {
    MailMessage message("s", "t", "absender@example.org\r\nRSET");
    message.AddRecipient("getippt@example.org\r\nDATA\nx");
    const std::string bytes = Render(message);
    ScriptedPeer peer;
    TakeMessage(UpToData(peer));
    Session session(peer.Server());
    ASSERT_TRUE(session.Run(message, peer));
    EXPECT_EQ(peer.Received(),
              "HELO [127.0.0.1]\r\nMAIL FROM:<absender@example.org  RSET>\r\n"
              "RCPT TO:<getippt@example.org  DATA x>\r\nDATA\r\n" +
                  bytes + quit);
    ASSERT_EQ(session.listener.results.size(), 1u);
    EXPECT_EQ(session.listener.results[0].recipient, "getippt@example.org  DATA x");
}

// The user's "Beenden" in the middle of a send: the client goes at once,
// closes the connection, and nothing is heard from it again. A client
// without listener runs the same dialogue.
TEST(SmtpClient, CanBeDeletedInTheMiddleOfASend) {
    LargeMessage large(12);
    ScriptedPeer peer;
    std::atomic<bool> partWayThrough{false};
    UpToData(peer).ReadBytes(1 << 20).Run([&] { partWayThrough = true; }).ReadDataSlowly(8 << 20);
    peer.Start();

    auto client = std::make_unique<SmtpClient>(nullptr);
    client->SetServer(wxString::FromUTF8(peer.Server()));
    client->Start(&large.message);
    ASSERT_TRUE(RunLoopUntil([&] { return partWayThrough.load(); }, 5s));
    client.reset();
    // What the client left to the loop (its socket's release) runs.
    RunLoopUntilIdle();
    peer.Join();
    // The peer saw the message end early.
    EXPECT_EQ(peer.Error(), "message without end");
    EXPECT_LT(peer.Received().size(), large.bytes.size());
}

// The window ends the client once it has heard the end: from an event
// handler of its own, queued from OnFinished, never inside the listener's
// call.
TEST(SmtpClient, CanBeDeletedOnceItsListenerHasHeardTheEnd) {
    TwoRecipients mail;
    ScriptedPeer peer;
    UpToRcpt(peer).Answer("250 ok\r\n").Answer("250 ok\r\n").Answer("354 go\r\n");
    TakeMessage(peer);

    Session session(peer.Server());
    wxEvtHandler window;
    session.listener.onFinished = [&] { window.CallAfter([&] { session.client.reset(); }); };
    ASSERT_TRUE(session.Run(mail.message, peer));
    ASSERT_TRUE(RunLoopUntil([&] { return !session.client; }));
    ASSERT_TRUE(RunLoopUntilIdle());
    EXPECT_TRUE(session.listener.success);
    EXPECT_EQ(session.listener.finishedCount, 1);
}

TEST(SmtpClient, RefusesEndlessLinesAndReplies) {
    struct Case {
        const char* name;
        std::string greeting;
        std::string cause;
    } cases[] = {
        {"a line without end", "220 " + std::string(70000, 'x'),
         "Der Server hat eine zu lange Zeile gesendet."},
        {"continuation lines without end",
         [] {
             std::string lines;
             for (int i = 0; i < 2000; ++i)
                 lines += "220-" + std::string(60, 'x') + "\r\n";
             return lines;
         }(),
         "Die Antwort des Servers ist zu lang."},
    };
    TwoRecipients mail;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        peer.Send(c.greeting).ReadToEnd();
        // Not Run(message, peer): the client may hang up before the flood is
        // written, so the peer's write may fail.
        peer.Start();
        Session session(peer.Server());
        ASSERT_TRUE(session.Run(mail.message));
        peer.Join();
        EXPECT_EQ(peer.Received(), "");
        EXPECT_EQ(session.listener.cause, c.cause);
    }
}

// The answer to QUIT changes nothing: one too long to read ends the session
// as any other answer does.
TEST(SmtpClient, TakesAnAnswerToQuitTooLongToRead) {
    TwoRecipients mail;
    ScriptedPeer peer;
    std::string flood;
    for (int i = 0; i < 2000; ++i)
        flood += "221-" + std::string(60, 'x') + "\r\n";
    UpToRcpt(peer).Answer("250 ok\r\n").Answer("250 ok\r\n").Answer("354 go\r\n");
    peer.ReadData().Send("250 queued\r\n");
    peer.ReadLine().Send(flood).ReadToEnd();
    // Not Run(message, peer): the client may hang up before the flood is
    // written, so the peer's write may fail.
    peer.Start();
    Session session(peer.Server());
    ASSERT_TRUE(session.Run(mail.message));
    peer.Join();
    EXPECT_TRUE(session.listener.success) << session.listener.cause;
    EXPECT_EQ(session.listener.counts.back().delivered, 2u);
}

// A reply while the message is still going out cannot be about the message.
// The message is larger than the socket buffers can hold, so the peer's
// early reply is surely there before the end of the message can go out.
TEST(SmtpClient, FailsOnAReplyBeforeTheMessageHasGoneOut) {
    LargeMessage large(MegabytesBeyondSocketBuffers());
    ScriptedPeer peer;
    UpToData(peer).ReadBytes(64 << 10).Send("250 2.0.0 Ok: queued\r\n").ReadToEnd();
    Session session(peer.Server());
    ASSERT_TRUE(session.Run(large.message, peer));
    EXPECT_FALSE(session.listener.success);
    EXPECT_EQ(session.listener.cause,
              "Der Server hat geantwortet, bevor die Nachricht vollständig übertragen war: 250 "
              "2.0.0 Ok: queued.");
}

// Without PIPELINING a server sends one reply per command, and only once it
// has the command. A reply that comes when none is due, or that was there
// before the command went out, is the answer to no command: taken for the
// next one, it would count a refusal as an acceptance or a message as
// delivered.
TEST(SmtpClient, EndsTheSessionOnRepliesOutOfTurn) {
    TwoRecipients mail;
    const struct {
        const char* name;
        std::function<void(ScriptedPeer&)> script;
        std::string received;  // what the client wrote
        std::string cause;
        std::vector<std::string> accepted;
    } cases[] = {
        {"extra replies after the greeting",
         [](ScriptedPeer& p) {
             p.Send("220 hi\r\n250 a\r\n250 b\r\n250 c\r\n").ReadLine().ReadToEnd();
         },
         "HELO [127.0.0.1]\r\n",
         "Der Server hat eine Antwort gesendet, die zu keinem Befehl gehört: 250 a",
         {}},
        {"a duplicated reply to RCPT TO",
         [](ScriptedPeer& p) {
             UpToRcpt(p).ReadLine().Send("250 ok\r\n250 ok\r\n").ReadLine().ReadToEnd();
         },
         Commands({"liste@example.org", "getippt@example.org"}),
         "Der Server hat eine Antwort gesendet, die zu keinem Befehl gehört: 250 ok",
         {"liste@example.org"}},
        {"a duplicated reply after the final dot, before the next transaction",
         [](ScriptedPeer& p) {
             UpToRcpt(p)
                 .Answer("250 ok\r\n")
                 .Answer("452 4.5.3 too many recipients\r\n")
                 .Answer("354 go\r\n")
                 .ReadData()
                 .Send("250 queued\r\n250 queued\r\n")
                 .ReadLine()
                 .ReadToEnd();
         },
         Transaction({"liste@example.org", "getippt@example.org"}, mail.bytes) +
             "MAIL FROM:<absender@example.org>\r\n",
         "Der Server hat eine Antwort gesendet, die zu keinem Befehl gehört: 250 queued",
         {"liste@example.org"}},
        {"a 421 out of turn is the server's close",
         [](ScriptedPeer& p) { p.Send("220 hi\r\n421 4.3.2 bye\r\n").ReadLine().ReadToEnd(); },
         "HELO [127.0.0.1]\r\n",
         "Der Server bittet zu warten: 421 4.3.2 bye",
         {}},
        {"a 250 in the middle of a small message",
         [](ScriptedPeer& p) {
             UpToRcpt(p)
                 .Answer("250 ok\r\n")
                 .Answer("250 ok\r\n")
                 .ReadLine()
                 .Send("354 go\r\n250 2.0.0 early\r\n")
                 .ReadToEnd();
         },
         Commands({"liste@example.org", "getippt@example.org"}) + "DATA\r\n",
         "Der Server hat geantwortet, bevor die Nachricht vollständig übertragen war: 250 2.0.0 "
         "early",
         {"liste@example.org", "getippt@example.org"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        c.script(peer);
        Session session(peer.Server());
        ASSERT_TRUE(session.Run(mail.message, peer));
        EXPECT_FALSE(session.listener.success);
        EXPECT_TRUE(Contains(session.listener.cause, c.cause)) << session.listener.cause;
        EXPECT_EQ(peer.Received(), c.received);
        EXPECT_EQ(session.listener.Accepted(), c.accepted);
    }
}

TEST(SmtpClient, NameWithoutAddressesIsReported) {
    HeldResolver resolver({});
    resolver.Release();
    TwoRecipients mail;
    Session session("nowhere.example.test:2525");
    session.client->Start(&mail.message);
    EXPECT_EQ(session.listener.finishedCount, 0);
    ASSERT_TRUE(RunUntilFinished(session.listener));
    EXPECT_EQ(session.listener.cause,
              "Der Server nowhere.example.test ist nicht erreichbar: der Name ist unbekannt." +
                  kCheckName);
}

// Each address of a name has a wait of its own to take the connection, and
// the greeting's wait begins once one has: with every wait capped (zepo-send's
// --timeout), a first address that drops packets gives way to the second
// after its own wait, and the mailing goes on there. When every address
// drops them, each has had its wait before the mailing ends.
TEST(SmtpClient, EachAddressOfANameHasAWaitOfItsOwn) {
    for (const bool secondAnswers : {true, false}) {
        SCOPED_TRACE(secondAnswers ? "the second address answers" : "both drop packets");
        std::unique_ptr<ScriptedPeer> peer;
        std::unique_ptr<DroppingAddress> first, second;
        for (int attempt = 0; attempt < 5 && !(second && second->IsDropping()); ++attempt) {
            peer = std::make_unique<ScriptedPeer>();
            const std::string server = peer->Server();
            const auto port = static_cast<unsigned short>(std::stoi(server.substr(10)));
            first = std::make_unique<DroppingAddress>("127.0.0.2", port);
            second = std::make_unique<DroppingAddress>("127.0.0.3", port);
            if (!first->IsDropping())
                second.reset();
        }
        ASSERT_TRUE(second && second->IsDropping()) << "127.0.0.2 and .3 cannot take a port";
        const std::string port = peer->Server().substr(10);
        HeldResolver resolver(
            {{false, "127.0.0.2"}, {false, secondAnswers ? "127.0.0.1" : "127.0.0.3"}});
        resolver.Release();
        TwoRecipients mail;
        if (secondAnswers)
            TakeMessage(
                UpToRcpt(*peer).Answer("250 ok\r\n").Answer("250 ok\r\n").Answer("354 go\r\n"));
        Session session("mail.example.test:" + port, ShortTimeouts(1500ms));
        bool firstTried = false, secondTried = false;
        if (secondAnswers)
            peer->Start();
        session.client->Start(&mail.message);
        ASSERT_TRUE(RunLoopUntil([&] { return session.listener.finishedCount > 0; }, 20s,
                                 [&] {
                                     firstTried = firstTried || first->IsBeingTried();
                                     secondTried = secondTried || second->IsBeingTried();
                                 }));
        EXPECT_TRUE(firstTried);
        if (secondAnswers) {
            peer->Join();
            EXPECT_EQ(peer->Error(), "");
            EXPECT_TRUE(session.listener.success) << session.listener.cause;
            EXPECT_EQ(peer->Connections(), 1);
        } else {
            EXPECT_TRUE(secondTried) << "the second address had a wait of its own";
            EXPECT_EQ(session.listener.cause,
                      "Zeitüberschreitung beim Verbindungsaufbau zu mail.example.test:" + port +
                          "." + kCheckServer);
        }
    }
}

// "[::1]:port": an IPv6 literal in brackets, to a peer that listens on ::1
// only.
TEST(SmtpClient, DeliversToAPeerOnIPv6Loopback) {
    ScriptedPeer peer(LoopbackFamily::IPv6);
    if (!peer.Error().empty())
        GTEST_SKIP() << peer.Error();
    TwoRecipients mail;
    UpToRcpt(peer).Answer("250 ok\r\n").Answer("250 ok\r\n").Answer("354 go\r\n");
    TakeMessage(peer);
    ASSERT_EQ(peer.Server().rfind("[::1]:", 0), 0u);
    Session session(peer.Server());
    ASSERT_TRUE(session.Run(mail.message, peer));
    EXPECT_TRUE(session.listener.success) << session.listener.cause;
    std::string expected =
        Transaction({"liste@example.org", "getippt@example.org"}, mail.bytes) + quit;
    expected.replace(0, expected.find("\r\n"), "HELO [IPv6:::1]");  // the local address on ::1
    EXPECT_EQ(peer.Received(), expected);
}

// An attachment that fails, at its first read or part way (a read error, or
// a file cut short by another program meanwhile): the message must not end,
// or the recipients would get it without the file, or with the file cut
// short. The session ends at once, without the final dot and without QUIT,
// and the cause names the file.
TEST(SmtpClient, AnAttachmentThatFailsEndsTheSessionWithoutTheFinalDot) {
    ScratchDir dir;
    const std::string path = dir.Path("large.bin");
    const auto readError = [path] { FailReadsOf(path); };
    const auto cutShort = [path] { ASSERT_EQ(truncate(path.c_str(), 4096), 0); };
    const struct Case {
        const char* name;
        bool partWay;  // after some of the message has reached the peer
        std::function<void()> fault;
    } cases[] = {
        {"a read error at its first read", false, readError},
        {"cut short before its first read", false, cutShort},
        {"a read error part way", true, readError},
        {"cut short part way", true, cutShort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // More than the socket buffers hold: the file's end is still to be
        // read when the peer has had 100 bytes.
        dir.File("large.bin", NoiseBytes(MegabytesBeyondSocketBuffers() << 20));
        MailMessage message("s", "t", "absender@example.org");
        message.AddCheckedListRecipient("liste@example.org");
        message.AddRecipient("getippt@example.org");
        ASSERT_TRUE(message.AddAttachment(dir.Name("large.bin")));
        ScriptedPeer peer;
        UpToRcpt(peer).Answer("250 ok\r\n").Answer("250 ok\r\n").Answer("354 go\r\n");
        if (c.partWay)
            peer.ReadBytes(100).Do(c.fault);
        else
            c.fault();
        peer.ReadToEnd();
        Session session(peer.Server());
        ASSERT_TRUE(session.Run(message, peer));
        EXPECT_FALSE(session.listener.success);
        EXPECT_TRUE(
            Contains(session.listener.cause, "large.bin konnte nicht zu Ende gelesen werden"))
            << session.listener.cause;
        EXPECT_EQ(session.listener.counts.back().delivered, 0u);
        const std::string& received = peer.Received();
        const std::size_t data = received.find("DATA\r\n");
        ASSERT_NE(data, std::string::npos);
        if (c.partWay)
            EXPECT_GE(received.size() - data, 6u + 100u) << "some of the message went out";
        else
            EXPECT_EQ(received.size() - data, 6u) << "nothing of the message went out";
        EXPECT_EQ(received.find("\r\n.\r\n", data), std::string::npos) << "no end of the data";
        EXPECT_EQ(received.find(quit, data), std::string::npos) << "a failure closes at once";
    }
}

// One mailing, one message: a relay that takes two recipients per message
// gets the message eight times. The attachments were opened when the mailing
// began, and every transaction reads those open files: one deleted after the
// second transaction and another replaced by other content after the fourth
// change nothing, and every message the relay gets is the one rendered before
// the mailing, byte for byte. One cut short after the third ends the fourth
// without its final dot, and nothing follows.
TEST(SmtpClient, EveryTransactionSendsTheMessageAsItWasWhenTheMailingBegan) {
    const struct Case {
        const char* name;
        std::map<int, std::function<void(const ScratchDir&)>> after;  // the n-th message
        std::size_t messages;                                         // that reach the relay whole
    } cases[] = {
        {"deleted and replaced",
         {{2, [](const ScratchDir& dir) { std::remove(dir.Path("a.pdf").c_str()); }},
          {4,
           [](const ScratchDir& dir) {
               dir.File("new.bin", NoiseBytes(MessageBlocks::blockSize + 1000, 77));
               std::rename(dir.Path("new.bin").c_str(), dir.Path("b.bin").c_str());
           }}},
         8},
        {"cut short",
         {{3,
           [](const ScratchDir& dir) {
               ASSERT_EQ(truncate(dir.Path("c.bin").c_str(), MessageBlocks::blockSize), 0);
           }}},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ManyRecipients list(16);
        MailMessage& message = list.Message();
        ASSERT_TRUE(message.AddAttachment(dir.File("a.pdf", NoiseBytes(100000, 1))));
        ASSERT_TRUE(message.AddAttachment(dir.File("b.bin", NoiseBytes(600000, 2))));
        ASSERT_TRUE(message.AddAttachment(
            dir.File("c.bin", NoiseBytes(2 * MessageBlocks::blockSize + 7, 3))));
        const std::string bytes = Render(message);

        Deliveries server;
        int messages = 0;
        const ScriptedPeer::Rule rule = [&](const std::string& command) {
            if (command == "." && c.after.count(++messages))
                c.after.at(messages)(dir);
            return server.Answer(command, [&](const std::string&) {
                return server.transaction.size() < 2 ? "250 2.1.5 Ok\r\n"
                                                     : "452 4.5.3 Too many recipients\r\n";
            });
        };
        ScriptedPeer peer;
        peer.Send(greeting).Serve(rule);
        Session session(peer.Server());
        peer.Start();
        ASSERT_TRUE(session.Run(message, 20s));
        peer.Join();

        // The message of each DATA, up to its final dot or the end.
        std::vector<std::string> sent;
        const std::string& received = peer.Received();
        for (std::size_t at = received.find("DATA\r\n"); at != std::string::npos;
             at = received.find("DATA\r\n", at)) {
            at += 6;
            const std::size_t end = received.find("\r\n.\r\n", at);
            sent.push_back(received.substr(at, end == std::string::npos ? end : end + 5 - at));
        }
        const bool cut = c.messages < 8;
        ASSERT_EQ(sent.size(), c.messages + cut);
        for (std::size_t i = 0; i < c.messages; ++i)
            EXPECT_TRUE(sent[i] == bytes)
                << "message " << i + 1 << " is not the one rendered first";
        EXPECT_EQ(server.delivered.size(), 2 * c.messages);
        EXPECT_EQ(session.listener.success, !cut) << session.listener.cause;
        if (cut) {
            EXPECT_EQ(sent.back().find("\r\n.\r\n"), std::string::npos) << "no final dot";
            EXPECT_TRUE(
                Contains(session.listener.cause, "c.bin konnte nicht zu Ende gelesen werden"))
                << session.listener.cause;
        } else {
            EXPECT_EQ(server.delivered, list.all) << "every recipient once";
        }
    }
}

// A server's "later" (a 4xx that concerns the client or the server) is
// waited out: QUIT, a wait, then a new connection with everyone not yet
// answered; the accepted of a transaction get their message first.
TEST(SmtpClient, WaitsOutAServersLaterAndGoesOn) {
    const struct {
        const char* name;
        std::function<void(ScriptedPeer&)> first;  // the first connection, up to its end
        std::string sent;                          // what the client wrote on it
        const char* reply;                         // the one the wait names
        std::vector<std::string> second;           // asked on the next connection
    } cases[] = {
        {"421 too many connections as the greeting",
         [](ScriptedPeer& p) {
             p.Send("421 4.7.0 Error: too many connections from 127.0.0.1\r\n").ReadToEnd();
         },
         "",
         "421 4.7.0 Error: too many connections from 127.0.0.1",
         {"liste@example.org", "getippt@example.org"}},
        {"too much mail at MAIL FROM",
         [](ScriptedPeer& p) {
             Bye(p.Send(greeting)
                     .Answer("250 peer.example.org\r\n")
                     .Answer("450 4.7.1 Error: too much mail from 127.0.0.1\r\n"));
         },
         "HELO [127.0.0.1]\r\nMAIL FROM:<absender@example.org>\r\n" + std::string(quit),
         "450 4.7.1 Error: too much mail from 127.0.0.1",
         {"liste@example.org", "getippt@example.org"}},
        {"a full queue at MAIL FROM",
         [](ScriptedPeer& p) {
             Bye(p.Send(greeting)
                     .Answer("250 peer.example.org\r\n")
                     .Answer("452 4.3.1 Insufficient system storage\r\n"));
         },
         "HELO [127.0.0.1]\r\nMAIL FROM:<absender@example.org>\r\n" + std::string(quit),
         "452 4.3.1 Insufficient system storage",
         {"liste@example.org", "getippt@example.org"}},
        // The first recipient has the message before the wait.
        {"too many recipients from this client at RCPT",
         [](ScriptedPeer& p) {
             TakeMessage(UpToRcpt(p)
                             .Answer("250 ok\r\n")
                             .Answer("450 4.7.1 Error: too many recipients from 127.0.0.1\r\n")
                             .Answer("354 go\r\n"));
         },
         "",
         "450 4.7.1 Error: too many recipients from 127.0.0.1",
         {"getippt@example.org"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TwoRecipients mail;
        ScriptedPeer peer;
        c.first(peer);
        peer.NextConnection().Send(greeting).Answer("250 hi\r\n").Answer("250 ok\r\n");
        for (std::size_t i = 0; i < c.second.size(); ++i)
            peer.Answer("250 ok\r\n");
        TakeMessage(peer.Answer("354 go\r\n"));
        Session session(peer.Server(), ShortTimeouts(2000ms), ShortWaits());
        ASSERT_TRUE(session.Run(mail.message, peer)) << peer.Received() << session.listener.cause;
        EXPECT_TRUE(session.listener.success) << session.listener.cause;
        EXPECT_EQ(peer.Connections(), 2);
        if (!c.sent.empty()) {
            EXPECT_EQ(peer.Received().substr(0, c.sent.size()), c.sent);
        }
        EXPECT_TRUE(Contains(peer.Received(), Transaction(c.second, mail.bytes) + quit));
        ASSERT_EQ(session.listener.waits.size(), 1u);
        EXPECT_EQ(session.listener.waits[0].reply, c.reply);
        EXPECT_EQ(session.listener.waits[0].length, ShortWaits().first);
        EXPECT_EQ(Delivered(*session.client),
                  (std::vector<std::string>{"liste@example.org", "getippt@example.org"}));
    }
}

// A wait names what led to it: after a connection that broke off and one
// that could not be made, those, never a reply of an earlier connection (the
// "too many recipients" that ended the first transaction). Without waits the
// mailing ends with that cause, not with a "later" the server never said.
TEST(SmtpClient, AWaitNamesWhatLedToItNeverAnEarlierReply) {
    for (const bool waiting : {true, false}) {
        SCOPED_TRACE(waiting ? "with waits" : "without waits");
        TwoRecipients mail;
        ScriptedPeer peer;
        UpToRcpt(peer)
            .Answer("250 ok\r\n")
            .Answer("452 4.5.3 too many recipients\r\n")
            .Answer("354 go\r\n")
            .ReadData()
            .Send("250 queued\r\n")
            .Answer("250 ok\r\n")
            .ReadLine()
            .Close();
        peer.NextConnection().Close();
        if (waiting)
            TakeMessage(UpToRcpt(peer.NextConnection()).Answer("250 ok\r\n").Answer("354 go\r\n"));
        Session session(peer.Server(), ShortTimeouts(2000ms), waiting ? ShortWaits() : NoWaits());
        ASSERT_TRUE(session.Run(mail.message, peer)) << peer.Received() << session.listener.cause;
        if (waiting) {
            EXPECT_TRUE(session.listener.success) << session.listener.cause;
            ASSERT_EQ(session.listener.waits.size(), 1u);
            EXPECT_EQ(session.listener.waits[0].reply, "");
            EXPECT_FALSE(session.listener.waits[0].cause.empty());
            EXPECT_FALSE(Contains(session.listener.waits[0].cause, "452"));
        } else {
            EXPECT_FALSE(session.listener.success);
            EXPECT_FALSE(Contains(session.listener.cause, "452")) << session.listener.cause;
            EXPECT_FALSE(Contains(session.listener.cause, "bittet")) << session.listener.cause;
            EXPECT_TRUE(Contains(session.listener.cause, "Verbindung")) << session.listener.cause;
        }
    }
}

// Greylisted: refused for now, asked again once the others have the
// message, after a wait, and taken then.
TEST(SmtpClient, AsksTheGreylistedAgainOnceTheOthersAreDone) {
    TwoRecipients mail;
    ScriptedPeer peer;
    TakeMessage(UpToRcpt(peer)
                    .Answer("450 4.2.0 <liste@example.org>: Greylisted\r\n")
                    .Answer("250 ok\r\n")
                    .Answer("354 go\r\n"));
    TakeMessage(UpToRcpt(peer.NextConnection()).Answer("250 ok\r\n").Answer("354 go\r\n"));
    Session session(peer.Server(), ShortTimeouts(2000ms), ShortWaits());
    ASSERT_TRUE(session.Run(mail.message, peer));
    EXPECT_TRUE(session.listener.success) << session.listener.cause;
    EXPECT_EQ(peer.Received(),
              Transaction({"liste@example.org", "getippt@example.org"}, mail.bytes) + quit +
                  Transaction({"liste@example.org"}, mail.bytes) + quit);
    ASSERT_EQ(session.listener.waits.size(), 1u);
    EXPECT_EQ(session.listener.waits[0].reply, "450 4.2.0 <liste@example.org>: Greylisted");
    ASSERT_EQ(session.listener.results.size(), 3u);
    EXPECT_EQ(session.listener.results[0].result, RecipientResult::RefusedTemporarily);
    EXPECT_EQ(session.listener.results[2].result, RecipientResult::Accepted);
    EXPECT_EQ(session.listener.counts.back().refusedTemporarily, 0u);
    EXPECT_EQ(session.listener.counts.back().delivered, 2u);
}

// Once the final dot has gone, any break (a 421, a reply too long or of
// neither kind, the connection cut, a time-out) leaves that transaction's recipients "may have
// it": never asked again; the others go on over a new connection.
TEST(SmtpClient, AfterTheFinalDotEveryBreakLeavesItsRecipientsUncertain) {
    const std::string longReply = [] {
        std::string reply;
        while (reply.size() <= 70000)
            reply += "250-" + std::string(96, 'x') + "\r\n";
        return reply + "250 ok\r\n";
    }();
    const struct {
        const char* name;
        std::function<void(ScriptedPeer&)> afterDot;
        const char* cause;
    } cases[] = {
        {"421", [](ScriptedPeer& p) { p.Send("421 4.3.2 shutting down\r\n").ReadToEnd(); },
         "ohne den Empfang zu bestätigen: 421 4.3.2 shutting down"},
        {"a reply of 70,000 bytes", [&](ScriptedPeer& p) { p.Send(longReply).ReadToEnd(); },
         "Die Antwort des Servers ist zu lang"},
        {"a reply that neither takes nor refuses",
         [](ScriptedPeer& p) { p.Send("354 go on\r\n").ReadToEnd(); },
         "weder bestätigt noch abgelehnt: 354 go on"},
        {"the connection cut", [](ScriptedPeer& p) { p.Close(); }, "nach dem Ende der Nachricht"},
        {"no answer", [](ScriptedPeer& p) { p.AwaitClose().ReadToEnd(); },
         "Zeitüberschreitung beim Warten auf die Bestätigung der Nachricht"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MailMessage message("s", "t", "absender@example.org");
        for (const char* r : {"a@example.org", "b@example.org", "c@example.org"})
            message.AddCheckedListRecipient(r);
        const std::string bytes = Render(message);
        ScriptedPeer peer;
        UpToRcpt(peer)
            .Answer("250 ok\r\n")
            .Answer("250 ok\r\n")
            .Answer("452 4.5.3 too many recipients\r\n")
            .Answer("354 go\r\n")
            .ReadData();
        c.afterDot(peer);
        TakeMessage(UpToRcpt(peer.NextConnection()).Answer("250 ok\r\n").Answer("354 go\r\n"));
        Session session(peer.Server(), ShortTimeouts(500ms));
        ASSERT_TRUE(session.Run(message, peer));
        EXPECT_EQ(peer.Connections(), 2);
        EXPECT_TRUE(Contains(peer.Received(), Transaction({"c@example.org"}, bytes) + quit));
        EXPECT_FALSE(session.listener.success);
        EXPECT_TRUE(Contains(session.listener.cause, c.cause)) << session.listener.cause;
        EXPECT_TRUE(Contains(session.listener.cause, uncertain)) << session.listener.cause;
        EXPECT_EQ(WithOutcome(*session.client, DeliveryPlan::Outcome::Uncertain),
                  (std::vector<std::string>{"a@example.org", "b@example.org"}));
        EXPECT_EQ(Delivered(*session.client), std::vector<std::string>{"c@example.org"});
    }
}

namespace {

// A journal that keeps its entries in memory and counts what was on "disk"
// at each moment: what was recorded before the last Sync.
struct MemoryJournal : DeliveryJournal {
    struct Line {
        Entry entry;
        std::string recipient;
    };
    std::mutex lock;  // the peer's thread looks at what is on disk
    std::vector<Line> lines;
    std::size_t synced = 0;  // lines on disk
    bool failSync = false;

    void Record(Entry entry, std::string_view recipient, std::string_view) override {
        const std::lock_guard<std::mutex> hold(lock);
        lines.push_back({entry, std::string(recipient)});
    }
    bool Sync() override {
        const std::lock_guard<std::mutex> hold(lock);
        if (failSync)
            return false;
        synced = lines.size();
        return true;
    }
    std::string Problem() const override { return "Das Protokoll ist voll"; }
    // The recipients whose standing on disk is entry, read as the journal's
    // reader reads: a line of the transaction speaks for every recipient
    // accepted since the last one; after the final dot they may have it
    // (Uncertain) until the transaction's outcome comes.
    std::vector<std::string> OnDisk(Entry entry) {
        const std::lock_guard<std::mutex> hold(lock);
        std::vector<std::string> order;
        std::map<std::string, Entry> standing;
        std::vector<std::string> open;
        for (std::size_t i = 0; i < synced; ++i) {
            const Line& line = lines[i];
            if (!OfTransaction(line.entry)) {
                if (!standing.count(line.recipient))
                    order.push_back(line.recipient);
                standing[line.recipient] = line.entry;
                if (line.entry == Entry::Accepted)
                    open.push_back(line.recipient);
                continue;
            }
            for (const std::string& r : open)
                standing[r] = line.entry == Entry::FinalDot ? Entry::Uncertain : line.entry;
            if (line.entry != Entry::FinalDot)
                open.clear();
        }
        std::vector<std::string> found;
        for (const std::string& r : order)
            if (standing[r] == entry)
                found.push_back(r);
        return found;
    }
};

}  // namespace

// The journal's order: the accepted of a transaction are on disk before its
// final dot goes out, and their delivery before anyone counts them; a
// journal that cannot be written keeps the final dot back.
TEST(SmtpClient, KeepsTheJournalInTheOrderThatMakesItTrue) {
    {
        TwoRecipients mail;
        MemoryJournal journal;
        std::vector<std::string> onDiskAtDot;
        ScriptedPeer peer;
        UpToRcpt(peer)
            .Answer("250 ok\r\n")
            .Answer("550 5.1.1 unknown\r\n")
            .Answer("354 go\r\n")
            .ReadData()
            .Run([&] { onDiskAtDot = journal.OnDisk(DeliveryJournal::Entry::Uncertain); })
            .Send("250 queued\r\n");
        Bye(peer);
        Session session(peer.Server());
        session.client->SetJournal(&journal);
        // When the window hears of the delivery, it is on disk.
        std::vector<std::string> deliveredOnDisk;
        bool countedBeforeDisk = false;
        session.listener.onCounts = [&](const DeliveryCounts& now) {
            deliveredOnDisk = journal.OnDisk(DeliveryJournal::Entry::Delivered);
            countedBeforeDisk = countedBeforeDisk || now.delivered > deliveredOnDisk.size();
        };
        ASSERT_TRUE(session.Run(mail.message, peer));
        EXPECT_TRUE(session.listener.success) << session.listener.cause;
        EXPECT_EQ(onDiskAtDot, std::vector<std::string>{"liste@example.org"});
        EXPECT_FALSE(countedBeforeDisk);
        EXPECT_EQ(deliveredOnDisk, std::vector<std::string>{"liste@example.org"});
        EXPECT_EQ(journal.OnDisk(DeliveryJournal::Entry::RefusedForGood),
                  std::vector<std::string>{"getippt@example.org"});
    }
    TwoRecipients mail;
    MemoryJournal journal;
    journal.failSync = true;
    ScriptedPeer peer;
    UpToRcpt(peer).Answer("250 ok\r\n").Answer("250 ok\r\n").Answer("354 go\r\n").ReadToEnd();
    Session session(peer.Server());
    session.client->SetJournal(&journal);
    ASSERT_TRUE(session.Run(mail.message, peer));
    EXPECT_FALSE(session.listener.success);
    EXPECT_TRUE(Contains(session.listener.cause, "Das Protokoll ist voll"))
        << session.listener.cause;
    EXPECT_FALSE(Contains(peer.Received(), "\r\n.\r\n")) << "no final dot";
    EXPECT_EQ(session.listener.counts.back().delivered, 0u);
}

// "Ja" to the question: cut off at once; with the final dot gone the open
// transaction's recipients may have the message, before it they are open;
// the journal says the same, and the end is reported once.
TEST(SmtpClient, ACancelLeavesEachRecipientWhereItStands) {
    for (const bool afterDot : {false, true}) {
        SCOPED_TRACE(afterDot ? "after the final dot" : "at the second RCPT");
        TwoRecipients mail;
        MemoryJournal journal;
        std::atomic<bool> reached{false};
        ScriptedPeer peer;
        UpToRcpt(peer).Answer("250 ok\r\n");
        if (afterDot)
            peer.Answer("250 ok\r\n").Answer("354 go\r\n").ReadData();
        else
            peer.ReadLine();
        peer.Run([&] { reached = true; }).ReadToEnd();
        peer.Start();
        Session session(peer.Server());
        session.client->SetJournal(&journal);
        session.client->Start(&mail.message);
        ASSERT_TRUE(RunLoopUntil([&] { return reached.load(); }));
        session.client->Cancel();
        ASSERT_TRUE(RunUntilFinished(session.listener));
        peer.Join();
        EXPECT_EQ(session.listener.cause, "Der Versand wurde abgebrochen." +
                                              std::string(afterDot ? " Ob 2 weitere Empfänger sie "
                                                                     "erhalten haben, ist offen."
                                                                   : ""));
        const std::vector<std::string> both = {"liste@example.org", "getippt@example.org"};
        EXPECT_EQ(WithOutcome(*session.client, DeliveryPlan::Outcome::Uncertain),
                  afterDot ? both : std::vector<std::string>{});
        EXPECT_EQ(WithOutcome(*session.client, DeliveryPlan::Outcome::Open),
                  afterDot ? std::vector<std::string>{} : both);
        EXPECT_EQ(journal.OnDisk(DeliveryJournal::Entry::Uncertain),
                  afterDot ? both : std::vector<std::string>{});
        EXPECT_EQ(
            journal.OnDisk(DeliveryJournal::Entry::Lost),
            afterDot ? std::vector<std::string>{} : std::vector<std::string>{"liste@example.org"});
        ASSERT_TRUE(RunLoopUntilIdle());
        EXPECT_EQ(session.listener.finishedCount, 1);
    }
}

// "Ja" in the very turn of the loop that hands the message's last byte to the
// socket, before the client has reported that byte to anyone: the cancel
// asks the stream, so the recipients may have the message, and the journal
// says so. The journal's Sync, right before the block with the final dot
// goes out, queues the "Ja" into that turn.
TEST(SmtpClient, ACancelInTheTurnThatHandsOverTheLastByteLeavesThemUncertain) {
    struct Journal : MemoryJournal {
        std::function<void()> onFirstSync;
        bool Sync() override {
            if (const auto f = std::exchange(onFirstSync, nullptr))
                f();
            return MemoryJournal::Sync();
        }
    };
    TwoRecipients mail;
    Journal journal;
    ScriptedPeer peer;
    // The final dot reaches the peer: it went out before the cancel closed.
    UpToRcpt(peer).Answer("250 ok\r\n").Answer("250 ok\r\n").Answer("354 go\r\n").ReadData();
    peer.ReadToEnd();
    Session session(peer.Server());
    session.client->SetJournal(&journal);
    wxEvtHandler window;
    std::optional<bool> completeReportedAtCancel;
    journal.onFirstSync = [&] {
        window.CallAfter([&] {
            completeReportedAtCancel =
                !session.listener.progress.empty() && session.listener.progress.back().complete;
            session.client->Cancel();
        });
    };
    ASSERT_TRUE(session.Run(mail.message, peer));
    ASSERT_TRUE(completeReportedAtCancel.has_value());
    EXPECT_FALSE(*completeReportedAtCancel) << "the cancel came in a later turn";
    EXPECT_EQ(session.listener.cause,
              "Der Versand wurde abgebrochen. Ob 2 weitere Empfänger sie erhalten haben, ist "
              "offen.");
    const std::vector<std::string> both = {"liste@example.org", "getippt@example.org"};
    EXPECT_EQ(WithOutcome(*session.client, DeliveryPlan::Outcome::Uncertain), both);
    EXPECT_EQ(session.listener.counts.back().uncertain, 2u);
    EXPECT_EQ(session.listener.counts.back().accepted, 0u);
    EXPECT_EQ(journal.OnDisk(DeliveryJournal::Entry::Uncertain), both);
    EXPECT_EQ(session.listener.finishedCount, 1);
}

namespace {

// Runs a mailing to list against a server by rule over as many connections
// as the client opens.
struct RuleSession {
    ManyRecipients list;
    Deliveries server;
    std::atomic<bool> finished{false};
    int rcpts = 0;
    ScriptedPeer peer;
    Session session;

    RuleSession(int count, WaitSchedule waits = NoWaits())
        : list(count), session(peer.Server(), ShortTimeouts(2000ms), waits) {}
    // onCommand sees every command first (a "HELO" begins a connection).
    testing::AssertionResult Run(const std::function<std::string(const std::string&)>& rcpt,
                                 std::function<void(const std::string&)> onCommand = {},
                                 std::chrono::milliseconds limit = 60s) {
        peer.ServeConnections(
            greeting,
            [&, onCommand](const std::string& command) {
                if (onCommand)
                    onCommand(command);
                rcpts += command.rfind("RCPT TO:", 0) == 0;
                return server.Answer(command, rcpt);
            },
            [&] { return finished.load(); });
        peer.Start();
        session.client->Start(&list.Message());
        const bool ended = RunUntilFinished(session.listener, limit);
        finished = true;
        peer.Join();
        if (!ended)
            return testing::AssertionFailure() << "the client did not finish";
        if (!peer.Error().empty())
            return testing::AssertionFailure() << "the peer: " << peer.Error();
        return testing::AssertionSuccess();
    }
};

}  // namespace

// A relay whose stock configuration answers an unknown address with a bare
// "550 Unrouteable address", and a list whose first 1,000 addresses are
// stale: the sample from across the rest finds the valid ones, and all 9,000
// get the message. A relay that refuses everyone is given up within 300 RCPTs.
TEST(SmtpClient, AStaleBlockIsNoDeadServerButARelayThatRefusesAllIs) {
    {
        RuleSession run(10000);
        ASSERT_TRUE(run.Run([&](const std::string& address) -> std::string {
            return std::stoi(address.substr(1, address.find('@') - 1)) < 1000
                       ? "550 Unrouteable address\r\n"
                       : "250 Accepted\r\n";
        }));
        EXPECT_TRUE(run.session.listener.success) << run.session.listener.cause;
        EXPECT_EQ(run.server.delivered.size(), 9000u);
        EXPECT_EQ(run.session.listener.counts.back().refused, 1000u);
    }
    RuleSession run(100000);
    ASSERT_TRUE(run.Run([](const std::string&) { return "550 Unrouteable address\r\n"; }));
    EXPECT_FALSE(run.session.listener.success);
    EXPECT_LE(run.rcpts, 300);
    EXPECT_TRUE(Contains(run.session.listener.cause, "in Folge und 20 weitere"))
        << run.session.listener.cause;
}

// A relay that caps the RCPTs of a connection at 20, refused ones included,
// with every 20th address unknown: every valid address once, one message a
// connection, and no RCPT past the cap once it is known.
TEST(SmtpClient, ARelayThatCapsAConnectionGetsOneMessageAConnection) {
    RuleSession run(1000);
    int attempts = 0, pastCap = 0;
    std::map<int, int> messagesOf;  // connection: messages
    auto rcpt = [&](const std::string& address) -> std::string {
        if (++attempts > 20) {
            ++pastCap;
            return "450 Too many recipient attempts\r\n";
        }
        if (std::stoi(address.substr(1, address.find('@') - 1)) % 20 == 19)
            return "550 5.1.1 unknown\r\n";
        return "250 Accepted\r\n";
    };
    ASSERT_TRUE(run.Run([&](const std::string& address) { return rcpt(address); },
                        [&](const std::string& command) {
                            if (command.rfind("HELO", 0) == 0)
                                attempts = 0;
                            if (command == "DATA")
                                ++messagesOf[run.peer.Connections()];
                        }));
    for (const auto& [connection, messages] : messagesOf)
        EXPECT_LE(messages, connection == 1 ? 2 : 1) << "connection " << connection;
    EXPECT_TRUE(run.session.listener.success) << run.session.listener.cause;
    EXPECT_EQ(run.server.delivered.size(), 950u);
    EXPECT_LE(pastCap, 2) << "only while the cap is learned";
}

// A relay that ends a session with 421 now and then, at no fixed RCPT, and
// takes 100 recipients a message: every address gets the message once, the
// 421s teach no limit, so a transaction still takes its 100, and one that
// comes before the connection got further is waited out.
TEST(SmtpClient, StrayCloseDownsTeachNoLimit) {
    RuleSession run(1000, ShortWaits());
    std::uint32_t random = 12345;
    int closes = 0, inTransaction = 0;
    std::vector<int> sizes;  // accepted per message
    ASSERT_TRUE(run.Run(
        [&](const std::string&) -> std::string {
            random = random * 1103515245 + 12345;
            if ((random >> 16) % 40 == 0 && closes < 6) {
                ++closes;
                return "421 4.3.2 Service shutting down\r\n";
            }
            if (inTransaction == 100)
                return "452 4.5.3 Error: too many recipients\r\n";
            ++inTransaction;
            return "250 2.1.5 Ok\r\n";
        },
        [&](const std::string& command) {
            if (command.rfind("MAIL FROM:", 0) == 0 || command.rfind("HELO", 0) == 0)
                inTransaction = 0;
            if (command == "DATA")
                sizes.push_back(inTransaction);
        }));
    EXPECT_TRUE(run.session.listener.success) << run.session.listener.cause << "\n"
                                              << run.peer.Received().substr(0, 3000);
    EXPECT_EQ(closes, 6);
    std::vector<std::string> delivered = run.server.delivered;
    std::sort(delivered.begin(), delivered.end());
    std::vector<std::string> all = run.list.all;
    std::sort(all.begin(), all.end());
    EXPECT_EQ(delivered, all) << "each recipient once";
    // Ten messages of 100 would do; a 421 in a transaction costs it, not
    // the size of every later one.
    EXPECT_LE(run.server.messages.size(), 10u + 6u);
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i)
        EXPECT_EQ(sizes[i], 100) << "message " << i;
}
