// A large mailing through a Postfix with Debian's default limits, not
// lowered: 1000 recipients per transaction, a second's delay from the 10th
// error on and the end of the session at the 20th, where every unknown
// recipient is an error. Every valid address gets exactly one copy. An access
// table answers some addresses as a full mailbox, an account over quota and
// greylisting would: those are refused, and nobody else's copy is lost.
#include "PostfixInstance.h"
#include "SystemSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <utility>

namespace {

using std::chrono::seconds;

std::string Known(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "k%04d", i);
    return name;
}

std::string Unknown(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "u%02d", i);
    return name;
}

constexpr int kKnown = 2470;
constexpr int kUnknown = 30;

// Refused by the access table, each with its reply, none with a mailbox.
const std::pair<const char*, const char*> kRefusedByTable[] = {
    {"full", "552 5.2.2 Mailbox full"},
    {"quota", "452 4.2.2 Mailbox over quota"},
    {"grey", "450 4.2.0 Greylisted, try again later"},
};
constexpr int kEachRefusedByTable = 3;

std::string Counted(const char* local, int i) {
    return local + std::to_string(i);
}

class RelayLimitsTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        why = PostfixInstance::WhyUnavailable();
        if (!why.empty())
            return;
        std::vector<std::string> boxes;
        for (int i = 0; i < kKnown; ++i)
            boxes.push_back(Known(i));
        std::string access;
        for (const auto& [local, reply] : kRefusedByTable)
            for (int i = 0; i < kEachRefusedByTable; ++i)
                access += Address(Counted(local, i)) + " " + reply + "\n";
        postfix = new PostfixInstance;
        startError = postfix->Start(boxes, RecipientAccess(access));
    }
    static void TearDownTestSuite() {
        delete postfix;
        postfix = nullptr;
    }
    void SetUp() override {
        if (!why.empty())
            GTEST_SKIP() << why;
        ASSERT_EQ(startError, "");
        postfix->ClearMailboxes();
    }

    // Count the Maildirs once every copy is in: exactly one for each of
    // the first count known mailboxes, and none for the others.
    static void ExpectOneCopyEach(int count) {
        std::size_t delivered = 0;
        for (int i = 0; i < count; ++i)
            delivered += postfix->Messages(Known(i), 1, seconds(60)).empty() ? 0 : 1;
        EXPECT_EQ(delivered, std::size_t(count));
        // Nothing more is on its way once the queue is empty.
        ASSERT_TRUE(postfix->WaitUntilQueueEmpty()) << postfix->Log();
        std::size_t copies = 0;
        for (int i = 0; i < kKnown; ++i) {
            const std::size_t n = postfix->Messages(Known(i), 0, seconds(0)).size();
            EXPECT_LE(n, i < count ? 1u : 0u) << Known(i);
            copies += n;
        }
        EXPECT_EQ(copies, std::size_t(count));
    }

    static inline std::string why;
    static inline std::string startError;
    static inline PostfixInstance* postfix = nullptr;
    ScratchDir scratch;
};

TEST_F(RelayLimitsTest, LargeMailingWithStaleAndRepeatedAddressesReachesEveryoneOnce) {
    // 2,500 distinct addresses: 30 unknown among them, 18 spread out and 12
    // in a row; and 5 repeats, across the lists, within one and in "An:".
    std::vector<std::string> first, second;
    int unknown = 0;
    for (int i = 0; i < kKnown; ++i) {
        std::vector<std::string>& list = i < 1300 ? first : second;
        list.push_back(Address(Known(i)));
        if (i % 130 == 65 && i < 2400)
            list.push_back(Address(Unknown(unknown++)));
        for (int row = 0; i == 2000 && row < 12; ++row)
            list.push_back(Address(Unknown(unknown++)));
    }
    ASSERT_EQ(unknown, kUnknown);
    second.push_back(Address(Known(5)));     // in the first list
    second.push_back("K0006@ZEPO.TEST");     // the same in capitals
    second.push_back(Address(Known(2100)));  // twice in its own list
    first.push_back(Address(Unknown(3)));    // a refused one, twice
    const std::string typed = Address(Known(7));

    const ProcessResult run = RunProcess(
        {ZEPO_SEND, "--from", Address("sender"), "--to", typed, "--subject", "Rundschreiben",
         "--list", WriteFile(scratch, "erste.vrx", AddressListFile(first)), "--list",
         WriteFile(scratch, "zweite.vrx", AddressListFile(second)), "--server", postfix->Server()},
        seconds(240));
    EXPECT_EQ(run.exitCode, 0) << run.err << postfix->Log().substr(0, 4000);
    EXPECT_NE(run.out.find("gefunden: 2504\n"), std::string::npos) << run.out.substr(0, 400);
    EXPECT_NE(run.out.find("doppelt: 5\n"), std::string::npos) << run.out.substr(0, 400);
    EXPECT_NE(run.out.find("versendet: 2470\n"), std::string::npos)
        << run.out.substr(run.out.size() > 400 ? run.out.size() - 400 : 0) << run.err;

    std::set<std::string> refused;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("abgelehnt: ", 0) == 0) {
            EXPECT_NE(line.find("User unknown"), std::string::npos) << line;
            refused.insert(line.substr(11, line.find(':', 11) - 11));
        }
    }
    std::set<std::string> expected;
    for (int i = 0; i < kUnknown; ++i)
        expected.insert(Address(Unknown(i)));
    EXPECT_EQ(refused, expected);

    ExpectOneCopyEach(kKnown);
    // The relay never had to slow down or hang up.
    const std::string log = postfix->Log();
    EXPECT_EQ(log.find("too many errors"), std::string::npos);
}

// A list that starts with a dead block (an old domain, sorted first: 150
// unknown addresses in a row), with full mailboxes, accounts over quota and
// greylisted addresses among the rest: every address is asked once, each
// refusal is listed once, the temporary ones apart, and every other address
// gets its copy. Without waits, as the table refuses them for now every time.
TEST_F(RelayLimitsTest, RefusalsOfSingleAddressesNeverEndTheMailing) {
    constexpr int kDead = 150;
    constexpr int kValid = 300;
    std::vector<std::string> list;
    std::map<std::string, std::string> refused, temporarily;  // address: the reply's start
    for (int i = 0; i < kDead; ++i) {
        list.push_back(Address("dead" + std::to_string(i)));
        refused[list.back()] = "550 5.1.1";
    }
    // The first right after the dead block, the others among the valid ones.
    int table = 0;
    for (int i = 0; i < kValid; ++i) {
        if (i % 30 == 0 && table < kEachRefusedByTable * 3) {
            const auto& [local, reply] = kRefusedByTable[table % 3];
            list.push_back(Address(Counted(local, table / 3)));
            (reply[0] == '4' ? temporarily : refused)[list.back()] =
                std::string(reply).substr(0, 9);
            ++table;
        }
        list.push_back(Address(Known(i)));
    }
    const ProcessResult run =
        RunProcess({ZEPO_SEND, "--from", Address("sender"), "--to", Address(Known(kValid)),
                    "--list", WriteFile(scratch, "liste.vrx", AddressListFile(list)), "--server",
                    postfix->Server(), "--max-wait", "0"},
                   seconds(240));
    EXPECT_EQ(run.exitCode, 0) << run.err << postfix->Log().substr(0, 4000);
    EXPECT_NE(run.out.find("versendet: " + std::to_string(kValid + 1) + "\n"), std::string::npos)
        << run.out.substr(run.out.size() > 400 ? run.out.size() - 400 : 0) << run.err;

    std::map<std::string, std::string> listedRefused, listedTemporarily;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        for (auto [prefix, listed] : {std::pair{"abgelehnt: ", &listedRefused},
                                      std::pair{"vorübergehend: ", &listedTemporarily}}) {
            const std::size_t start = std::strlen(prefix);
            if (line.rfind(prefix, 0) != 0)
                continue;
            const std::size_t colon = line.find(": ", start);
            const std::string address = line.substr(start, colon - start);
            EXPECT_EQ(listed->count(address), 0u) << "listed twice: " << line;
            (*listed)[address] = line.substr(colon + 2, 9);
        }
    }
    EXPECT_EQ(listedRefused, refused);
    EXPECT_EQ(listedTemporarily, temporarily);
    ExpectOneCopyEach(kValid + 1);
    EXPECT_EQ(postfix->Log().find("too many errors"), std::string::npos);
}

}  // namespace
