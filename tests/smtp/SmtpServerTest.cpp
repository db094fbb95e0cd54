// The SMTP client against a real server on loopback: Debian's aiosmtpd,
// started by the test (smtp_peer.py), which keeps what it receives.
#include "SmtpPeer.h"
#include "SmtpTestSupport.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// What a server keeps of the bytes written after DATA: without the final
// dot line, dot-stuffing undone (RFC 5321 4.5.2).
std::string AsReceived(const std::string& data) {
    std::string kept;
    std::size_t at = 0;
    // Each turn takes one line with its CRLF; a tail without CRLF runs to the end of data. For
    // "a\r\n..b\r\n.\r\n" the turns keep "a\r\n", keep ".b\r\n" and stop at the lone dot.
    while (at < data.size()) {
        std::size_t end = data.find("\r\n", at);
        end = end == std::string::npos ? data.size() : end + 2;
        const std::string_view line(data.data() + at, end - at);
        at = end;
        // This test comes before the dot is stripped: a text line of one dot is stuffed to
        // "..\r\n", does not match here and is kept as ".\r\n".
        if (line == ".\r\n")
            break;
        kept.append(line[0] == '.' ? line.substr(1) : line);
    }
    return kept;
}

}  // namespace

TEST(SmtpServer, DeliversAMessageWithAttachmentsToSeveralRecipients) {
    SmtpPeer server;
    ASSERT_TRUE(server.IsRunning());

    ScratchDir files;
    // The text has a line that begins with a dot and one that is only a dot; unstuffed, the second
    // would end DATA early and cut the message.
    MailMessage message(wxString::FromUTF8("Grüße aus Zepo"),
                        wxString::FromUTF8("Hallo,\n.eine Zeile mit Punkt\n.\nÄrger? Nein.\n"),
                        "absender@example.org");
    message.AddCheckedListRecipient("erste@example.org");
    message.AddCheckedListRecipient("zweite@example.net");
    message.AddRecipient("getippt@example.org");
    message.AddAttachment(files.File("notiz.txt", "eine Notiz\r\n.mit Punkt\r\n"));
    std::string binary;
    // The product stays below 2^32 (299999 * 7919 is about 2.38 billion), so nothing wraps: the
    // bytes run 0, 138, 25 and on through every value from 0 to 250, NUL, CR and LF among them.
    for (unsigned i = 0; i < 300000; ++i)
        binary += static_cast<char>(i * 7919u % 251);
    message.AddAttachment(files.File("daten.bin", binary));
    message.AddAttachment(files.File(u8"Übersicht.pdf", "%PDF-1.4 fast leer"));
    // Render also leaves its fixed stamp in message, so it has to run before Start, or the stamp
    // sent could differ from the one in bytes.
    const std::string bytes = Render(message);

    RecordingListener listener;
    SmtpClient client(&listener);
    client.SetServer(wxString::FromUTF8(server.Server()));
    client.Start(&message);
    ASSERT_TRUE(RunUntilFinished(listener));
    EXPECT_TRUE(listener.success) << listener.cause;
    EXPECT_EQ(listener.Accepted(),
              (std::vector<std::string>{"erste@example.org", "zweite@example.net",
                                        "getippt@example.org"}));
    EXPECT_TRUE(server.Message(1) == AsReceived(bytes));
    std::vector<std::string> envelope = server.Envelope(1);
    envelope.resize(4);
    EXPECT_EQ(envelope,
              (std::vector<std::string>{"FROM absender@example.org", "TO erste@example.org",
                                        "TO zweite@example.net", "TO getippt@example.org"}));
}

// Tens of megabytes to a server that reads at a fraction of loopback speed:
// the message arrives whole, and the event loop turns all the while.
TEST(SmtpServer, DeliversALargeMessageToASlowServer) {
    SmtpPeer server({"--rate", std::to_string(32 << 20), "--raw-only"});
    ASSERT_TRUE(server.IsRunning());

    ScratchDir files;
    MailMessage message("gross", "Anhang", "absender@example.org");
    message.AddRecipient("getippt@example.org");
    message.AddAttachment(files.File("noise.bin", NoiseBytes(16 << 20)));
    const std::string bytes = Render(message);

    RecordingListener listener;
    SmtpClient client(&listener);
    client.SetServer(wxString::FromUTF8(server.Server()));
    client.Start(&message);
    int turnsWhileWriting = 0;
    ASSERT_TRUE(RunLoopUntil([&] { return listener.finishedCount > 0; }, 60s,
                             [&] {
                                 // Runs after each turn of the loop and counts only turns taken
                                 // while the message is on its way; a client that held the loop
                                 // until all was written would leave the count near zero.
                                 if (!listener.finishedCount && listener.MessageGoingOut())
                                     ++turnsWhileWriting;
                             }));
    EXPECT_TRUE(listener.success) << listener.cause;
    const std::string received = server.Message(1);
    EXPECT_EQ(received.size(), AsReceived(bytes).size());
    EXPECT_TRUE(received == AsReceived(bytes));
    EXPECT_GT(turnsWhileWriting, 10);
}
