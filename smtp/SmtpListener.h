// What an SMTP session tells the one who started it.
//
// Contract, for every SmtpClient::Start with a message:
//  - OnRecipientResult once for each recipient that gets a final answer, in
//    the order of the answers (RCPT TO order within a transaction; deferred
//    recipients answer in a later one): accepted for 250/251, refused for
//    every other code but 421 (no result: the session ends) and 452
//    (deferred to a further transaction; refused only if that transaction
//    takes nobody);
//  - after the server's 354, OnMessageProgress whenever bytes of the message
//    have been handed to the socket: from the event loop, at most once a
//    turn, never per write; complete in the last one, once the final dot has
//    been handed over, before the server's answer to it is reported. A
//    message sent again for deferred recipients counts from 0 again;
//  - then OnFinished exactly once, always from the event loop, never from
//    inside Start. success is true when the server took the message for
//    every accepted recipient; otherwise cause says what went wrong (UTF-8,
//    German), with the server's reply where there was one, and whether the
//    message may have been delivered anyway.
// A client deleted before the end reports nothing more. Callbacks may run a
// nested event loop (a message box shown from OnFinished) and may delete the
// client.
#pragma once

#include <cstdint>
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

    // bytesSent: of this transaction's message, as it goes on the wire
    // (dot-stuffing and the final dot included).
    virtual void OnMessageProgress(std::uint64_t bytesSent, bool complete) {
        (void)bytesSent;
        (void)complete;
    }

    virtual void OnFinished(bool success, const std::string& cause) {
        (void)success;
        (void)cause;
    }

    // The shared listener that does nothing, for a client given none.
    static SmtpListener& Null();
};
