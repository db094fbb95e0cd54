// What an SMTP session tells the one who started it.
//
// Contract, for every SmtpClient::Start with a message, all from the event
// loop, never from inside Start:
//  - OnCounts first, before any command, with the distinct recipients of the
//    mailing and the repeats left out (each address gets one RCPT TO per
//    mailing); then again whenever a count changes, and a last time, with the
//    final counts, right before OnFinished.
//  - OnRecipientResult for every answer to RCPT TO that decides something,
//    in the order of the answers: Accepted for 250/251 (the recipient is in
//    the transaction under way; it has the message only once the counts say
//    it is delivered), RefusedTemporarily or RefusedForGood for a refusal of
//    that recipient (a 4xx or a 5xx). Neither is reported for a reply that
//    concerns the transaction, the session or the server rather than the
//    recipient (too many recipients, a rate limit: it is asked again in the
//    next transaction or over a new connection) and for 421 (the server
//    ends the session). One refused for good is not asked again in this
//    mailing; one refused for now is asked again once the others are done,
//    after a wait, and may be reported again; one accepted is asked, and
//    reported, again when its transaction is lost before the message's final
//    dot. Where each recipient ends is the client's Walk, at any time.
//  - OnWaiting when the mailing pauses because the server asked it to (or
//    could not be reached once it had taken mail): a new connection follows
//    after pause.length, with OnCounts as it goes on.
//  - after the server's 354, OnMessageProgress whenever bytes of the message
//    have been handed to the socket: at most once a turn of the loop, never
//    per write; complete in the last one, once the final dot has been handed
//    over, before the server's answer to it is reported. A message sent again
//    in a further transaction counts from 0 again.
//  - OnFinished exactly once, last, once the connection is closed (after a
//    normal end, once QUIT has had its answer or a second has passed).
//    success is true when every recipient has a final answer (a refusal, for
//    good or for now, is one) and the server confirmed the message for every
//    one it accepted, and for one at least; otherwise cause says what went
//    wrong (UTF-8, German, on one line, a sentence with its full stop), with
//    the server's reply where there was one, whether the server may have
//    taken the message anyway, and how many recipients have it.
// A client deleted before the end reports nothing more. The calls come from
// inside the dialogue's steps, which are not made to be entered again or to
// vanish under themselves: a call runs no nested event loop (no modal dialog,
// no yield; a window queues its message box with CallAfter) and never
// deletes the client (a window ends it from an event handler of its own,
// e.g. one queued from OnFinished).
#pragma once

#include "DeliveryCounts.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class SmtpListener {
public:
    virtual ~SmtpListener() = default;

    // recipient and reply are bytes as on the wire; reply is the server's
    // last reply line to this RCPT TO.
    virtual void OnRecipientResult(const std::string& recipient, RecipientResult result,
                                   const std::string& reply) {
        (void)recipient;
        (void)result;
        (void)reply;
    }

    struct Pause {
        std::chrono::milliseconds length{0};
        // Why, on one line (UTF-8): the server's reply when it asked for the
        // wait; otherwise what happened instead (a connection that could not
        // be made or broke), a sentence without its full stop.
        std::string reply;
        std::string cause;
    };
    virtual void OnWaiting(const Pause& pause) { (void)pause; }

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

    // delivered + accepted is what has the message or will have it once the
    // transaction under way ends well; it falls back when that fails.
    virtual void OnCounts(const DeliveryCounts& counts) { (void)counts; }

    // The shared listener that does nothing, for a client given none.
    static SmtpListener& Null();
};
