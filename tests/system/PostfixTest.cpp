// zepo-send against a real Postfix: delivery with attachments past
// postscreen's pregreet test, a list larger than the server's recipient
// limit, the server's refusals, and a whole send under valgrind.
#include "PostfixInstance.h"
#include "SystemSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

namespace {

using std::chrono::seconds;

// SetUp does not look at this path: the valgrind test checks it with access() and is skipped, not
// failed, where nothing executable is there.
const char kValgrind[] = "/usr/bin/valgrind";

std::string Address(const std::string& local) {
    return local + "@" + PostfixInstance::kDomain;
}

// Postfix's queue id from the Received line it added: "... (Postfix) with
// SMTP id 4F1C3A72173 ...".
std::string QueueId(const std::string& message) {
    // The first match is the topmost Received line, which is the one added last. Starting the
    // second search at by keeps an " id " further up from being taken.
    const std::size_t by = message.find("(Postfix) with ");
    const std::size_t id = message.find(" id ", by);
    // A search that starts at npos finds nothing, so both results can be checked here together.
    if (by == std::string::npos || id == std::string::npos)
        return std::string();
    const std::size_t begin = id + 4;
    // The id ends at a blank, a semicolon or the line end: " id 4F1C3A72173;" gives 4F1C3A72173.
    // Without such an end the length is larger than the rest of the text and substr stops at the
    // message's end.
    return message.substr(begin, message.find_first_of(" ;\r\n", begin) - begin);
}

// One type for what a test sends and what it reads back, so that the two lists compare field by
// field. bytes may hold zero bytes and any line ends.
struct Attachment {
    std::string name;
    std::string bytes;
};

class PostfixTest : public testing::Test {
protected:
    void SetUp() override {
        std::string problem;
        bool skip = false;
        postfix = SharedPostfix(problem, skip);
        // SharedPostfix returns null in both cases, so skip must be looked at before the pointer:
        // an instance that cannot run here is a skip, one that did not start is a failure.
        if (skip)
            GTEST_SKIP() << problem;
        ASSERT_TRUE(postfix) << problem;
        // The tests expect exactly one message in a mailbox, and the instance still holds what
        // earlier tests sent.
        postfix->ClearMailboxes();
    }

    // Callers give only the options: the program goes in front and the server at the end. It needs
    // the instance that SetUp has checked.
    ProcessResult Send(std::vector<std::string> args) {
        args.insert(args.begin(), ZEPO_SEND);
        args.push_back("--server");
        args.push_back(postfix->Server());
        return RunProcess(args, seconds(60));
    }

    // Each attachment of a stored message: its file name and decoded bytes.
    std::vector<Attachment> StoredAttachments(const std::string& message) {
        // The script prints one file name per line and leaves the decoded bytes in files named 0,
        // 1, 2 and so on in the parts folder, in the same order.
        const std::string file = WriteFile(scratch, "stored.eml", message);
        const std::string parts = scratch.Path("parts");
        std::filesystem::create_directory(parts);
        const ProcessResult python = RunProcess(
            {ZEPO_PYTHON, ZEPO_SOURCE_DIR "/tests/system/stored_attachments.py", file, parts},
            seconds(30));
        // An ASSERT would not compile in a function that returns a value, so after a failed script
        // the loop below still takes whatever names were printed.
        EXPECT_EQ(python.exitCode, 0) << python.err;
        std::vector<Attachment> attachments;
        std::istringstream names(python.out);
        // The number of attachments read so far is the name of the next file: the first name goes
        // with parts/0, the second with parts/1.
        for (std::string name; std::getline(names, name);)
            attachments.push_back(
                {name, ReadFile(parts + "/" + std::to_string(attachments.size()))});
        // The function runs once per recipient in the same scratch folder; files left here would
        // mix with those of the next message.
        std::filesystem::remove_all(parts);
        return attachments;
    }

    // Borrowed from SharedPostfix, so the fixture must not delete it. The scratch folder, in
    // contrast, is new for each test, as GoogleTest builds a fixture object per test.
    PostfixInstance* postfix = nullptr;
    ScratchDir scratch;
};

TEST_F(PostfixTest, AttachmentsArriveWholeAtEveryRecipient) {
    // 52 bytes encode to exactly one full line with padding; the umlaut and
    // euro sign need RFC 2231 in the file name.
    const std::vector<Attachment> sent = {
        {"Pr\xC3\xA4sentation \xE2\x82\xAC.pdf", PseudoRandomBytes(300 * 1024, 1)},
        {"kurz.bin", PseudoRandomBytes(52, 2)},
        {"notes", "line one\nline two\r\n.\r\n"},
    };
    // alice is typed and bob and carol come from the list, so both ways of naming a recipient are
    // covered. The text has a line with a lone dot, which would end the SMTP message early if it
    // went out undoubled.
    std::vector<std::string> args = {
        "--from",
        Address("sender"),
        "--to",
        Address("alice"),
        "--subject",
        "Quartalsbericht",
        "--text-file",
        WriteFile(scratch, "text.txt", "Hallo,\n.\nanbei.\n"),
        "--list",
        WriteFile(scratch, "list.vrx", AddressListFile({Address("bob"), Address("carol")}))};
    for (const Attachment& attachment : sent) {
        args.push_back("--attach");
        args.push_back(WriteFile(scratch, attachment.name, attachment.bytes));
    }
    const ProcessResult run = Send(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // "gefunden" counts the two addresses of the list, "versendet" those two and the typed one.
    EXPECT_NE(run.out.find("gefunden: 2"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("versendet: 3"), std::string::npos) << run.out;

    for (const char* local : {"alice", "bob", "carol"}) {
        const std::vector<std::string> stored = postfix->Messages(local, 1);
        ASSERT_EQ(stored.size(), 1u) << local << "\n" << postfix->Log();
        // The newline ties the search to the start of a line, so a header such as Reply-To does
        // not match.
        EXPECT_EQ(stored[0].find("\nTo:"), std::string::npos)
            << "recipients must not be in the header";
        const std::vector<Attachment> received = StoredAttachments(stored[0]);
        // Must stop the test on a difference, because the loop indexes received by the size of
        // sent.
        ASSERT_EQ(received.size(), sent.size()) << local;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(received[i].name, sent[i].name);
            // EXPECT_EQ would print both values on a mismatch, up to 300 KB of binary data.
            EXPECT_TRUE(received[i].bytes == sent[i].bytes) << local << ": " << sent[i].name;
        }
    }
    // postscreen ran its pregreet test on the connection, and it passed: the
    // client waited for the end of the multi-line greeting.
    const std::string log = postfix->Log();
    // The log belongs to the shared instance, not to this test. The check for PREGREET therefore
    // relies on running before the last test in this file, which talks early on purpose;
    // definition order gives that.
    EXPECT_NE(log.find("PASS NEW"), std::string::npos) << log;
    EXPECT_EQ(log.find("PREGREET"), std::string::npos) << log;
}

TEST_F(PostfixTest, ListBeyondTheRecipientLimitIsDeliveredInSeveralTransactions) {
    std::vector<std::string> listed;
    // Mailboxes 0 to 118 are listed and 119 is typed, which makes 120 recipients.
    for (int i = 0; i < 119; ++i)
        listed.push_back(Address(NumberedMailbox(i)));
    const ProcessResult run =
        Send({"--from", Address("sender"), "--to", Address(NumberedMailbox(119)), "--subject",
              "Rundschreiben", "--list", WriteFile(scratch, "many.vrx", AddressListFile(listed))});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("gefunden: 119"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("versendet: 120"), std::string::npos) << run.out;

    // Every recipient has the message once; Postfix's queue id in the
    // Received line tells the transactions apart.
    std::map<std::string, int> perTransaction;
    for (int i = 0; i < 120; ++i) {
        const std::vector<std::string> stored = postfix->Messages(NumberedMailbox(i), 1);
        ASSERT_EQ(stored.size(), 1u) << NumberedMailbox(i) << "\n" << postfix->Log();
        const std::string id = QueueId(stored[0]);
        // Messages without an id would all be counted under the same empty key and look like one
        // transaction.
        ASSERT_FALSE(id.empty()) << stored[0].substr(0, 400);
        ++perTransaction[id];
    }
    // The map is sorted by queue id, which says nothing about size, so the sizes are compared
    // without order. A multiset keeps both fifties, where a set would merge them.
    std::multiset<int> sizes;
    for (const auto& [id, count] : perTransaction)
        sizes.insert(count);
    // 120 recipients at kRecipientLimit = 50 fill two transactions and leave 20 for a third.
    EXPECT_EQ(sizes, (std::multiset<int>{20, 50, 50}));
}

TEST_F(PostfixTest, RefusalIsReportedWithTheServersWordsAndTheNextSendWorks) {
    const struct {
        const char* sender;
        const char* reply;
    } cases[] = {
        {PostfixInstance::kDataRefusedSender, "DATA refused for this sender"},
        {PostfixInstance::kMessageRefusedSender, "message refused for this sender"},
    };
    // The first sender is refused at the DATA command, the second only after the whole message has
    // been sent. Both must end in exit status 1 with the server's text on standard error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sender);
        const ProcessResult refused = Send({"--from", c.sender, "--to", Address("alice")});
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_NE(refused.err.find(c.reply), std::string::npos) << refused.err;

        // A new process with an accepted sender. The count of one below also shows that the
        // refused message was not stored before it.
        const ProcessResult next = Send({"--from", Address("sender"), "--to", Address("alice")});
        EXPECT_EQ(next.exitCode, 0) << next.err;
        EXPECT_EQ(postfix->Messages("alice", 1).size(), 1u);
        // SetUp does not run between the rounds of this loop, and the second round again expects a
        // single message for alice.
        postfix->ClearMailboxes();
    }
}

// A whole send with attachments and a list, under valgrind. (In a build with
// AddressSanitizer, LeakSanitizer checks every zepo-send run of this program
// instead: a leak fails its exit status.)
TEST_F(PostfixTest, FullSendLeaksNothingUnderValgrind) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "built with AddressSanitizer, which rules out valgrind";
#endif
    if (access(kValgrind, X_OK) != 0)
        GTEST_SKIP() << "valgrind is not installed (Debian package valgrind)";
    // valgrind has to come first in the command, so Send cannot be used. It passes on the exit
    // status of zepo-send unless it finds an error itself, which gives 99; the one check for 0
    // thus covers a failed send and a leak. Blocks that are still reachable at exit do not count.
    const ProcessResult run =
        RunProcess({kValgrind,
                    "--quiet",
                    "--leak-check=full",
                    "--show-leak-kinds=definite,indirect",
                    "--errors-for-leak-kinds=definite,indirect",
                    "--error-exitcode=99",
                    "--suppressions=" ZEPO_SOURCE_DIR "/tests/system/valgrind.supp",
                    ZEPO_SEND,
                    "--from",
                    Address("sender"),
                    "--to",
                    Address("alice"),
                    "--subject",
                    "Speicher",
                    "--attach",
                    WriteFile(scratch, "anhang.bin", PseudoRandomBytes(100000, 3)),
                    "--list",
                    WriteFile(scratch, "liste.vrx", AddressListFile({Address("bob")})),
                    "--server",
                    postfix->Server()},
                   seconds(120));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(postfix->Messages("bob", 1).size(), 1u);
}

// The control for the pregreet check above: this instance does drop a
// client that talks before the greeting has ended.
TEST_F(PostfixTest, ServerDropsAClientThatTalksBeforeTheGreetingEnds) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(std::stoi(postfix->Server().substr(postfix->Server().find(':') + 1)));
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A server that neither answers nor hangs up makes recv fail after ten seconds, so the loop
    // below ends and the test does not hang.
    const timeval wait{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string received;
    char buffer[512];
    // Returns with the first part of the greeting, while postscreen holds back the final line and
    // watches for early input. On failure received stays empty and the next check reports it.
    ssize_t n = recv(s, buffer, sizeof buffer, 0);
    if (n > 0)
        received.append(buffer, n);
    EXPECT_EQ(received.rfind("220-", 0), 0u) << "postscreen greets with a multi-line reply";
    // MSG_NOSIGNAL turns a connection that is already closed into an error return; the SIGPIPE
    // sent otherwise would kill the whole test program.
    send(s, "HELO early\r\n", 12, MSG_NOSIGNAL);
    while ((n = recv(s, buffer, sizeof buffer, 0)) > 0)
        received.append(buffer, n);
    close(s);
    // The line break in front requires the 521 reply to start a line of its own after the
    // greeting.
    EXPECT_NE(received.find("\r\n521 "), std::string::npos) << received;
}

}  // namespace
