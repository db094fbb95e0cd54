// A receiving relay that greylists: Debian's postgrey as the policy service
// of a private Postfix, on a loopback port of its own, with a database
// folder of its own and a delay of seconds instead of minutes. postgrey
// answers each new (client, sender, recipient) with "450 4.2.0 <address>:
// Recipient address rejected: Greylisted, see ..." (4.2.0 rather than its
// default 4.7.1: Postfix sends the etrn_domain attribute, and postgrey takes
// that as a server that passes the code on) until the delay has passed. The
// greylisted are asked again once everyone else is done, after a wait that
// grows while they are still refused, and every one of them gets the
// message within the same mailing.
#include "ChildProcess.h"
#include "Loopback.h"
#include "PostfixInstance.h"
#include "SystemSupport.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace {

using std::chrono::seconds;

const char kPostgrey[] = "/usr/sbin/postgrey";
constexpr int kDelaySeconds = 3;
constexpr int kFirstWait = 1;

// postgrey as a helper of the test, on 127.0.0.1 and a free port, with its
// database, its empty whitelists and its log (its standard error) in a
// folder of its own. A watchdog ends it and removes the folder once its
// standard input closes: when the object goes, or when the test process
// dies.
class Postgrey {
public:
    static std::string WhyUnavailable() {
        if (access(kPostgrey, X_OK) != 0)
            return "postgrey is not installed (Debian package postgrey)";
        if (!getpwnam("postgrey"))
            return "the account postgrey is missing";
        return std::string();
    }

    // An empty text on success, else what went wrong.
    std::string Start(int delaySeconds, const std::string& whitelistedRecipients) {
        const passwd* account = getpwnam("postgrey");
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zepo-postgrey.XXXXXX").string();
        if (!account || !mkdtemp(pattern.data()))
            return "cannot make the postgrey folder";
        dir = pattern;
        if (chown(dir.c_str(), account->pw_uid, account->pw_gid) != 0)
            return "cannot hand the postgrey folder to postgrey";
        std::ofstream(dir + "/whitelist_clients");
        std::ofstream(dir + "/whitelist_recipients") << whitelistedRecipients;
        // Three ports at most: another program may take the one found free
        // before postgrey binds it, and postgrey then ends.
        for (int attempt = 0; attempt < 3; ++attempt) {
            port = LoopbackPort().Port();
            const std::string script =
                "dir=$1; shift; \"$@\" >/dev/null 2>>\"$dir/log\" & pid=$!; read _; "
                "kill $pid 2>/dev/null; wait $pid; rm -rf \"$dir\"";
            watchdog = std::make_unique<ChildProcess>(std::vector<std::string>{
                "/bin/sh", "-c", script, "watchdog", dir, kPostgrey,
                "--inet=127.0.0.1:" + std::to_string(port), "--dbdir=" + dir,
                "--delay=" + std::to_string(delaySeconds),
                // Not even one client let through for good by earlier passes.
                "--auto-whitelist-clients=0", "--whitelist-clients=" + dir + "/whitelist_clients",
                "--whitelist-recipients=" + dir + "/whitelist_recipients"});
            if (!watchdog->Started())
                return "cannot start postgrey";
            // Up to 10 s for the port (postgrey is Perl and opens its
            // database first). Nothing tells when a daemon has bound its
            // port: a connection is tried every 50 ms until the deadline, the
            // pause only bounding how late the port is seen.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (;;) {
                const int s = ConnectToLoopback(port);
                if (s >= 0) {
                    close(s);
                    return std::string();
                }
                if (Log().find("ERROR") != std::string::npos ||
                    std::chrono::steady_clock::now() > deadline)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (Log().find("Address already in use") == std::string::npos)
                break;
        }
        return "postgrey did not listen: " + Log();
    }

    // For check_policy_service.
    std::string Service() const { return "inet:127.0.0.1:" + std::to_string(port); }
    // One line per policy request: "action=greylist, reason=new, ..." or
    // "action=pass, ...".
    std::string Log() const { return ReadFile(dir + "/log"); }

private:
    std::string dir;
    int port = 0;
    std::unique_ptr<ChildProcess> watchdog;  // last: ends postgrey before the rest goes
};

// The lines of log that name address and hold what.
std::size_t LinesWith(const std::string& log, const std::string& address, const std::string& what) {
    std::size_t count = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        count += line.find("recipient=" + address) != std::string::npos &&
                 line.find(what) != std::string::npos;
    return count;
}

TEST(Greylist, EveryGreylistedAddressIsReachedWithinTheSameMailing) {
    for (const std::string& why : {PostfixInstance::WhyUnavailable(), Postgrey::WhyUnavailable()})
        if (!why.empty())
            GTEST_SKIP() << why;
    // 60 addresses postgrey lets through (its recipient whitelist), and
    // every third address of the list greylisted: 30 of them.
    const std::vector<std::string> open = NumberedMailboxes("w", 60);
    const std::vector<std::string> grey = NumberedMailboxes("g", 30);
    std::vector<std::string> list;
    for (std::size_t i = 0; i < grey.size(); ++i)
        for (const std::string& box : {open[2 * i], grey[i], open[2 * i + 1]})
            list.push_back(Address(box));

    Postgrey postgrey;
    ASSERT_EQ(postgrey.Start(kDelaySeconds, "/^w[0-9]+@zepo\\.test$/\n"), "");
    PostfixOptions options;
    options.postscreen = false;
    options.mainCf =
        "smtpd_recipient_restrictions = check_policy_service " + postgrey.Service() + "\n";
    std::vector<std::string> boxes = open;
    boxes.insert(boxes.end(), grey.begin(), grey.end());
    PostfixInstance postfix;
    ASSERT_EQ(postfix.Start(boxes, options), "");
    ScratchDir scratch;

    const ProcessResult run =
        RunProcess({ZEPO_SEND, "--from", Address("sender"), "--to", "", "--list",
                    WriteFile(scratch, "liste.vrx", AddressListFile(list)), "--server",
                    postfix.Server(), "--first-wait", std::to_string(kFirstWait)},
                   seconds(120));
    const std::string greyLog = postgrey.Log();
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err << greyLog;
    EXPECT_NE(run.out.find("versendet: " + std::to_string(list.size()) + "\n"), std::string::npos)
        << run.out;
    for (const char* tag : {"vorübergehend", "offen", "unsicher", "abgelehnt"})
        EXPECT_EQ(TaggedLines(run.out, tag), std::vector<std::string>()) << tag;

    // The waits: the first as given, each further one the first again after
    // progress (some got through) or twice the one before, each naming
    // postgrey's reply.
    const std::vector<std::string> waits = TaggedLines(run.out, "warte");
    ASSERT_GE(waits.size(), 1u) << run.out;
    int before = 0;
    for (const std::string& wait : waits) {
        const int length = std::stoi(wait);
        EXPECT_TRUE(length == kFirstWait || length == 2 * before) << run.out;
        EXPECT_NE(wait.find(": 450 4.2.0 <g"), std::string::npos) << wait << "\n" << run.out;
        EXPECT_NE(wait.find("Greylisted"), std::string::npos) << wait;
        before = length;
    }

    // Each greylisted address was refused and then let in; nobody else was
    // greylisted, and everyone else had been asked before the first
    // greylisted address was asked again.
    for (const std::string& box : grey) {
        EXPECT_EQ(LinesWith(greyLog, Address(box), "action=greylist, reason=new"), 1u) << box;
        EXPECT_EQ(LinesWith(greyLog, Address(box), "action=pass, reason=triplet found"), 1u) << box;
    }
    for (const std::string& box : open)
        EXPECT_EQ(LinesWith(greyLog, Address(box), "action=greylist"), 0u) << box;
    EXPECT_LT(greyLog.rfind("reason=recipient whitelist"), greyLog.find("reason=early-retry"))
        << greyLog;
    EXPECT_LT(greyLog.rfind("reason=recipient whitelist"), greyLog.find("reason=triplet found"))
        << greyLog;

    ASSERT_TRUE(postfix.WaitUntilQueueEmpty(seconds(60))) << postfix.Log().substr(0, 4000);
    EXPECT_EQ(postfix.NotHolding(boxes, 1), std::vector<std::string>());
}

}  // namespace
