// The decisions of a mailing, apart from the protocol steps that carry them
// out (SmtpState.h): what each reply to RCPT TO concerns, which recipients go
// into the next transaction, when a transaction is closed early, and when to
// connect again. Replies in, the next step out; no socket in here.
//
//   DeliveryPlan plan(envelope.recipients, envelope.duplicates);
//   Step step = plan.BeginTransaction();     // MAIL FROM taken
//   while (step == Step::Recipient)          // RCPT TO:<plan.Current()>
//       step = plan.OnRecipientReply(reply).next;
//   ...Data: DATA and the message, then OnDelivered, OnUncertain or Abandon;
//   ...Mail: MAIL FROM again; Reconnect: QUIT, then a new connection;
//   ...Done: QUIT, the end; Stop: the end, StopReason says why.
//   A connection that ends (OnServerClosed, OnSessionLost) or cannot be made
//   (OnConnectFailed) asks the plan what follows.
//
// A reply is read for what it concerns (ScopeOf): one recipient, the
// transaction or the session. A recipient is asked once unless its
// transaction is lost before the final dot (it is asked again on the next
// connection) or a reply to it concerns the transaction or the session (it
// opens the next one). A transaction whose message has gone out to its final
// dot is never repeated: without the server's answer its recipients stay
// uncertain.
//
// Every new connection is decided in one place (ConnectAgain): only after a
// connection that got further than the one before (a message delivered, or a
// recipient answered for the first time), and never after one that could not
// be made. So no server can keep the client connecting. What the plan knows
// of a connection is its own: it starts afresh where the plan decides on the
// next connection, and nobody outside sets or clears it.
#pragma once

#include "DeliveryCounts.h"
#include "SmtpReply.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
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
    // Exim's stock configuration refuses every further recipient of a message,
    // for good, once more than 10 were asked and fewer than half of them
    // accepted ("Rejected for too many bad recipients"). From the 10th on, a
    // transaction whose refusals outnumber its acceptances is closed.
    static constexpr std::size_t askedBeforeRatioCheck = 10;
    // Refusals in a row after which the mailing stops, counted while the
    // server has accepted nobody: a server that refuses everyone (relay
    // denied, a blocked sender, a rate limit) would otherwise be asked for
    // every address of the list. A refusal about the address itself (an
    // enhanced code X.1.* or X.2.*) never counts, and once the server has
    // taken someone none does: every address is then asked.
    static constexpr std::size_t maxRefusalsInARow = 100;

    enum class Step {
        Recipient,  // RCPT TO for Current()
        Data,       // DATA: the message for the recipients accepted
        Mail,       // MAIL FROM: a further transaction on this connection
        Reconnect,  // end this session and open a new connection
        Done,       // every recipient has a final outcome
        Stop,       // give up; StopReason says why
    };
    enum class Reason {
        None,
        Deferred,       // too many recipients, with nobody taken on a fresh connection
        RefusedInARow,  // maxRefusalsInARow reached
        NoProgress,     // a connection ended without getting further than the one before
        NotConnected,   // a new connection could not be made
    };

    // What a reply to RCPT TO concerns.
    enum class Scope {
        Accepted,         // the recipient is in the transaction
        RecipientForNow,  // the recipient alone, refused for this mailing: a later one may reach it
        RecipientForGood,  // the recipient alone, refused for good
        Transaction,       // the transaction's limit: DATA, and the recipient opens the next
        Session,           // the session's limit: the recipient goes on over a new connection
        Mailing,           // the server takes nobody now: the mailing ends
    };
    // Where the reply came.
    struct Situation {
        bool someoneAccepted = false;      // in the transaction
        bool connectionDelivered = false;  // a message, earlier on this connection
    };
    static Scope ScopeOf(int code, const std::optional<EnhancedCode>& enhanced, Situation where);

    DeliveryPlan(std::vector<std::string_view> recipients, std::size_t duplicates);

    // The server took MAIL FROM.
    Step BeginTransaction();
    // The recipient of the RCPT TO that Step::Recipient asked for.
    std::string_view Current() const { return recipients[current]; }

    struct Answer {
        std::optional<RecipientResult> result;  // none when the reply is no verdict on Current()
        Step next;
    };
    Answer OnRecipientReply(const SmtpReply& reply);
    // The recipients accepted in the open transaction, in the order asked.
    std::vector<std::string_view> AcceptedRecipients() const;
    // The server confirmed the message after its final dot.
    Step OnDelivered();
    // The final dot went out and no answer came: those recipients may have it.
    void OnUncertain();
    // The connection broke; a transaction open before its final dot is lost
    // and its recipients wait again. Reconnect, Done or Stop.
    Step OnSessionLost();
    // The server ended the session (421). As OnSessionLost; during the
    // recipients it also says how many a transaction may take: no more than
    // it had accepted.
    Step OnServerClosed();
    // A new connection could not be made (refused, unreachable, time-out).
    Step OnConnectFailed();
    // The mailing ends for any other reason (a refused DATA or message, a
    // time-out): the recipients of the open transaction do not get it.
    void Abandon();

    Reason StopReason() const { return reason; }
    const DeliveryCounts& Counts() const { return counts; }

private:
    // Where one recipient stands.
    enum class Status : std::uint8_t {
        Waiting,         // never answered
        AcceptedBefore,  // accepted in a transaction that was lost: waits again
        Accepted,        // in the open transaction
        Final,           // delivered, refused or uncertain
    };

    Step NextRecipientOrClose();
    Step CloseTransaction();
    // The only way to a new connection: reads what the connection that ends
    // achieved, and starts the next one's afresh.
    Step ConnectAgain();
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
    bool anyoneAccepted = false;  // in the whole mailing
    // Learned from a limit or a 421 among the recipients: the server takes no
    // more recipients per transaction than it had accepted then.
    std::size_t recipientLimit = std::numeric_limits<std::size_t>::max();
    // The connection under way (or the next one, once ConnectAgain has
    // decided on it).
    struct Connection {
        bool delivered = false;  // a message, so a limit first in a transaction is the session's
        bool progress = false;   // got further than the one before; see ConnectAgain
    } connection;
    Reason reason = Reason::None;
    DeliveryCounts counts;
};
