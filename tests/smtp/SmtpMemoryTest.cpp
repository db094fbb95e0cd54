// What the SMTP client holds in memory while a message with attachments goes
// out through a peer that reads more slowly than the client can encode.
#include "AllocationMeter.h"
#include "MessageBlocks.h"
#include "ScriptedPeer.h"
#include "SmtpTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace std::chrono_literals;

// Each block is made once the one before has been handed to the socket: the
// client holds one block, whatever the size of the attachments, never the
// queued rest of the message, and the peer still gets exactly the message's
// blocks.
TEST(SmtpClientMemory, HoldsOneBlockWhateverTheAttachments) {
    ScratchDir dir;
    MailMessage message("Anlagen", "Sechs Dateien", "absender@example.org");
    message.AddRecipient("getippt@example.org");
    // Sizes that differ, the largest in the middle, so that a part held
    // beyond its turn would add to the next one.
    const std::size_t sizes[] = {2 << 20, 3 << 20, 5 << 20, 4 << 20, 3 << 20, 2 << 20};
    for (std::size_t i = 0; i < std::size(sizes); ++i)
        message.AddAttachment(
            dir.File("noise" + std::to_string(i) + ".bin", NoiseBytes(sizes[i], 7919u * (i + 1))));
    const std::string bytes = Render(message);
    const std::string commands =
        "HELO [127.0.0.1]\r\nMAIL FROM:<absender@example.org>\r\nRCPT TO:<getippt@example.org>\r\n"
        "DATA\r\n";

    ScriptedPeer peer;
    peer.ReserveReceived(commands.size() + bytes.size() + 1024);
    peer.Send("220 peer.example.org\r\n")
        .Answer("250 hi\r\n")
        .Answer("250 ok\r\n")
        .Answer("250 ok\r\n")
        .Answer("354 go\r\n")
        .ReadDataSlowly(64 << 20)
        .Send("250 queued\r\n")
        .Answer("221 bye\r\n")
        .ReadToEnd();
    peer.Start();

    RecordingListener listener;
    std::size_t peak = 0;
    {
        AllocationMeter meter;
        auto client = std::make_unique<SmtpClient>(&listener);
        client->SetServer(wxString::FromUTF8(peer.Server()));
        client->SetTimeouts(ShortTimeouts(5s));
        client->Start(&message);
        ASSERT_TRUE(RunUntilFinished(listener, 20s));
        client.reset();
        peak = meter.Peak();
    }
    peer.Join();
    EXPECT_EQ(peer.Error(), "");
    EXPECT_TRUE(listener.success) << listener.cause;
    ASSERT_EQ(peer.Received().size(), commands.size() + bytes.size() + 6);
    EXPECT_TRUE(peer.Received() == commands + bytes + "QUIT\r\n");

    // The whole message is over 27 MB, the largest part 7 MB; a part held
    // whole, or a block copied into the queue, would show.
    EXPECT_GE(peak, MessageBlocks::blockSize);
    EXPECT_LT(peak, MessageBlocks::blockSize + MessageBlocks::blockSize / 2)
        << "message " << bytes.size() << " bytes";
}
