// What an SMTP session tells the one who started it.
//
// Contract, for every SmtpClient::Start with a message:
//  - OnRecipientResult once for each recipient that gets a final answer, in
//    RCPT TO order: accepted for 250/251, refused for every other code but
//    421 (no result) and 452 (deferred to a further transaction);
//  - then OnFinished exactly once, always from the event loop, never from
//    inside Start. success is true when the server accepted the message;
//    otherwise cause says what went wrong (UTF-8, German), with the server's
//    reply where there was one.
// Callbacks may run inside a nested event loop (a message box shown from
// OnFinished); the client stays valid until its owner deletes it.
#pragma once

#include <string>

class SmtpListener {
public:
    virtual ~SmtpListener() = default;

    // recipient and reply are bytes as on the wire; reply is the server's
    // last reply line to this RCPT TO.
    virtual void OnRecipientResult(const std::string& recipient, bool accepted,
                                   const std::string& reply) {
        (void)recipient;
        (void)accepted;
        (void)reply;
    }

    virtual void OnFinished(bool success, const std::string& cause) {
        (void)success;
        (void)cause;
    }

    // The shared listener that does nothing, for a client given none.
    static SmtpListener& Null();
};
