// The SMTP client against a real server on loopback: Debian's aiosmtpd,
// started by the fixture (capture_smtpd.py), which keeps what it receives.
#include "SmtpTestSupport.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

extern char** environ;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// What a server keeps of the bytes written after DATA: without the final
// dot line, dot-stuffing undone (RFC 5321 4.5.2).
std::string AsReceived(const std::string& data) {
    std::string kept;
    std::size_t at = 0;
    while (at < data.size()) {
        std::size_t end = data.find("\r\n", at);
        end = end == std::string::npos ? data.size() : end + 2;
        const std::string_view line(data.data() + at, end - at);
        at = end;
        if (line == ".\r\n")
            break;
        kept.append(line[0] == '.' ? line.substr(1) : line);
    }
    return kept;
}

// aiosmtpd on an ephemeral port, for the lifetime of the object.
class CaptureServer {
public:
    explicit CaptureServer(long bytesPerSecond = 0) {
        int out[2];
        if (pipe(out) != 0)
            return;
        const std::string script = ZEPO_SOURCE_DIR "/tests/smtp/capture_smtpd.py";
        const std::string rate = std::to_string(bytesPerSecond);
        const std::string directory = dir.Path("");
        const char* argv[] = {ZEPO_PYTHON, script.c_str(), directory.c_str(),
                              "--rate",    rate.c_str(),   nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        if (posix_spawn(&pid, ZEPO_PYTHON, &actions, nullptr, const_cast<char**>(argv), environ) !=
            0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);

        std::string line;
        pollfd p{out[0], POLLIN, 0};
        char c;
        while (pid > 0 && poll(&p, 1, 10000) > 0 && read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        port = std::atoi(line.c_str());
    }

    ~CaptureServer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }

    bool Running() const { return port > 0; }
    std::string Server() const { return "127.0.0.1:" + std::to_string(port); }

    // Message number n (from 1) as kept, once the server has written it.
    std::string Message(int n) const {
        const std::string path = dir.Path(std::to_string(n) + ".eml");
        for (int i = 0; i < 500 && access(path.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(10ms);
        return ReadFile(path);
    }
    std::string Envelope(int n) const { return ReadFile(dir.Path(std::to_string(n) + ".json")); }

private:
    ScratchDir dir;
    pid_t pid = -1;
    int port = 0;
};

}  // namespace

TEST(SmtpServer, DeliversAMessageWithAttachmentsToSeveralRecipients) {
    CaptureServer server;
    ASSERT_TRUE(server.Running()) << "aiosmtpd did not start (Debian's python3-aiosmtpd)";

    ScratchDir files;
    MailMessage message(wxString::FromUTF8("Grüße aus Zepo"),
                        wxString::FromUTF8("Hallo,\n.eine Zeile mit Punkt\n.\nÄrger? Nein.\n"),
                        "absender@example.org");
    message.AddListRecipient("erste@example.org");
    message.AddListRecipient("zweite@example.net");
    message.AddRecipient("getippt@example.org");
    message.AddAttachment(files.File("notiz.txt", "eine Notiz\r\n.mit Punkt\r\n"));
    std::string binary;
    for (unsigned i = 0; i < 300000; ++i)
        binary += static_cast<char>(i * 7919u % 251);
    message.AddAttachment(files.File("daten.bin", binary));
    message.AddAttachment(files.File(u8"Übersicht.pdf", "%PDF-1.4 fast leer"));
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
    EXPECT_EQ(server.Envelope(1), R"({"from": "absender@example.org", "to": ["erste@example.org", )"
                                  R"("zweite@example.net", "getippt@example.org"]})");
}

// Tens of megabytes to a server that reads at a fraction of loopback speed:
// the message arrives whole, and the event loop turns all the while.
TEST(SmtpServer, DeliversALargeMessageToASlowServer) {
    CaptureServer server(32 << 20);
    ASSERT_TRUE(server.Running()) << "aiosmtpd did not start (Debian's python3-aiosmtpd)";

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
                                 if (!listener.finishedCount && client.HasUnsentOutput())
                                     ++turnsWhileWriting;
                             }));
    EXPECT_TRUE(listener.success) << listener.cause;
    const std::string received = server.Message(1);
    EXPECT_EQ(received.size(), AsReceived(bytes).size());
    EXPECT_TRUE(received == AsReceived(bytes));
    EXPECT_GT(turnsWhileWriting, 10);
}
