// Hostile input, measured: recipient-list files whose counts and sizes claim
// 4 GiB, cut at every offset, or random; servers that send one endless line
// or an endless reply. Nothing may crash, hang or allocate without bound.
#include "AllocationMeter.h"
#include "Loopback.h"
#include "RecipientFile.h"
#include "SmtpTestSupport.h"
#include "SystemSupport.h"
#include "VrxBuilder.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

using namespace std::chrono_literals;

namespace {

// What reading one small hostile file may cost at most: the reader's buffer
// and a few strings, never a count from the file.
constexpr std::size_t kReaderBudget = 1 << 20;

struct CountingReporter : RecipientFileReporter {
    std::vector<RecipientFileProblem> problems;
    void Report(RecipientFileProblem problem, const wxString&) override {
        problems.push_back(problem);
    }
};

struct ReadOutcome {
    std::uint32_t added = 0;
    std::vector<RecipientFileProblem> problems;
    std::size_t peakBytes = 0;
};

ReadOutcome Read(const ScratchDir& folder, const std::string& bytes) {
    const wxFileName file = folder.File("hostile.vrx", bytes);
    MailMessage message("", "", "");
    CountingReporter reporter;
    ReadOutcome outcome;
    {
        AllocationMeter meter;
        outcome.added = ReadRecipientFile(message, file, reporter);
        outcome.peakBytes = meter.Peak();
    }
    EXPECT_EQ(outcome.added, message.GetRecipientCount());
    outcome.problems = reporter.problems;
    return outcome;
}

// Header, then a table chunk whose size claims 4 GiB (the reader does not
// use it) and the given counts.
Vrx LyingTable(std::uint32_t columns, std::uint32_t rows) {
    return std::move(Vrx().Header().U32(2).U32(kHuge).U32(columns).U32(rows));
}

TEST(HostileInput, HugeCountsAndSizesCostNoMoreThanTheFileHolds) {
    const struct {
        const char* what;
        std::string bytes;
        std::uint32_t added;
    } cases[] = {
        {"row count", LyingTable(1, kHuge).ColumnNames({"eMail"}).Str("a@b.c").Str("a@b.c"), 2},
        {"column count", LyingTable(kHuge, 1).ColumnNames({"eMail", "eMail"}), 0},
        {"column name length", LyingTable(1, 1).U32(kHuge).Raw("eMail"), 0},
        {"cell length",
         LyingTable(1, 2).ColumnNames({"eMail"}).Str("a@b.c").U32(kHuge).Raw("x@y.z"), 1},
        {"skipped chunk size", Vrx().Header().U32(7).U32(kHuge).Table({"eMail"}, {{"a@b.c"}}).End(),
         0},
        {"chunk type and size", Vrx().Header().U32(kHuge).U32(kHuge), 0},
        {"version", Vrx().Header(kHuge).End(), 0},
        {"every field", LyingTable(kHuge, kHuge).U32(kHuge).U32(kHuge), 0},
    };
    ScratchDir folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ReadOutcome outcome = Read(folder, c.bytes);
        EXPECT_EQ(outcome.added, c.added);
        EXPECT_EQ(outcome.problems.size(), 1u) << "a file that lies is reported";
        EXPECT_LT(outcome.peakBytes, kReaderBudget);
        EXPECT_GT(outcome.peakBytes, 0u) << "the meter sees nothing";
    }
}

// The address storage is reserved from the table itself (its row count and
// the addresses' length so far), so long addresses do not make it grow step
// by step: growing by doubling would hold the old and the new storage at once,
// about 1.5 times the addresses' bytes or more.
TEST(HostileInput, LongAddressesDoNotRegrowTheStorage) {
    Rows rows;
    std::size_t stored = 0;
    for (int i = 0; i < 50000; ++i) {
        const std::string address =
            "firstname.lastname." + std::to_string(i) + "@department.example-company.org";
        rows.push_back({"Name " + std::to_string(i), address, "Firma"});
        stored += address.size() + sizeof(std::size_t);
    }
    ScratchDir folder;
    const ReadOutcome outcome = Read(folder, TableFile({"Name", "eMail", "Firma"}, rows));
    EXPECT_EQ(outcome.added, rows.size());
    EXPECT_LT(outcome.peakBytes, stored + stored / 4 + (64 << 10)) << "addresses " << stored;
}

TEST(HostileInput, LyingFileCutAtEveryOffset) {
    // Two good rows, then a row whose cell claims 4 GiB; the row count lies too.
    const std::string file = LyingTable(2, kHuge)
                                 .ColumnNames({"Name", "eMail"})
                                 .Str("A")
                                 .Str("a@b.c")
                                 .Str("B")
                                 .Str("b@c.d")
                                 .Str("C")
                                 .U32(kHuge)
                                 .Raw("c@d.e");
    const std::size_t firstEnd = file.find("a@b.c") + 5;
    const std::size_t secondEnd = file.find("b@c.d") + 5;
    ScratchDir folder;
    for (std::size_t cut = 0; cut <= file.size(); ++cut) {
        SCOPED_TRACE(cut);
        const ReadOutcome outcome = Read(folder, file.substr(0, cut));
        EXPECT_EQ(outcome.added, (cut >= firstEnd) + (cut >= secondEnd));
        EXPECT_EQ(outcome.problems.size(), 1u);
        EXPECT_LT(outcome.peakBytes, kReaderBudget);
    }
}

TEST(HostileInput, RandomBytesAndRandomDamage) {
    std::mt19937 random(20261222);
    const std::string valid =
        TableFile({"Name", "eMail", "Firma"},
                  {{"Anna", "anna@example.org", "A"}, {"Bert", "bert@example.org", "B"}});
    ScratchDir folder;
    for (int round = 0; round < 2000; ++round) {
        std::string bytes;
        if (round % 2) {
            bytes = PseudoRandomBytes(random() % 600, random());
            if (round % 4 == 1)
                bytes.replace(0, std::min<std::size_t>(8, bytes.size()), Vrx().Header().bytes);
        } else {
            bytes = valid;
            for (int flips = 1 + random() % 4; flips > 0; --flips)
                bytes[random() % bytes.size()] = char(random());
        }
        SCOPED_TRACE(round);
        const ReadOutcome outcome = Read(folder, bytes);
        EXPECT_LE(outcome.problems.size(), 1u);
        EXPECT_LE(outcome.added, bytes.size() / 7) << "an address takes at least 7 bytes";
        EXPECT_LT(outcome.peakBytes, kReaderBudget);
    }
}

// A server that greets and then sends bytes without end: either one endless
// line, or endless continuation lines of a greeting.
class FloodingServer {
public:
    explicit FloodingServer(std::string unit) : unit(std::move(unit)) {
        thread = std::thread([this] { Run(); });
    }
    ~FloodingServer() { Join(); }
    // Waits until the client has hung up (or kLimit bytes went out).
    void Join() {
        if (thread.joinable())
            thread.join();
    }
    std::string Server() const { return listener.Server(); }
    // Bytes sent before the client hung up; kLimit when it never did.
    std::size_t Sent() const { return sent; }
    static constexpr std::size_t kLimit = std::size_t(256) << 20;

private:
    void Run() {
        const int fd = listener.Accept(std::chrono::seconds(10));
        if (fd < 0)
            return;
        // One buffer, filled once: the server allocates nothing while the
        // client is measured.
        std::string block;
        while (block.size() < 65536)
            block += unit;
        send(fd, "220-", 4, MSG_NOSIGNAL);
        while (sent < kLimit) {
            const ssize_t n = send(fd, block.data(), block.size(), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += std::size_t(n);
        }
        close(fd);
    }

    std::string unit;
    LoopbackListener listener;
    std::atomic<std::size_t> sent{0};
    std::thread thread;
};

TEST(HostileInput, EndlessServerOutputEndsTheSessionWithBoundedMemory) {
    const struct {
        const char* what;
        std::string unit;
    } floods[] = {
        {"one line without CR LF", "A"},
        {"a greeting that never ends", "220-more\r\n"},
    };
    for (const auto& flood : floods) {
        SCOPED_TRACE(flood.what);
        MailMessage message("Betreff", "Text", "absender@example.org");
        message.AddRecipient("empfaenger@example.org");
        RecordingListener listener;
        std::size_t peak = 0;
        std::size_t sent = 0;
        {
            FloodingServer server(flood.unit);
            {
                AllocationMeter meter;
                SmtpClient client(&listener);
                client.SetServer(wxString::FromUTF8(server.Server()));
                client.SetTimeouts(ShortTimeouts(5s));
                client.Start(&message);
                EXPECT_TRUE(RunUntilFinished(listener, 20s));
                peak = meter.Peak();
            }
            server.Join();
            sent = server.Sent();
        }
        EXPECT_EQ(listener.finishedCount, 1);
        EXPECT_FALSE(listener.success);
        EXPECT_FALSE(listener.cause.empty());
        EXPECT_LT(peak, std::size_t(4) << 20) << "the client kept what it could not use";
        EXPECT_GT(peak, std::size_t(64) << 10) << "the client must have read up to its cap";
        EXPECT_LT(sent, FloodingServer::kLimit) << "the client never hung up";
    }
}

// Found by mime_writer_fuzzer: a plain ASCII file name that holds "=?" went
// out as it stood, and a mail program decodes such a name= as encoded-words.
// Python's email package stands in for the recipient's mail program.
TEST(HostileInput, FileNamesThatLookEncodedArriveAsTheyAre) {
    ScratchDir folder;
    const std::vector<std::string> names = {"=?utf-8?B?SGFsbG8=?=.txt", "a =?x?Q?y?= b.pdf"};
    MailMessage message("Betreff", "Text", "absender@example.org");
    for (const std::string& name : names)
        message.AddAttachment(folder.File(name, "Inhalt"));
    const std::string rendered = Joined(WrittenBlocks(message));
    std::filesystem::create_directory(folder.Path("parts"));
    const ProcessResult python =
        RunProcess({ZEPO_PYTHON, ZEPO_SOURCE_DIR "/tests/system/stored_attachments.py",
                    WriteFile(folder, "message.eml", rendered), folder.Path("parts")},
                   10s);
    ASSERT_EQ(python.exitCode, 0) << python.err;
    std::string expected;
    for (const std::string& name : names)
        expected += name + "\n";
    EXPECT_EQ(python.out, expected);
}

}  // namespace
