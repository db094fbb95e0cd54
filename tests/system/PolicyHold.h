// A policy service of Postfix's (check_policy_service) that a test steers: it
// lets every request pass (DUNNO), except the one it is told to hold, whose
// answer it keeps back until the test lets it go. So a real Postfix stands
// still at a chosen point of a client's dialogue, with the client waiting
// for its reply: at one RCPT TO, at DATA, or after the final dot
// (END-OF-MESSAGE), as the restriction lists that name the service decide.
//
//   PolicyHold policy;
//   options.mainCf = "smtpd_data_restrictions = check_policy_service " + policy.Service() + "\n";
//   policy.HoldAt("DATA", 2);            // the second DATA from now
//   ...client runs...
//   ASSERT_TRUE(policy.WaitHeld(seconds(30)));
//   client.Kill(SIGKILL);
//   policy.Release();
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// The value of name in a request's attributes; empty when it has none.
std::string PolicyAttribute(const std::string& request, const std::string& name);

class PolicyHold {
public:
    PolicyHold();
    ~PolicyHold();
    PolicyHold(const PolicyHold&) = delete;
    PolicyHold& operator=(const PolicyHold&) = delete;

    // For check_policy_service; empty when no port could be had.
    std::string Service() const;

    // Holds the count-th request from now in protocol state stage ("RCPT",
    // "DATA", "END-OF-MESSAGE"); with recipient, only those for it.
    void HoldAt(const std::string& stage, int count, const std::string& recipient = {});
    // Waits up to limit for the request to be held.
    bool WaitHeld(std::chrono::milliseconds limit);
    // Answers the held request, and holds nothing more. A request held for
    // a minute without this is answered anyway, so that a failing test
    // cannot hang Postfix.
    void Release();
    // The held request's attributes, lines "name=value".
    std::string Held();

private:
    struct Listener;

    void Serve();
    // Whether the request of these attributes is the one to hold.
    bool Holds(const std::string& request);

    std::unique_ptr<Listener> listener;
    int wake[2] = {-1, -1};  // a byte on wake[1] ends Serve
    std::mutex lock;
    std::condition_variable changed;
    std::string stage;
    std::string recipient;
    int left = 0;       // matching requests until the one held; 0: none to hold
    bool held = false;  // a request waits for Release
    std::string heldRequest;
    std::thread thread;
};
