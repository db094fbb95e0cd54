// A large mailing through a Postfix with Debian's default limits, not
// lowered: 1000 recipients per transaction, a second's delay from the 10th
// error on and the end of the session at the 20th, where every unknown
// recipient is an error. Every valid address gets exactly one copy.
#include "PostfixInstance.h"
#include "SystemSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>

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

class RelayLimitsTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        why = PostfixInstance::WhyUnavailable();
        if (!why.empty())
            return;
        std::vector<std::string> boxes;
        for (int i = 0; i < kKnown; ++i)
            boxes.push_back(Known(i));
        postfix = new PostfixInstance;
        startError = postfix->Start(boxes, /*defaultLimits=*/true);
    }
    static void TearDownTestSuite() {
        delete postfix;
        postfix = nullptr;
    }
    void SetUp() override {
        if (!why.empty())
            GTEST_SKIP() << why;
        ASSERT_EQ(startError, "");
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

    // Count the Maildirs once every copy is in: exactly one each.
    std::size_t delivered = 0;
    for (int i = 0; i < kKnown; ++i)
        delivered += postfix->Messages(Known(i), 1, seconds(60)).empty() ? 0 : 1;
    EXPECT_EQ(delivered, std::size_t(kKnown));
    std::size_t copies = 0;
    for (int i = 0; i < kKnown; ++i) {
        const std::size_t n = postfix->Messages(Known(i), 0, seconds(0)).size();
        EXPECT_LE(n, 1u) << Known(i);
        copies += n;
    }
    EXPECT_EQ(copies, std::size_t(kKnown));
    // The relay never had to slow down or hang up.
    const std::string log = postfix->Log();
    EXPECT_EQ(log.find("too many errors"), std::string::npos);
}

}  // namespace
