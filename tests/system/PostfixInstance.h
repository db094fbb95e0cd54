// A private Postfix for end-to-end tests: its own configuration, queue and
// log in a scratch folder, postscreen with the pregreet test (unless the
// settings leave it out) on a loopback ephemeral port, and delivery into one
// Maildir per address of the domain zepo.test, inside the same folder.
// Nothing leaves the machine: every other domain is refused.
//
// Starting takes about a second, so a test program shares one instance. A
// watchdog process stops it and removes the folder when the test program
// ends, however it ends.
#pragma once

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// How an instance differs from the shared one.
struct PostfixSettings {
    // Debian's limits (1000 recipients per transaction, soft and hard error
    // limits 10 and 20), not the recipient limit lowered to kRecipientLimit.
    bool defaultLimits = false;
    // postscreen in front of smtpd, with its pregreet test for every
    // connection (a second each); Debian's stock master.cf has none.
    bool postscreen = true;
    // check_recipient_access: an address and what the server does with it,
    // "452 4.2.2 Mailbox over quota" or "WARN text" (logged).
    std::vector<std::pair<std::string, std::string>> recipientAccess;
    // Seconds that smtpd waits before it answers DATA, so that a test can
    // act while a mailing is under way.
    int dataPause = 0;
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
    // Returns an empty text on success, else what went wrong.
    std::string Start(const std::vector<std::string>& localParts,
                      const PostfixSettings& settings = PostfixSettings());
    // "postfix stop" and "postfix start" for a running instance, as an
    // administrator would; the folder, the queue and the mailboxes stay.
    // An empty text on success.
    std::string Control(const std::string& command) const;
    void Stop();
    ~PostfixInstance() { Stop(); }

    // host:port for --server.
    std::string Server() const;
    int Port() const { return port; }

    // The messages stored for localPart, once at least count have arrived or
    // wait has passed; oldest first.
    std::vector<std::string> Messages(const std::string& localPart, std::size_t count,
                                      std::chrono::seconds wait = std::chrono::seconds(20)) const;
    // Empties every mailbox.
    void ClearMailboxes() const;
    std::string Log() const;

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
