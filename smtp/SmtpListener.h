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
//    the transaction under way; it has the message only once OnDelivered
//    names it), RefusedTemporarily or RefusedForGood for a refusal of that
//    recipient (a 4xx or a 5xx; a later mailing may reach one refused
//    temporarily, never one refused for good). Neither is reported for a
//    reply that concerns the transaction or the session rather than the
//    recipient (too many recipients: it is asked again in the next
//    transaction or over a new connection) and for 421 (the server ends the
//    session). A refused recipient is not asked again in this mailing. An
//    accepted one is asked, and reported, again when its transaction is
//    lost before the message's final dot and the client connects again.
//  - OnDelivered after the server's 250 to a message's final dot, with the
//    recipients of that transaction: from then on they have the message, and
//    it is never sent to them again. Before the OnCounts that counts them.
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
// A client deleted before the end reports nothing more. Callbacks may run a
// nested event loop (a message box shown from OnFinished) and may delete the
// client.
#pragma once

#include "DeliveryCounts.h"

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

    // The addresses as RCPT TO carried them, pointing into the message: valid
    // as long as it is.
    virtual void OnDelivered(const std::vector<std::string_view>& recipients) { (void)recipients; }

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
