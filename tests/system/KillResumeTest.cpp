// A mailing that is killed (SIGKILL: a crash, a power cut) and run again
// with the same arguments goes on to exactly the rest: zepo-send with
// --journal sends 10,000 recipients through a Postfix with Debian's limits
// (1000 recipients a transaction), is killed at five moments, one per run,
// each run going on from the journal the one before left, and then runs
// until it ends. Every Maildir then holds exactly one copy, except for the
// addresses that the journal names as "may have it" (zero or one copy
// each, at most one transaction's worth per kill), and no address is lost.
//
// The moments are where the test holds the server (PolicyHold: Postfix
// waits for its policy service's answer, the client for Postfix's) or what
// the journal shows as it grows:
// 1. during the recipients: at an RCPT TO in the run's second transaction;
// 2. at DATA of the run's second transaction, its recipients all accepted;
// 3. after the final dot of the run's first transaction, before the
//    server's answer (which comes only after the kill: Postfix queues the
//    message, and its recipients get it without the client knowing);
// 4. as the final dot goes: once the journal holds the "schluss" of the
//    run's second transaction, which it does right before the dot;
// 5. after the last confirmation, before zepo-send has ended.
#include "ChildProcess.h"
#include "PolicyHold.h"
#include "PostfixInstance.h"
#include "SystemSupport.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr int kRecipients = 10000;
constexpr std::size_t kTransaction = 1000;  // Debian's smtpd_recipient_limit

// Where each address stands in the journal: "angenommen" (accepted in a
// transaction whose final dot never went), "schluss" (the dot went, no
// answer came), or the word of its transaction's last line or of its own
// line ("versendet", "abgelehnt", ...). Read as the format says, apart from
// the product's reader; a last line without its LF (a write that the kill
// cut short) does not count.
std::map<std::string, std::string> Standing(const std::string& journal) {
    static const std::set<std::string> ownLines = {"angenommen", "abgelehnt", "vorübergehend"};
    static const std::set<std::string> transactionLines = {"schluss", "versendet", "unsicher",
                                                           "verloren"};
    std::map<std::string, std::string> standing;
    std::vector<std::string> transaction;  // accepted in the open one
    bool dotGone = false;
    std::istringstream lines(journal.substr(0, journal.rfind('\n') + 1));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t tab = line.find('\t');
        const std::string word = line.substr(0, tab);
        if (transactionLines.count(word)) {
            for (const std::string& address : transaction)
                standing[address] = word;
            dotGone = word == "schluss";
            if (!dotGone)
                transaction.clear();
        } else if (word == "fortgesetzt") {
            transaction.clear();
            dotGone = false;
        } else if (tab != std::string::npos && ownLines.count(word)) {
            const std::size_t end = line.find('\t', tab + 1);
            const std::string address = line.substr(tab + 1, end - tab - 1);
            standing[address] = word;
            if (word == "angenommen") {
                if (dotGone)
                    transaction.clear();
                dotGone = false;
                transaction.push_back(address);
            }
        }
    }
    return standing;
}

bool MayHaveIt(const std::string& word) {
    return word == "schluss" || word == "unsicher";
}

// Those that have a final answer: the ones a run leaves out.
std::size_t Final(const std::map<std::string, std::string>& standing) {
    std::size_t count = 0;
    for (const auto& [address, word] : standing)
        count += word == "versendet" || word == "abgelehnt" || MayHaveIt(word);
    return count;
}

std::size_t Counted(const std::map<std::string, std::string>& standing, const std::string& word) {
    return std::count_if(standing.begin(), standing.end(),
                         [&](const auto& entry) { return entry.second == word; });
}

// The lines a file has gained since the last call, whole lines only.
class Growth {
public:
    explicit Growth(std::string path) : path(std::move(path)) {}
    std::vector<std::string> NewLines() {
        std::ifstream in(path, std::ios::binary);
        in.seekg(std::streamoff(offset));
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> lines;
        std::size_t at = 0;
        for (std::size_t end; (end = bytes.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(bytes.substr(at, end - at));
        offset += at;
        return lines;
    }

private:
    std::string path;
    std::size_t offset = 0;
};

class KillResumeTest : public testing::Test {
protected:
    void SetUp() override {
        const std::string why = PostfixInstance::WhyUnavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        ASSERT_NE(policy.Service(), "");
        boxes = NumberedMailboxes("k", kRecipients);
        std::vector<std::string> list;
        for (const std::string& box : boxes)
            list.push_back(Address(box));
        PostfixOptions options;
        options.defaultLimits = true;
        options.postscreen = false;
        const std::string check = "check_policy_service " + policy.Service() + "\n";
        options.mainCf = "smtpd_recipient_restrictions = " + check +
                         "smtpd_data_restrictions = " + check +
                         "smtpd_end_of_data_restrictions = " + check;
        ASSERT_EQ(postfix.Start(boxes, options), "");
        journal = scratch.Path("rundbrief.journal");
        arguments = {ZEPO_SEND,
                     "--from",
                     Address("sender"),
                     "--to",
                     "",
                     "--subject",
                     "Rundbrief",
                     "--list",
                     WriteFile(scratch, "liste.vrx", AddressListFile(list)),
                     "--server",
                     postfix.Server(),
                     "--journal",
                     journal};
    }

    // Starts the mailing again, as a user or a script would after the
    // kill, and checks that it says how many the journal leaves out.
    std::unique_ptr<ChildProcess> Run() {
        const std::map<std::string, std::string> before = Standing(ReadFile(journal));
        auto send = std::make_unique<ChildProcess>(arguments);
        EXPECT_TRUE(send->Started());
        if (before.empty())
            return send;
        // zepo-send says this before it connects.
        std::optional<std::string> line;
        while ((line = send->ReadLine(seconds(30))) && line->rfind("schon: ", 0) != 0) {
        }
        EXPECT_EQ(line, "schon: " + std::to_string(Final(before)));
        return send;
    }

    // Kills the run, and checks what the journal says then against what it
    // said before: nobody moved back from having it or may having it, and
    // at most one transaction's worth more may have it.
    void Kill(ChildProcess& send) {
        send.Kill(SIGKILL);
        policy.Release();
        const std::map<std::string, std::string> now = Standing(ReadFile(journal));
        for (const auto& [address, word] : standing) {
            const auto it = now.find(address);
            ASSERT_NE(it, now.end()) << address;
            if (word == "versendet" || MayHaveIt(word)) {
                EXPECT_EQ(it->second, word) << address;
            }
        }
        std::size_t mayHaveIt = 0, before = 0;
        for (const auto& entry : now)
            mayHaveIt += MayHaveIt(entry.second);
        for (const auto& entry : standing)
            before += MayHaveIt(entry.second);
        EXPECT_LE(mayHaveIt - before, kTransaction);
        standing = now;
    }

    // Waits up to a minute for a line of the journal that done accepts,
    // reading it as it grows (polled: a write to a file is told to no one).
    bool AwaitJournal(Growth& growth, const std::function<bool(const std::string&)>& done) {
        const auto deadline = Clock::now() + seconds(60);
        while (Clock::now() < deadline) {
            for (const std::string& line : growth.NewLines())
                if (done(line))
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    PolicyHold policy;
    PostfixInstance postfix;
    ScratchDir scratch;
    std::vector<std::string> boxes;
    std::string journal;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> standing;  // after the last kill
};

TEST_F(KillResumeTest, KilledFiveTimesTheMailingReachesEveryoneOnce) {
    // 1. At an RCPT TO of the second transaction: the first one's
    // recipients have it, nobody of the second is named yet.
    const std::string asked = Address(boxes[kTransaction + kTransaction / 2]);
    policy.HoldAt("RCPT", 1, asked);
    {
        std::unique_ptr<ChildProcess> send = Run();
        ASSERT_TRUE(policy.WaitHeld(seconds(60))) << postfix.Log().substr(0, 4000);
        Kill(*send);
    }
    EXPECT_EQ(Counted(standing, "versendet"), kTransaction);
    EXPECT_EQ(Final(standing), kTransaction);
    EXPECT_EQ(standing.count(asked), 0u);

    // 2. At DATA of the run's second transaction: its recipients are all
    // accepted, and none of them has it.
    policy.HoldAt("DATA", 2);
    {
        std::unique_ptr<ChildProcess> send = Run();
        ASSERT_TRUE(policy.WaitHeld(seconds(60))) << postfix.Log().substr(0, 4000);
        EXPECT_EQ(PolicyAttribute(policy.Held(), "recipient_count"), std::to_string(kTransaction));
        Kill(*send);
    }
    EXPECT_EQ(Counted(standing, "versendet"), 2 * kTransaction);
    EXPECT_EQ(Counted(standing, "schluss"), 0u);
    EXPECT_EQ(Final(standing), 2 * kTransaction);

    // 3. After the final dot of the run's first transaction: all of its
    // recipients may have it, and they do, as Postfix takes the message
    // once its policy service answers.
    policy.HoldAt("END-OF-MESSAGE", 1);
    std::size_t heldCount = 0;
    {
        std::unique_ptr<ChildProcess> send = Run();
        ASSERT_TRUE(policy.WaitHeld(seconds(60))) << postfix.Log().substr(0, 4000);
        heldCount = std::stoul(PolicyAttribute(policy.Held(), "recipient_count"));
        Kill(*send);
    }
    EXPECT_EQ(heldCount, kTransaction);
    EXPECT_EQ(Counted(standing, "schluss"), heldCount);

    // 4. As the final dot of the run's second transaction goes: the kill
    // comes before the dot, between the dot and the answer, or after it.
    {
        Growth growth(journal);
        growth.NewLines();  // what the runs before wrote
        std::unique_ptr<ChildProcess> send = Run();
        bool confirmed = false;
        ASSERT_TRUE(AwaitJournal(growth, [&](const std::string& line) {
            confirmed = confirmed || line == "versendet";
            return confirmed && line == "schluss";
        }));
        Kill(*send);
    }

    // 5. After the last recipient's confirmation.
    {
        Growth growth(journal);
        growth.NewLines();
        std::unique_ptr<ChildProcess> send = Run();
        const std::string last = "angenommen\t" + Address(boxes.back());
        bool lastAccepted = false;
        ASSERT_TRUE(AwaitJournal(growth, [&](const std::string& line) {
            lastAccepted = lastAccepted || line == last;
            return lastAccepted && line == "versendet";
        }));
        Kill(*send);
    }

    // Then until it ends: nothing is left, and those who may have it are
    // named.
    const ProcessResult end = RunProcess(arguments, seconds(120));
    ASSERT_EQ(end.exitCode, 0) << end.out << end.err;
    const std::map<std::string, std::string> final = Standing(ReadFile(journal));
    EXPECT_NE(end.out.find("schon: " + std::to_string(kRecipients) + "\n"), std::string::npos)
        << end.out.substr(0, 400);
    EXPECT_NE(end.out.find("versendet: 0\n"), std::string::npos) << end.out.substr(0, 400);
    EXPECT_EQ(TaggedLines(end.out, "offen"), std::vector<std::string>());
    const std::vector<std::string> listed = TaggedLines(end.out, "unsicher");
    std::set<std::string> mayHaveIt;
    for (const auto& [address, word] : final)
        if (MayHaveIt(word))
            mayHaveIt.insert(address);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), mayHaveIt);
    EXPECT_EQ(listed.size(), mayHaveIt.size());
    EXPECT_LE(mayHaveIt.size(), 2 * kTransaction);  // the kills after a final dot

    // Every address delivered or named as may have it; one copy each, none
    // or one for the latter.
    ASSERT_TRUE(postfix.WaitUntilQueueEmpty(seconds(120))) << postfix.Log().substr(0, 4000);
    std::vector<std::string> delivered, uncertain, lost;
    for (const std::string& box : boxes) {
        const auto it = final.find(Address(box));
        if (it == final.end())
            lost.push_back(box);
        else if (it->second == "versendet")
            delivered.push_back(box);
        else if (MayHaveIt(it->second))
            uncertain.push_back(box);
        else
            lost.push_back(box + ": " + it->second);
    }
    EXPECT_EQ(lost, std::vector<std::string>());
    EXPECT_EQ(postfix.NotHolding(delivered, 1), std::vector<std::string>());
    std::size_t uncertainWithCopy = 0;
    std::vector<std::string> twice;
    for (const std::string& box : uncertain) {
        const std::size_t copies = postfix.Copies(box);
        uncertainWithCopy += copies > 0;
        if (copies > 1)
            twice.push_back(box + ": " + std::to_string(copies));
    }
    EXPECT_EQ(twice, std::vector<std::string>());
    EXPECT_EQ(delivered.size() + uncertain.size(), std::size_t(kRecipients));
    EXPECT_EQ(uncertain.size(), mayHaveIt.size());
    // Those of the third kill got it from Postfix after the kill.
    EXPECT_GE(uncertainWithCopy, heldCount);

    // One message: every run went on with the first one's Message-ID.
    const auto messageId = [&](const std::string& box) {
        const std::vector<std::string> stored = postfix.Messages(box, 1, seconds(0));
        if (stored.empty())
            return std::string();
        const std::size_t at = stored.front().find("\nMessage-ID: ");
        return at == std::string::npos
                   ? std::string()
                   : stored.front().substr(at, stored.front().find('\n', at + 1) - at);
    };
    EXPECT_NE(messageId(boxes.front()), "");
    EXPECT_EQ(messageId(boxes.front()), messageId(boxes.back()));
}

}  // namespace
