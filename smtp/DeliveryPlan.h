// The decisions of a mailing, apart from the protocol steps that carry them
// out (SmtpState.h): what each reply concerns, which recipients go into the
// next transaction, when a transaction is closed early, when to connect
// again and when to wait first. Replies in, the next step out; no socket in
// here, and no clock: the client measures and says how long things took.
// What the plan knows of one connection is that connection's (Connection),
// made with it and handed to every call about it; the plan itself keeps only
// what belongs to the whole mailing.
//
//   DeliveryPlan plan(envelope.recipients, envelope.duplicates);
//   DeliveryPlan::Connection connection;            // one for each connection
//   Step step = plan.BeginTransaction(connection);  // MAIL FROM taken
//   while (step == Step::Recipient)                 // RCPT TO:<plan.Current()>
//       step = plan.OnRecipientReply(connection, reply).next;
//   ...Data: DATA and the message, then OnDelivered, or OnSessionEnd
//      (Uncertain, MessageRefused, Lost...);
//   ...Mail: MAIL FROM again; Reconnect: QUIT, then a new connection;
//   ...Wait: QUIT, WaitTime(), WaitOver(), then a new connection;
//   ...Done: QUIT, the end; Stop: the end, StopReason says why.
//   A session that ends in any other way (End: lost, closed by the server,
//   not made, "later" before anything was asked) asks OnSessionEnd what
//   follows.
//
// A reply is read for what it concerns (ScopeOf): one recipient, the
// transaction, the session, or the server's "later". A recipient refused for
// good is never asked again; one refused for now is asked again once the
// others are done, after a wait; one whose transaction is lost before the
// final dot goes back to the queue. A transaction whose message has gone out
// to its final dot is never repeated: without the server's answer its
// recipients may have it.
//
// Every new connection is decided in one place (ConnectAgain): at once only
// after a connection that got further than the one before (a message
// delivered, or a recipient answered for the first time); after a wait
// whenever the server asked for one (its temporary answer concerned the
// client or the server), and once it has taken mail, whenever a connection
// could not be made or got no further (a relay restarting); never before
// anybody got the message after one that could not be made or got nowhere.
// The waits grow (WaitSchedule) and start again after progress, and their sum
// without progress is bounded: no server keeps the client connecting or
// waiting. It reads what the connection that ends achieved; the next one
// brings a Connection of its own.
#pragma once

#include "DeliveryCounts.h"
#include "SmtpReply.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// How long a mailing waits when the server asks it to: first, then twice as
// long each time up to longest, as long as the waits since the last progress
// add up to no more than total (1, 2, 4, 8 and 16 minutes: 31). A total of
// zero never waits: a "later" ends the mailing.
struct WaitSchedule {
    std::chrono::milliseconds first{std::chrono::minutes(1)};
    std::chrono::milliseconds longest{std::chrono::minutes(16)};
    std::chrono::milliseconds total{std::chrono::minutes(31)};
};

class DeliveryPlan {
public:
    // Refusals in one transaction before it is closed. Postfix, the common
    // relay, counts every refused RCPT TO (a 452 too) as an error, answers
    // every command a second late from its 10th error on (smtpd_soft_error_limit)
    // and hangs up at the 20th; only a delivered message or a new session
    // clears the count. With at most 9 the count stays below the delay.
    static constexpr std::size_t maxRefusalsPerTransaction = 9;
    // Exim's stock configuration refuses every further recipient of a message,
    // for good, once more than 10 were asked and fewer than half of them
    // accepted ("Rejected for too many bad recipients"). From the 10th on, a
    // transaction whose refusals outnumber its acceptances is closed.
    static constexpr std::size_t askedBeforeRatioCheck = 10;
    // Refusals in a row after which the plan doubts that the server takes
    // anyone, counted while it has accepted nobody: a server that refuses
    // everyone (relay denied, a blocked sender) would otherwise be asked for
    // every address of the list. A refusal about the address itself (an
    // enhanced code X.1.* or X.2.*) never counts, and once the server has
    // taken someone none does.
    static constexpr std::size_t maxRefusalsInARow = 100;
    // ... but a block of stale addresses at the start of a sorted list looks
    // the same: before it stops, the plan asks this many recipients spread
    // over the rest of the list, and stops only if they are refused too.
    static constexpr std::size_t sampleSize = 20;
    // At the error budget the accepted may be set aside, known to be taken,
    // while new sessions ask the rest, and asked again together once they
    // fill a message (transactionLimit, or gatherLimit while none is known):
    // chosen when asking them once more costs less than the share of the
    // message that sending it now would waste. A message below
    // minimumReaskBytes is simply sent: its bytes cost less than any session.
    static constexpr std::size_t gatherLimit = 1000;
    static constexpr std::uint64_t minimumReaskBytes = 256 * 1024;

    enum class Step {
        Recipient,  // RCPT TO for Current()
        Data,       // DATA: the message for the recipients accepted
        Mail,       // MAIL FROM: a further transaction on this connection
        Reconnect,  // end this session and open a new connection
        Wait,       // end this session, wait WaitTime(), then a new connection
        Done,       // every recipient has a final outcome
        Stop,       // give up; StopReason says why
    };
    enum class Reason {
        None,
        Later,          // the server kept asking to wait, longer than the schedule's total
        RefusedInARow,  // maxRefusalsInARow reached, and the sample refused too
        NoProgress,     // a connection ended without getting further than the one before
        NotConnected,   // no connection could be made before anybody had the message
    };

    // What a reply to RCPT TO concerns.
    enum class Scope {
        Accepted,          // the recipient is in the transaction
        RecipientForNow,   // the recipient alone, refused for now: asked again later
        RecipientForGood,  // the recipient alone, refused for good
        Transaction,       // the transaction's limit: DATA, and the recipient opens the next
        Session,           // the session's limit: the recipient goes on over a new connection
        Later,             // the server takes nobody now: a wait, then a new connection
    };
    // Where the reply came.
    struct Situation {
        bool someoneAccepted = false;      // in the transaction
        bool connectionDelivered = false;  // a message, earlier on this connection
    };
    static Scope ScopeOf(int code, const std::optional<EnhancedCode>& enhanced, Situation where);

    // What the client measured on the connection under way, for the choice
    // at the error budget; zero where nothing has been measured yet.
    struct Costs {
        std::chrono::microseconds roundTrip{0};  // a command and its reply
        std::chrono::microseconds setup{0};      // from the connection's start to MAIL FROM taken
        double bytesPerSecond = 0;               // of a message, to the answer after its dot
        std::uint64_t messageBytes = 0;          // what follows DATA
    };

    // What the plan knows of one connection: made with it, handed to every
    // call about it, and gone with it, so that the next starts afresh.
    struct Connection {
        std::size_t transactions = 0;  // begun on it
        std::size_t attempts = 0;      // RCPTs asked on it
        bool delivered = false;  // a message, so a limit first in a transaction is the session's
        bool progress = false;   // got further than the one before; see ConnectAgain
        bool later = false;      // the server asked for a wait once this transaction is done
        std::size_t firstLimitAt = 0;  // the first RCPT on it that met a limit
        std::size_t closedAt = 0;      // the RCPT at which a 421 ended it
    };

    // How a session ended, other than by a QUIT that the plan asked for.
    enum class End {
        Lost,            // the connection broke; an open transaction is lost
        Closed,          // the server ended it (421) at RCPT TO or outside a transaction
        NotMade,         // the connection could not be made (refused, unreachable, a
                         // time-out), or closed before its greeting
        Later,           // a temporary answer (421 too) to the greeting, HELO or MAIL
                         // FROM: the server asks the client to come back later
        MessageRefused,  // DATA or the message refused: for now (4xx) or for good
        Uncertain,       // the final dot went out and no whole answer came
    };

    DeliveryPlan(std::vector<std::string_view> recipients, std::size_t duplicates,
                 WaitSchedule waits = WaitSchedule());

    // The server took MAIL FROM.
    Step BeginTransaction(Connection& on);
    // The recipient of the RCPT TO that Step::Recipient asked for.
    std::string_view Current() const { return recipients[current]; }

    struct Answer {
        std::optional<RecipientResult> result;  // none when the reply is no verdict on Current()
        Step next;
    };
    Answer OnRecipientReply(Connection& on, const SmtpReply& reply);
    // The latest measurements; kept until the next call.
    void SetCosts(const Costs& now) { costs = now; }

    // The recipients accepted in the open transaction, in the order asked.
    template <class F>
    void ForEachAccepted(F f) const {
        for (std::uint32_t i : accepted)
            f(recipients[i]);
    }
    std::size_t AcceptedCount() const { return accepted.size(); }

    // The server confirmed the message after its final dot.
    Step OnDelivered(Connection& on);
    // The session on ended as how says; reply is the server's where it gave
    // one. Reconnect, Wait, Done or Stop:
    //  - Lost: a transaction open then is lost, and its recipients wait again;
    //  - Closed: the same, but a connection that got no further waits first,
    //    as for any "later"; a 421 teaches a limit only when it says so
    //    (X.5.3) or comes at the same RCPT of two connections in a row;
    //  - NotMade: a wait once the server has taken mail (it may be
    //    restarting), before that the end;
    //  - Later: a wait;
    //  - MessageRefused: for now (a 4xx: its recipients wait again, after a
    //    wait) or for good (a 5xx: nobody else would get it either);
    //  - Uncertain: those recipients may have the message, and it never goes
    //    to them again; the rest as for Lost.
    Step OnSessionEnd(Connection& on, End how, const SmtpReply& reply = SmtpReply());
    // The wait of Step::Wait is over: a new connection follows.
    void WaitOver();
    // The mailing ends for any other reason (a refused sender, a time-out):
    // the recipients of the open transaction do not get it.
    void Abandon();
    // The mailing is cut off by its user: with the final dot gone, the open
    // transaction's recipients may have the message; before it, they do not.
    void Cancel(bool finalDotSent);

    // How long to wait, for Step::Wait.
    std::chrono::milliseconds WaitTime() const { return waitTime; }
    Reason StopReason() const { return reason; }
    DeliveryCounts Counts() const;

    // Where each recipient ends, for the listings after a mailing.
    enum class Outcome { Delivered, RefusedForGood, RefusedForNow, Uncertain, Open };
    // Calls f(address, reply) for each recipient with outcome among the
    // places [from, from + places) of the RCPT order; reply is the server's
    // last for one refused for now, empty otherwise. Returns where the next
    // piece begins (the number of recipients once all are walked), so that a
    // long list can be walked a piece at a time.
    template <class F>
    std::size_t Walk(Outcome outcome, std::size_t from, std::size_t places, F f) const;
    std::size_t RecipientCount() const { return recipients.size(); }

private:
    // Where one recipient stands.
    enum class Status : std::uint8_t {
        Waiting,         // never answered, or refused for now and due again
        Sampled,         // never answered, and handed out before its turn
        AcceptedBefore,  // accepted in a transaction that was lost or set aside: waits again
        Accepted,        // in the open transaction
        Delivered,
        RefusedForGood,
        RefusedForNow,
        Uncertain,
    };

    Step NextRecipientOrClose(Connection& on);
    // Refuses Current(), for now or for good.
    RecipientResult Refuse(Connection& on, bool forNow, const SmtpReply& reply);
    // After a refusal: the sample is taken, or the mailing stops, when the
    // server seems to take nobody.
    Step NextRecipientOrCloseOrStop(Connection& on);
    // The refusal budget is reached: DATA for the accepted, or a new session
    // while they are set aside, whichever costs less.
    Step AtErrorBudget(Connection& on);
    Step CloseTransaction(Connection& on);
    // Every recipient but those refused for now has its outcome.
    Step EndOfRound(const Connection& ended);
    // The only way to a new connection: reads what the connection that ends
    // achieved. later: the server asked for a wait.
    Step ConnectAgain(const Connection& ended, bool later);
    Step Stop(Reason why);
    Step OnSessionLost(Connection& on);
    Step OnServerClosed(Connection& on, const SmtpReply& reply);
    void ReturnOpenTransaction();
    // The accepted of the open transaction end as status.
    void SettleOpenTransaction(Status status);
    // A limit met at the RCPT asked last: whose it is, and what it teaches.
    void LearnLimit(Connection& on);
    void TakeSample();
    bool FinalStatus(Status status) const {
        return status != Status::Waiting && status != Status::Sampled &&
               status != Status::AcceptedBefore && status != Status::Accepted;
    }
    bool Matches(Status status, Outcome outcome) const;

    std::vector<std::string_view> recipients;
    std::vector<Status> status;
    // Recipients without an outcome and not in the open transaction, in the
    // order they are asked: first those sent back (deferred by a limit, lost
    // with a transaction, sampled, due again after a wait, released from
    // gathered), then the list in order from nextInList on, skipping whoever
    // was handed out before its turn. No queue of the whole list: a list of
    // ten million is a cursor. Those gathered are released into it once they
    // fill a message, or once nobody else waits (NoneWaiting does that).
    std::deque<std::uint32_t> sentBack;
    std::uint32_t nextInList = 0;
    bool NoneWaiting();
    std::uint32_t TakeWaiting();
    void SendBack(std::uint32_t recipient) { sentBack.push_front(recipient); }
    // Refused for now, asked again once the others are done.
    std::vector<std::uint32_t> askLater;
    // The server's last reply to each recipient refused for now.
    std::unordered_map<std::uint32_t, std::string> forNowReplies;
    // Of the open transaction. A deque: a transaction of millions grows it in
    // small blocks, where a vector would copy millions at once each time it
    // doubles (32 MB at 8 million, tens of milliseconds on the event loop).
    std::deque<std::uint32_t> accepted;
    bool acceptedAgain = false;  // the open transaction holds one accepted before
    // Set aside at the error budget: sent back together once they fill a
    // message, or once nobody else waits.
    std::deque<std::uint32_t> gathered;
    std::size_t GatherTarget() const { return std::min(transactionLimit, gatherLimit); }
    void ReleaseGathered(std::size_t most);  // the first most, to be asked next
    std::uint32_t current = 0;
    bool asking = false;  // an RCPT TO for current awaits its reply
    std::size_t refusedInTransaction = 0;
    std::size_t refusedInARow = 0;
    bool anyoneAccepted = false;  // in the whole mailing
    // The sample is taken once: how many, how many are still to be
    // answered, and how many were refused without a word about the address.
    bool sampled = false;
    std::size_t sampleTaken = 0;
    std::size_t sampleLeft = 0;
    std::size_t sampleRefusedBlind = 0;

    // Learned from a limit in the first transaction of a connection: the
    // server takes no more recipients per transaction than it had accepted
    // then (and the RCPT that met it was the connection's attemptsAtLimit-th).
    std::size_t transactionLimit = std::numeric_limits<std::size_t>::max();
    std::size_t attemptsAtLimit = 0;
    bool transactionLimitLearned = false;
    // Learned from a limit in a later transaction, or from 421s: the RCPTs a
    // connection takes, refused ones included.
    std::size_t connectionCap = std::numeric_limits<std::size_t>::max();
    // The RCPT at which the connection before was ended by a 421, or 0.
    std::size_t closedAtBefore = 0;

    WaitSchedule schedule;
    std::chrono::milliseconds nextWait;
    std::chrono::milliseconds waitedWithoutProgress{0};
    std::chrono::milliseconds waitTime{0};
    bool retryRoundDue = false;  // the wait under way is for those refused for now
    Costs costs;
    Reason reason = Reason::None;
    DeliveryCounts counts;
};

template <class F>
std::size_t DeliveryPlan::Walk(Outcome outcome, std::size_t from, std::size_t places, F f) const {
    const std::size_t end = std::min(recipients.size(), from + std::min(places, recipients.size()));
    std::size_t place = from;
    for (; place < end; ++place) {
        if (!Matches(status[place], outcome))
            continue;
        std::string_view reply;
        if (outcome == Outcome::RefusedForNow) {
            const auto it = forNowReplies.find(static_cast<std::uint32_t>(place));
            if (it != forNowReplies.end())
                reply = it->second;
        }
        f(recipients[place], reply);
    }
    return place;
}
