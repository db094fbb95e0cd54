// The SMTP client against a scripted peer on loopback: the exact bytes it
// writes, how it reads replies however they are split, and every way a
// server can refuse, fall silent or go away.
#include "ScriptedPeer.h"
#include "SmtpTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <memory>

using namespace std::chrono_literals;

namespace {

// A message to two recipients: one from a list, then the typed one.
struct TwoRecipients {
    MailMessage message{wxString::FromUTF8("Grüße"), wxString::FromUTF8("Hallo\nWelt"),
                        "absender@example.org"};
    std::string bytes;

    TwoRecipients() {
        message.AddListRecipient("liste@example.org");
        message.AddRecipient("getippt@example.org");
        bytes = Render(message);
    }
};

const char greeting[] = "220 peer.example.org ESMTP\r\n";

// Greeting, HELO and MAIL FROM accepted: the peer stands before the first RCPT TO.
ScriptedPeer& UpToRcpt(ScriptedPeer& peer) {
    return peer.Send(greeting).Answer("250 peer.example.org\r\n").Answer("250 2.1.0 Ok\r\n");
}

std::string Commands(const std::vector<std::string>& recipients) {
    std::string bytes = "HELO localhost\r\nMAIL FROM:<absender@example.org>\r\n";
    for (const std::string& r : recipients)
        bytes += "RCPT TO:<" + r + ">\r\n";
    return bytes;
}

struct Session {
    RecordingListener listener;
    std::unique_ptr<SmtpClient> client = std::make_unique<SmtpClient>(&listener);

    explicit Session(const std::string& server, SmtpTimeouts timeouts = ShortTimeouts(2000ms)) {
        client->SetServer(wxString::FromUTF8(server));
        client->SetTimeouts(timeouts);
    }
    bool Run(MailMessage& message, std::chrono::milliseconds limit = 10s) {
        client->Start(&message);
        return RunUntilFinished(listener, limit);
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
        .Send("250 2.0.0 Ok: queued as 12345\r\n")
        .ReadToEnd();
    peer.Start();

    Session session(peer.Server());
    ASSERT_TRUE(session.Run(mail.message));
    peer.Join();

    EXPECT_EQ(peer.Error(), "");
    EXPECT_EQ(peer.Received(),
              Commands({"liste@example.org", "getippt@example.org"}) + "DATA\r\n" + mail.bytes);
    EXPECT_TRUE(session.listener.success);
    EXPECT_EQ(session.listener.cause, "");
    ASSERT_EQ(session.listener.results.size(), 2u);
    EXPECT_EQ(session.listener.results[0].recipient, "liste@example.org");
    EXPECT_TRUE(session.listener.results[0].accepted);
    EXPECT_EQ(session.listener.results[0].reply, "250 2.1.5 Ok");
    EXPECT_EQ(session.listener.results[1].recipient, "getippt@example.org");
    EXPECT_FALSE(session.listener.results[1].accepted);
    EXPECT_EQ(session.listener.results[1].reply, "550 5.1.1 <getippt@example.org>: unknown");

    // Exactly once, and nothing follows.
    RunLoopFor(100ms);
    EXPECT_EQ(session.listener.finishedCount, 1);
}
