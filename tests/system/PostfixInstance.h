// A private Postfix for end-to-end tests: its own configuration, queue and
// log in a scratch folder, postscreen with the pregreet test on a loopback
// ephemeral port, and delivery into one Maildir per address of the domain
// zepo.test, inside the same folder. Nothing leaves the machine: every other
// domain is refused. As a relay it delivers nothing itself but passes every
// message to its relayhost, which must be on loopback.
//
// Starting takes about a second, so a test program shares one instance. A
// watchdog process stops it and removes the folder when the test program
// ends, however it ends.
#pragma once

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct PostfixOptions {
    // Debian's limits (1000 recipients, soft and hard error limits 10 and
    // 20), not the recipient limit lowered to kRecipientLimit.
    bool defaultLimits = false;
    // smtpd alone on the port, as on a submission port or Debian's stock
    // master.cf, instead of postscreen with its pregreet test.
    bool postscreen = true;
    // Mail goes to relayhost (set in mainCf) instead of the Maildirs.
    bool relay = false;
    // Two instances that talk to each other need names of their own, or
    // the client takes the other's greeting for a loop back to itself.
    std::string hostname = "zepo-test.localdomain";
    // main.cf lines, each in place of the instance's own line of that name,
    // or after them. $config_directory names the instance's etc folder.
    std::string mainCf;
    // Called with the etc folder before Postfix starts, to put files there;
    // returns what went wrong, or empty.
    std::function<std::string(const std::string& configDir)> prepare;
};

class PostfixInstance {
public:
    static constexpr const char* kDomain = "zepo.test";
    // Senders for which the server refuses DATA, or the message after its
    // final dot.
    static constexpr const char* kDataRefusedSender = "data-refused@zepo.test";
    static constexpr const char* kMessageRefusedSender = "message-refused@zepo.test";
    static constexpr unsigned kRecipientLimit = 50;

    // Empty when an instance can run here, else the reason it cannot.
    static std::string WhyUnavailable();

    // Starts with a mailbox for localPart@zepo.test for each of localParts.
    // Returns an empty text on success, else what went wrong. With
    // defaultLimits the recipient limit is not lowered to kRecipientLimit:
    // every limit is Debian's (1000 recipients, soft and hard error limits 10
    // and 20).
    std::string Start(const std::vector<std::string>& localParts, bool defaultLimits = false);
    std::string Start(const std::vector<std::string>& localParts, const PostfixOptions& options);
    void Stop();
    ~PostfixInstance() { Stop(); }

    // host:port for --server.
    std::string Server() const;
    int Port() const { return port; }
    // "postfix stop" and "postfix start" for a running instance, as an
    // administrator would; the folder, the queue and the mailboxes stay.
    // An empty text on success.
    std::string Control(const std::string& command) const;

    // The messages stored for localPart, once at least count have arrived or
    // wait has passed; oldest first.
    std::vector<std::string> Messages(const std::string& localPart, std::size_t count,
                                      std::chrono::seconds wait = std::chrono::seconds(20)) const;
    // Waits until the queue holds no message, up to wait: everything the
    // instance took has been delivered (or bounced). false when it still
    // holds one then.
    bool WaitUntilQueueEmpty(std::chrono::seconds wait = std::chrono::seconds(20)) const;
    // How many messages are stored for localPart now.
    std::size_t Copies(const std::string& localPart) const;
    // Those of localParts that do not hold exactly count messages now, each
    // as "localPart: copies"; empty when all do.
    std::vector<std::string> NotHolding(const std::vector<std::string>& localParts,
                                        std::size_t count) const;
    // Empties every mailbox.
    void ClearMailboxes() const;
    std::string Log() const;
    // The etc folder, for postconf -c and postmap -c.
    std::string ConfigDir() const { return dir + "/etc"; }

private:
    std::string dir;
    int port = 0;
    std::unique_ptr<ChildProcess> watchdog;
};

// The instance that the tests of one program share, started on first use
// with the mailboxes alice, bob, carol and r000 to r119. Null when it cannot
// run here (skip, with the reason in problem) or did not start (fail).
PostfixInstance* SharedPostfix(std::string& problem, bool& skip);

// A test against the shared instance, skipped where it cannot run; every
// mailbox is empty when the test begins.
class SharedPostfixTest : public testing::Test {
protected:
    void SetUp() override;

    PostfixInstance* postfix = nullptr;
};

// local@zepo.test
std::string Address(const std::string& local);
// r000, r001, ...
std::string NumberedMailbox(int i);
