// The decisions of a mailing, apart from the protocol steps that carry them
// out (SmtpState.h): which recipients go into the next transaction, when a
// transaction is closed early, and when to connect again. Replies in, the
// next step out; no socket in here.
//
//   DeliveryPlan plan(envelope.recipients, envelope.duplicates);
//   plan.OnConnected();                      // each connection
//   Step step = plan.BeginTransaction();     // MAIL FROM taken
//   while (step == Step::Recipient)          // RCPT TO:<plan.Current()>
//       step = plan.OnRecipientReply(code);
//   ...Data: DATA and the message, then OnDelivered, OnUncertain or Abandon;
//   ...Mail: MAIL FROM again; Reconnect: a new connection; Done or Stop: the end.
//
// A recipient is asked once unless its transaction is lost before the final
// dot (it is asked again on the next connection) or the server defers it with
// 452 or 552 (it opens the next transaction). A transaction whose message has
// gone out to its final dot is never repeated: without the server's answer its
// recipients stay uncertain.
#pragma once

#include "SmtpListener.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <string_view>
#include <vector>

class DeliveryPlan {
public:
    // Refusals in one transaction before it is closed. Postfix, the common
    // relay, counts every refused RCPT TO (a 452 too) as an error, answers
    // every command a second late from its 10th error on (smtpd_soft_error_limit)
    // and hangs up at the 20th; only a delivered message clears the count. With
    // at most 9 the count stays below the delay, DATA included.
    static constexpr std::size_t maxRefusalsPerTransaction = 9;
    // Refusals in a row, nobody accepted in between, after which the mailing
    // stops: a server that refuses everyone (relay denied, a blocked sender,
    // a rate limit) would otherwise be asked for every address of the list.
    // Stale addresses of an address book do not come a hundred in a row.
    static constexpr std::size_t maxRefusalsInARow = 100;

    enum class Step {
        Recipient,  // RCPT TO for Current()
        Data,       // DATA: the message for the recipients accepted
        Mail,       // MAIL FROM: a further transaction on this connection
        Reconnect,  // close this connection and open a new one
        Done,       // every recipient has a final outcome
        Stop,       // give up; StopReason says why
    };
    enum class Reason {
        None,
        Deferred,       // 452 or 552 with nobody accepted in the transaction
        RefusedInARow,  // maxRefusalsInARow reached
        NoProgress,     // a connection ended before anybody got an answer on it
    };
    // What a reply to RCPT TO says about its recipient.
    enum class Answer { Accepted, Refused, Deferred };
    static Answer Classify(int code);

    DeliveryPlan(std::vector<std::string_view> recipients, std::size_t duplicates);

    // A new connection is up: progress is counted from here.
    void OnConnected();
    // The server took MAIL FROM.
    Step BeginTransaction();
    // The recipient of the RCPT TO that Step::Recipient asked for.
    std::string_view Current() const { return recipients[current]; }
    Step OnRecipientReply(int code);
    // The server confirmed the message after its final dot.
    Step OnDelivered();
    // The final dot went out and no answer came: those recipients may have it.
    void OnUncertain();
    // The server ended the session (421) or the connection broke; a
    // transaction open before its final dot is lost and its recipients wait
    // again. Reconnect, Done or Stop.
    Step OnSessionLost();
    // The mailing ends for any other reason (a refused DATA or message, a
    // time-out): the recipients of the open transaction do not get it.
    void Abandon();

    Reason StopReason() const { return reason; }
    const DeliveryCounts& Counts() const { return counts; }

private:
    enum class Status : std::uint8_t { Waiting, Answered, Accepted, Final };

    Step NextRecipientOrClose();
    Step CloseTransaction();
    Step Stop(Reason why);
    // The accepted of the open transaction get their final outcome; returns
    // how many.
    std::size_t SettleOpenTransaction();
    void ReturnOpenTransaction();

    std::vector<std::string_view> recipients;
    std::vector<Status> status;
    // Recipients without a final outcome and not in the open transaction, in
    // the order they are asked; deferred and lost ones go back to the front.
    std::deque<std::uint32_t> waiting;
    std::vector<std::uint32_t> accepted;  // of the open transaction
    std::uint32_t current = 0;
    bool asking = false;  // an RCPT TO for current awaits its reply
    std::size_t refusedInTransaction = 0;
    std::size_t refusedInARow = 0;
    // Learned from a 452 or 552: the server takes no more recipients per
    // transaction than it accepted before it said so.
    std::size_t recipientLimit = std::numeric_limits<std::size_t>::max();
    bool progress = false;
    Reason reason = Reason::None;
    DeliveryCounts counts;
};
