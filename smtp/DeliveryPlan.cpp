#include "DeliveryPlan.h"

#include <algorithm>
#include <utility>

namespace {

using Scope = DeliveryPlan::Scope;

// A limit of the server: the transaction's while it has someone, else the
// session's once the connection has delivered; on a fresh connection it is
// what fresh says.
Scope Limit(DeliveryPlan::Situation where, Scope fresh) {
    if (where.someoneAccepted)
        return Scope::Transaction;
    if (where.connectionDelivered)
        return Scope::Session;
    return fresh;
}

}  // namespace

DeliveryPlan::Scope DeliveryPlan::ScopeOf(int code, const std::optional<EnhancedCode>& enhanced,
                                          Situation where) {
    if (code == 250 || code == 251)
        return Scope::Accepted;
    const bool temporary = code / 100 == 4;
    // The address or its mailbox: unknown (5.1.1), full (5.2.2), over quota
    // (4.2.2), greylisted (4.2.0). Whatever the code, about nobody else.
    if (enhanced && enhanced->ConcernsAddress())
        return temporary ? Scope::RecipientForNow : Scope::RecipientForGood;
    // Too many recipients: X.5.3, or a 452 without an enhanced code (RFC 5321
    // 4.5.3.1.10). As the first answer on a fresh connection the server takes
    // nobody now.
    if ((enhanced && enhanced->subject == 5 && enhanced->detail == 3) || (code == 452 && !enhanced))
        return Limit(where, Scope::Later);
    // The mail system (4.3.1 out of storage), the network (4.4.x) or a policy
    // of the server's (4.7.1 too many recipients from this client, a rate
    // limit): the client is to come back later.
    if (temporary && enhanced &&
        (enhanced->subject == 3 || enhanced->subject == 4 || enhanced->subject == 7))
        return Scope::Later;
    // An old server's "too many recipients" (RFC 5321 4.5.3.1.10), but only
    // once it has taken someone: before that it can only mean this recipient.
    if (code == 552 && !enhanced)
        return where.someoneAccepted ? Scope::Transaction : Scope::RecipientForGood;
    // Any other 4xx may be a limit per transaction or per connection (a rate
    // limit that says only "450 Too many recipient attempts"): taken as one
    // wherever it can be, and as the recipient's only where it comes first on
    // a fresh connection.
    if (temporary)
        return Limit(where, Scope::RecipientForNow);
    // Any other refusal (550 Unrouteable address, 554 5.7.1 Relay access
    // denied) is that recipient's and final.
    return Scope::RecipientForGood;
}

DeliveryPlan::DeliveryPlan(std::vector<std::string_view> list, std::size_t duplicates,
                           WaitSchedule waits)
    : recipients(std::move(list)),
      status(recipients.size(), Status::Waiting),
      schedule(waits),
      nextWait(waits.first) {
    counts.recipients = recipients.size();
    counts.duplicates = duplicates;
}

DeliveryCounts DeliveryPlan::Counts() const {
    DeliveryCounts now = counts;
    now.accepted = accepted.size();
    return now;
}

bool DeliveryPlan::Matches(Status s, Outcome outcome) const {
    switch (outcome) {
        case Outcome::Delivered:
            return s == Status::Delivered;
        case Outcome::RefusedForGood:
            return s == Status::RefusedForGood;
        case Outcome::RefusedForNow:
            return s == Status::RefusedForNow;
        case Outcome::Uncertain:
            return s == Status::Uncertain;
        case Outcome::Open:
            return !FinalStatus(s);
    }
    return false;
}

bool DeliveryPlan::NoneWaiting() {
    if (!sentBack.empty())
        return false;
    while (nextInList < recipients.size() && status[nextInList] != Status::Waiting)
        ++nextInList;
    if (nextInList < recipients.size())
        return false;
    ReleaseGathered(gathered.size());
    return sentBack.empty();
}

void DeliveryPlan::ReleaseGathered(std::size_t most) {
    most = std::min(most, gathered.size());
    for (std::size_t i = most; i-- > 0;)
        SendBack(gathered[i]);
    gathered.erase(gathered.begin(), gathered.begin() + static_cast<std::ptrdiff_t>(most));
}

std::uint32_t DeliveryPlan::TakeWaiting() {
    if (!sentBack.empty()) {
        const std::uint32_t next = sentBack.front();
        sentBack.pop_front();
        return next;
    }
    return nextInList++;  // NoneWaiting has skipped to one that waits
}

DeliveryPlan::Step DeliveryPlan::BeginTransaction(Connection& on) {
    refusedInTransaction = 0;
    acceptedAgain = false;
    // A message's load of them, the rest wait for the next.
    if (gathered.size() >= GatherTarget())
        ReleaseGathered(GatherTarget());
    ++on.transactions;
    return NextRecipientOrClose(on);
}

DeliveryPlan::Step DeliveryPlan::NextRecipientOrClose(Connection& on) {
    if (on.later || NoneWaiting() || accepted.size() >= transactionLimit ||
        on.attempts >= connectionCap)
        return CloseTransaction(on);
    const std::size_t asked = accepted.size() + refusedInTransaction;
    const bool mostlyRefused =
        asked >= askedBeforeRatioCheck && refusedInTransaction > accepted.size();
    if (refusedInTransaction >= maxRefusalsPerTransaction || mostlyRefused)
        return AtErrorBudget(on);
    current = TakeWaiting();
    asking = true;
    ++on.attempts;
    return Step::Recipient;
}

DeliveryPlan::Step DeliveryPlan::AtErrorBudget(Connection& on) {
    if (accepted.empty())
        return CloseTransaction(on);
    // Sending the message now costs its whole time for these few. Setting
    // them aside costs a session now and a round trip each when they are
    // asked again, and their share of a message that takes a full load.
    // Those asked a second time are sent the message.
    const std::size_t target = GatherTarget();
    if (costs.messageBytes >= minimumReaskBytes && costs.roundTrip.count() > 0 && !acceptedAgain &&
        accepted.size() < target) {
        // Before any message has gone, 100 Mbit/s.
        const double bytesPerSecond = costs.bytesPerSecond > 0 ? costs.bytesPerSecond : 12.5e6;
        const double messageSeconds = costs.messageBytes / bytesPerSecond;
        const double askAgainSeconds =
            1e-6 * (costs.setup.count() + double(accepted.size()) * costs.roundTrip.count());
        const double wasted = messageSeconds * (1 - double(accepted.size()) / double(target));
        if (askAgainSeconds < wasted) {
            for (std::uint32_t i : accepted) {
                status[i] = Status::AcceptedBefore;
                gathered.push_back(i);
            }
            accepted.clear();
            return ConnectAgain(on, false);
        }
    }
    return CloseTransaction(on);
}

DeliveryPlan::Step DeliveryPlan::CloseTransaction(Connection& on) {
    if (!accepted.empty())
        return Step::Data;
    if (on.later)
        return ConnectAgain(on, true);
    if (NoneWaiting())
        return EndOfRound(on);
    // Refusals only, up to the limit: DATA would be refused as one more error,
    // and only a new session starts with a clean count.
    return ConnectAgain(on, false);
}

DeliveryPlan::Step DeliveryPlan::EndOfRound(const Connection& ended) {
    if (askLater.empty())
        return Step::Done;
    // Those refused for now are asked again after a wait, as long as the
    // schedule allows one; then their refusal stands.
    const Step next = ConnectAgain(ended, true);
    if (next == Step::Wait) {
        retryRoundDue = true;
        return next;
    }
    // No wait left: the mailing has done all it could; their refusal stands.
    askLater.clear();
    reason = Reason::None;
    return Step::Done;
}

DeliveryPlan::Step DeliveryPlan::ConnectAgain(const Connection& ended, bool later) {
    const bool further = ended.progress;
    closedAtBefore = ended.closedAt;
    if (further) {
        // Progress starts the waits afresh.
        nextWait = schedule.first;
        waitedWithoutProgress = std::chrono::milliseconds(0);
    }
    if (!later) {
        if (further)
            return Step::Reconnect;
        // Once the server has taken mail, a session that gets nowhere is
        // trouble of the server's (a relay restarting): waited out as a
        // "later", within the same bound. Before, it ends the mailing.
        if (counts.delivered == 0)
            return Stop(Reason::NoProgress);
    }
    const std::chrono::milliseconds left = schedule.total - waitedWithoutProgress;
    if (left.count() <= 0 || schedule.first.count() <= 0)
        return Stop(Reason::Later);
    waitTime = std::min(nextWait, left);
    waitedWithoutProgress += waitTime;
    nextWait = std::min(nextWait * 2, std::max(schedule.longest, schedule.first));
    return Step::Wait;
}

void DeliveryPlan::WaitOver() {
    if (!retryRoundDue)
        return;
    retryRoundDue = false;
    for (std::uint32_t i : askLater) {
        status[i] = Status::Waiting;
        sentBack.push_back(i);
    }
    counts.refusedTemporarily -= askLater.size();
    askLater.clear();
}

DeliveryPlan::Step DeliveryPlan::Stop(Reason why) {
    reason = why;
    return Step::Stop;
}

void DeliveryPlan::TakeSample() {
    // Spread over the rest of the list, not the next in line: a block of
    // stale addresses is one part of it.
    sampled = true;
    if (NoneWaiting() && sentBack.empty())
        return;
    const std::size_t from = nextInList;
    const std::size_t n = recipients.size() - from;
    const std::size_t k = std::min(sampleSize, n);
    for (std::size_t j = k; j-- > 0;) {
        const std::uint32_t place = static_cast<std::uint32_t>(from + (2 * j + 1) * n / (2 * k));
        status[place] = Status::Sampled;
        SendBack(place);
    }
    sampleLeft = sampleTaken = k;
}

DeliveryPlan::Answer DeliveryPlan::OnRecipientReply(Connection& on, const SmtpReply& reply) {
    if (!asking)
        return {std::nullopt, Stop(Reason::NoProgress)};
    asking = false;
    const Scope scope = ScopeOf(reply.code, reply.enhanced, {!accepted.empty(), on.delivered});
    // A server that caps a connection answers every RCPT after the cap with
    // its limit: any other answer shows that the limits before were not that.
    if (scope != Scope::Transaction && scope != Scope::Session && scope != Scope::Later)
        on.firstLimitAt = 0;
    switch (scope) {
        case Scope::Accepted:
            if (status[current] == Status::Waiting || status[current] == Status::Sampled)
                on.progress = true;
            if (status[current] == Status::AcceptedBefore)
                acceptedAgain = true;
            status[current] = Status::Accepted;
            accepted.push_back(current);
            anyoneAccepted = true;
            sampleLeft = 0;
            return {RecipientResult::Accepted, NextRecipientOrClose(on)};
        case Scope::RecipientForNow:
        case Scope::RecipientForGood:
            return {Refuse(on, scope == Scope::RecipientForNow, reply),
                    NextRecipientOrCloseOrStop(on)};
        case Scope::Transaction:
            SendBack(current);
            LearnLimit(on);
            return {std::nullopt, CloseTransaction(on)};
        case Scope::Session:
            SendBack(current);
            LearnLimit(on);
            return {std::nullopt, ConnectAgain(on, false)};
        case Scope::Later:
            SendBack(current);
            // The accepted get the message first; then the wait.
            on.later = true;
            return {std::nullopt, CloseTransaction(on)};
    }
    return {std::nullopt, Stop(Reason::NoProgress)};
}

RecipientResult DeliveryPlan::Refuse(Connection& on, bool forNow, const SmtpReply& reply) {
    // Asked again after a refusal for now, a recipient refused once more is
    // no step further.
    const bool again = forNowReplies.count(current) > 0;
    if ((status[current] == Status::Waiting || status[current] == Status::Sampled) && !again)
        on.progress = true;
    ++refusedInTransaction;
    RecipientResult result = RecipientResult::RefusedForGood;
    if (forNow) {
        status[current] = Status::RefusedForNow;
        forNowReplies[current] = std::string(reply.LastLine());
        askLater.push_back(current);
        ++counts.refusedTemporarily;
        result = RecipientResult::RefusedTemporarily;
    } else {
        status[current] = Status::RefusedForGood;
        if (again)
            forNowReplies.erase(current);
        ++counts.refused;
    }
    // Refusals that do not say they are about the address, while nobody has
    // been taken, make the plan doubt the server.
    const bool blind = !(reply.enhanced && reply.enhanced->ConcernsAddress());
    const bool inSample = sampleLeft > 0;
    if (inSample)
        --sampleLeft;
    if (!anyoneAccepted && blind) {
        ++refusedInARow;
        if (inSample)
            ++sampleRefusedBlind;
    }
    return result;
}

DeliveryPlan::Step DeliveryPlan::NextRecipientOrCloseOrStop(Connection& on) {
    if (!anyoneAccepted) {
        if (!sampled && refusedInARow >= maxRefusalsInARow)
            TakeSample();
        else if (sampled && sampleTaken > 0 && sampleLeft == 0 && sampleRefusedBlind == sampleTaken)
            return Stop(Reason::RefusedInARow);
    }
    return NextRecipientOrClose(on);
}

void DeliveryPlan::LearnLimit(Connection& on) {
    // Counted from the first of the RCPTs in a row that met a limit on this
    // connection: a server that caps a connection refuses every RCPT after.
    if (on.firstLimitAt == 0)
        on.firstLimitAt = on.attempts;
    if (on.transactions <= 1) {
        // The first transaction of a connection cannot tell a limit per
        // message from one per connection; what a fresh connection's first
        // transaction took is what a transaction may take, and a later one
        // that took more raises it.
        if (!transactionLimitLearned || accepted.size() > transactionLimit) {
            transactionLimit = accepted.size();
            attemptsAtLimit = on.attempts;
            transactionLimitLearned = true;
        }
        return;
    }
    // Met in a later transaction: the connection's. When it explains the
    // limit of the first transaction, that one was the connection's too.
    connectionCap = std::min(connectionCap, on.firstLimitAt - 1);
    if (transactionLimitLearned && attemptsAtLimit - 1 == connectionCap) {
        transactionLimit = std::numeric_limits<std::size_t>::max();
        transactionLimitLearned = false;
    }
}

void DeliveryPlan::SettleOpenTransaction(Status settled) {
    for (std::uint32_t i : accepted)
        status[i] = settled;
    accepted.clear();
}

DeliveryPlan::Step DeliveryPlan::OnDelivered(Connection& on) {
    counts.delivered += accepted.size();
    SettleOpenTransaction(Status::Delivered);
    on.progress = true;
    on.delivered = true;
    if (on.later)
        return ConnectAgain(on, true);
    if (NoneWaiting())
        return EndOfRound(on);
    // The connection has taken all the RCPTs it takes.
    if (on.attempts >= connectionCap)
        return ConnectAgain(on, false);
    return Step::Mail;
}

DeliveryPlan::Step DeliveryPlan::OnSessionEnd(Connection& on, End how, const SmtpReply& reply) {
    switch (how) {
        case End::Lost:
            return OnSessionLost(on);
        case End::Closed:
            return OnServerClosed(on, reply);
        case End::NotMade:
            ReturnOpenTransaction();
            // Once the server has taken mail it was there: it may be restarting.
            if (counts.delivered > 0)
                return ConnectAgain(on, true);
            return Stop(Reason::NotConnected);
        case End::Later:
            ReturnOpenTransaction();
            return ConnectAgain(on, true);
        case End::MessageRefused:
            ReturnOpenTransaction();
            if (reply.code / 100 == 4)
                return ConnectAgain(on, true);
            return Stop(Reason::None);
        case End::Uncertain:
            counts.uncertain += accepted.size();
            SettleOpenTransaction(Status::Uncertain);
            on.progress = true;
            return OnSessionLost(on);
    }
    return Stop(Reason::None);
}

void DeliveryPlan::ReturnOpenTransaction() {
    if (asking) {
        SendBack(current);
        asking = false;
    }
    for (auto i = accepted.rbegin(); i != accepted.rend(); ++i) {
        status[*i] = Status::AcceptedBefore;
        SendBack(*i);
    }
    accepted.clear();
}

DeliveryPlan::Step DeliveryPlan::OnSessionLost(Connection& on) {
    ReturnOpenTransaction();
    if (NoneWaiting() && !on.later)
        return EndOfRound(on);
    return ConnectAgain(on, on.later);
}

DeliveryPlan::Step DeliveryPlan::OnServerClosed(Connection& on, const SmtpReply& reply) {
    if (asking) {
        const bool saysLimit =
            reply.enhanced && reply.enhanced->subject == 5 && reply.enhanced->detail == 3;
        if (saysLimit && (!accepted.empty() || on.delivered)) {
            LearnLimit(on);
        } else if (on.attempts > 1 && closedAtBefore == on.attempts &&
                   connectionCap >= closedAtBefore) {
            // The same RCPT on two connections in a row: that is where this
            // server ends a session. Knowing it, the next connection gets
            // further. At the first RCPT it is no limit: it is the server
            // closing, and a cap of none would leave nobody to ask.
            connectionCap = on.attempts - 1;
            on.progress = true;
        }
        on.closedAt = on.attempts;
    }
    // The server closes its service: when this connection got no further, it
    // is a "later" as at the greeting, waited out rather than the end.
    if (!on.progress) {
        ReturnOpenTransaction();
        return ConnectAgain(on, true);
    }
    return OnSessionLost(on);
}

void DeliveryPlan::Abandon() {
    ReturnOpenTransaction();
}

void DeliveryPlan::Cancel(bool finalDotSent) {
    if (finalDotSent && !accepted.empty()) {
        counts.uncertain += accepted.size();
        SettleOpenTransaction(Status::Uncertain);
    }
    ReturnOpenTransaction();
}
