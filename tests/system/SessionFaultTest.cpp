// One process, one failed session after another, as in a desktop program
// that stays open: each fault ends its session with the failure reported
// once, and the next session in the same process delivers to Postfix. Also:
// line breaks smuggled into every field reach no one.
#include "PostfixInstance.h"
#include "ScriptedPeer.h"
#include "SmtpTestSupport.h"
#include "SystemSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace std::chrono_literals;

namespace {

struct Outcome {
    bool finished = false;  // within the deadline
    RecordingListener listener;
};

// Runs one session in this process's event loop; the client is deleted at
// the end, as the send window deletes its own. A server that asks for a wait
// ends the session here.
std::unique_ptr<Outcome> Deliver(MailMessage& message, const std::string& server,
                                 SmtpTimeouts timeouts = ShortTimeouts(3s)) {
    auto outcome = std::make_unique<Outcome>();
    {
        SmtpClient client(&outcome->listener);
        client.SetServer(wxString::FromUTF8(server));
        client.SetTimeouts(timeouts);
        client.SetWaits(NoWaits());
        client.Start(&message);
        outcome->finished = RunUntilFinished(outcome->listener, 20s);
        // A second OnFinished would be queued by now: the loop runs it.
        RunLoopUntilIdle();
    }
    return outcome;
}

class SessionFaultTest : public SharedPostfixTest {
protected:
    void SetUp() override {
        SharedPostfixTest::SetUp();
        if (postfix)
            logStart = postfix->Log().size();
    }

    // A plain message to alice through Postfix must arrive.
    void ExpectNextSendWorks() {
        MailMessage message(wxString::FromUTF8("Nächster Versuch"), "Hallo", Address("sender"));
        message.AddRecipient(Address("alice"));
        const auto next = Deliver(message, postfix->Server());
        ASSERT_TRUE(next->finished);
        EXPECT_TRUE(next->listener.success) << next->listener.cause;
        EXPECT_EQ(postfix->Messages("alice", 1).size(), 1u) << postfix->Log();
        postfix->ClearMailboxes();
    }

    std::size_t logStart = 0;  // where this test's part of the server log begins
    ScratchDir folder;
};

TEST_F(SessionFaultTest, EachFaultIsReportedOnceAndTheNextSendWorks) {
    // Large enough that the message is still being written when a scripted
    // peer hangs up.
    const std::string attachment = WriteFile(folder, "gross.bin", PseudoRandomBytes(8 << 20, 7));
    const std::string greeting = "220 peer.test ESMTP\r\n";
    struct Fault {
        const char* what;
        const char* sender;                         // for Postfix's own refusals
        std::function<void(ScriptedPeer&)> script;  // else a scripted peer
        const char* cause;                          // part of the reported cause
        int connections = 1;                        // the scripted peer's
    };
    const Fault faults[] = {
        {"Postfix refuses DATA", PostfixInstance::kDataRefusedSender, nullptr,
         "Der Server hat DATA abgelehnt: 554 5.7.1"},
        {"Postfix refuses the message after its final dot", PostfixInstance::kMessageRefusedSender,
         nullptr, "Der Server hat die Nachricht abgelehnt: 554 5.7.1"},
        // The recipient was accepted: the client connects again, and the
        // server asks it to come back later.
        {"the server closes in the middle of DATA, then is busy", nullptr,
         [&](ScriptedPeer& peer) {
             peer.Send(greeting).Answer("250 hi\r\n").Answer("250 ok\r\n").Answer("250 ok\r\n");
             peer.Answer("354 go ahead\r\n").ReadBytes(100000).Close();
             peer.NextConnection().Send("421 4.3.2 Service shutting down\r\n").ReadToEnd();
         },
         "Der Server bittet zu warten: 421 4.3.2 Service shutting down.", 2},
        {"the server falls silent after the greeting", nullptr,
         [&](ScriptedPeer& peer) { peer.Send(greeting).ReadLine().ReadToEnd(); },
         "Zeitüberschreitung beim Warten auf die Antwort auf HELO."},
        {"the server falls silent after the final dot", nullptr,
         [&](ScriptedPeer& peer) {
             peer.Send(greeting).Answer("250 hi\r\n").Answer("250 ok\r\n").Answer("250 ok\r\n");
             peer.Answer("354 go ahead\r\n").ReadData().ReadToEnd();
         },
         "Zeitüberschreitung beim Warten auf die Bestätigung der Nachricht. Der Server hat die "
         "Nachricht möglicherweise trotzdem angenommen"},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.what);
        MailMessage message("Fehlerfall", "Text", fault.sender ? fault.sender : Address("sender"));
        message.AddRecipient(Address("alice"));
        std::unique_ptr<Outcome> outcome;
        if (fault.script) {
            message.AddAttachment(wxFileName(wxString::FromUTF8(attachment)));
            ScriptedPeer peer;
            fault.script(peer);
            peer.Start();
            outcome = Deliver(message, peer.Server(), ShortTimeouts(500ms));
            peer.Join();
            EXPECT_EQ(peer.Error(), "");
            EXPECT_EQ(peer.Connections(), fault.connections);
        } else {
            outcome = Deliver(message, postfix->Server());
        }
        ASSERT_TRUE(outcome->finished) << "the session never ended";
        EXPECT_EQ(outcome->listener.finishedCount, 1);
        EXPECT_FALSE(outcome->listener.success);
        EXPECT_NE(outcome->listener.cause.find(fault.cause), std::string::npos)
            << outcome->listener.cause;
        ExpectNextSendWorks();
    }
}

TEST_F(SessionFaultTest, LineBreaksInEveryFieldStayInsideTheirField) {
    // Each field carries the start of a further command or header line; had
    // one of them reached the wire as a line break, bob would get mail or the
    // stored message would have an X-Injected header.
    const std::string name = "bericht\r\nX-Injected: name.txt";
    const std::string attachment = WriteFile(folder, name, "Inhalt\n");
    MailMessage message(wxString::FromUTF8("Betreff\r\nX-Injected: subject"),
                        wxString::FromUTF8("Zeile\r\n.\r\nMAIL FROM:<x@zepo.test>\r\nRCPT TO:<" +
                                           Address("bob") + ">\r\n"),
                        Address("sender"));
    message.AddRecipient(Address("alice"));
    message.AddAttachment(wxFileName(wxString::FromUTF8(attachment)));
    const auto sent = Deliver(message, postfix->Server());
    ASSERT_TRUE(sent->finished);
    ASSERT_TRUE(sent->listener.success) << sent->listener.cause;
    const std::vector<std::string> stored = postfix->Messages("alice", 1);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].find("\nX-Injected"), std::string::npos) << stored[0];
    EXPECT_NE(stored[0].find("MAIL FROM:<x@zepo.test>"), std::string::npos)
        << "the text must arrive as text";

    // In the envelope: a sender or recipient with a line break in it.
    const std::string injected = ">\r\nRCPT TO:<" + Address("bob");
    const struct {
        std::string sender, recipient;
    } envelopes[] = {{Address("sender") + injected, Address("alice")},
                     {Address("sender"), Address("alice") + injected}};
    for (const auto& envelope : envelopes) {
        MailMessage smuggled("Betreff", "Text", wxString::FromUTF8(envelope.sender));
        smuggled.AddRecipient(envelope.recipient);
        const auto outcome = Deliver(smuggled, postfix->Server());
        EXPECT_TRUE(outcome->finished);
    }
    // Whatever Postfix took has been delivered once its queue is empty.
    ASSERT_TRUE(postfix->WaitUntilQueueEmpty()) << postfix->Log();
    EXPECT_EQ(postfix->Messages("bob", 0, 0s).size(), 0u) << postfix->Log();
    EXPECT_EQ(postfix->Log().find("to=<" + Address("bob") + ">", logStart), std::string::npos)
        << postfix->Log().substr(logStart);
}

}  // namespace
