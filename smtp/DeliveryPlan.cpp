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
    // nobody at all.
    if ((enhanced && enhanced->subject == 5 && enhanced->detail == 3) || (code == 452 && !enhanced))
        return Limit(where, Scope::Mailing);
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

DeliveryPlan::DeliveryPlan(std::vector<std::string_view> list, std::size_t duplicates)
    : recipients(std::move(list)), status(recipients.size(), Status::Waiting) {
    for (std::uint32_t i = 0; i < recipients.size(); ++i)
        waiting.push_back(i);
    counts.recipients = recipients.size();
    counts.duplicates = duplicates;
}

DeliveryPlan::Step DeliveryPlan::BeginTransaction() {
    refusedInTransaction = 0;
    return NextRecipientOrClose();
}

DeliveryPlan::Step DeliveryPlan::NextRecipientOrClose() {
    const std::size_t asked = accepted.size() + refusedInTransaction;
    const bool mostlyRefused =
        asked >= askedBeforeRatioCheck && refusedInTransaction > accepted.size();
    if (waiting.empty() || accepted.size() >= recipientLimit ||
        refusedInTransaction >= maxRefusalsPerTransaction || mostlyRefused)
        return CloseTransaction();
    current = waiting.front();
    waiting.pop_front();
    asking = true;
    return Step::Recipient;
}

DeliveryPlan::Step DeliveryPlan::CloseTransaction() {
    if (!accepted.empty())
        return Step::Data;
    if (waiting.empty())
        return Step::Done;
    // Refusals only, up to the limit: DATA would be refused as one more error,
    // and only a new session starts with a clean count.
    return ConnectAgain();
}

DeliveryPlan::Step DeliveryPlan::ConnectAgain() {
    const bool further = connection.progress;
    connection = Connection();
    return further ? Step::Reconnect : Stop(Reason::NoProgress);
}

DeliveryPlan::Step DeliveryPlan::Stop(Reason why) {
    reason = why;
    return Step::Stop;
}

DeliveryPlan::Answer DeliveryPlan::OnRecipientReply(const SmtpReply& reply) {
    if (!asking)
        return {std::nullopt, Stop(Reason::NoProgress)};
    asking = false;
    const Scope scope =
        ScopeOf(reply.code, reply.enhanced, {!accepted.empty(), connection.delivered});
    switch (scope) {
        case Scope::Accepted:
            if (status[current] == Status::Waiting)
                connection.progress = true;
            status[current] = Status::Accepted;
            accepted.push_back(current);
            ++counts.accepted;
            anyoneAccepted = true;
            return {RecipientResult::Accepted, NextRecipientOrClose()};
        case Scope::RecipientForNow:
        case Scope::RecipientForGood: {
            const bool forNow = scope == Scope::RecipientForNow;
            status[current] = Status::Final;
            connection.progress = true;
            ++(forNow ? counts.refusedTemporarily : counts.refused);
            ++refusedInTransaction;
            const RecipientResult result =
                forNow ? RecipientResult::RefusedTemporarily : RecipientResult::RefusedForGood;
            const bool aboutAddress = reply.enhanced && reply.enhanced->ConcernsAddress();
            if (!anyoneAccepted && !aboutAddress && ++refusedInARow >= maxRefusalsInARow)
                return {result, Stop(Reason::RefusedInARow)};
            return {result, NextRecipientOrClose()};
        }
        case Scope::Transaction:
            waiting.push_front(current);
            recipientLimit = std::min(recipientLimit, accepted.size());
            return {std::nullopt, CloseTransaction()};
        case Scope::Session:
            waiting.push_front(current);
            return {std::nullopt, ConnectAgain()};
        case Scope::Mailing:
            waiting.push_front(current);
            return {std::nullopt, Stop(Reason::Deferred)};
    }
    return {std::nullopt, Stop(Reason::NoProgress)};
}

std::vector<std::string_view> DeliveryPlan::AcceptedRecipients() const {
    std::vector<std::string_view> list;
    list.reserve(accepted.size());
    for (std::uint32_t i : accepted)
        list.push_back(recipients[i]);
    return list;
}

std::size_t DeliveryPlan::SettleOpenTransaction() {
    for (std::uint32_t i : accepted)
        status[i] = Status::Final;
    const std::size_t settled = accepted.size();
    counts.accepted = 0;
    accepted.clear();
    connection.progress = true;
    return settled;
}

DeliveryPlan::Step DeliveryPlan::OnDelivered() {
    counts.delivered += SettleOpenTransaction();
    connection.delivered = true;
    return waiting.empty() ? Step::Done : Step::Mail;
}

void DeliveryPlan::OnUncertain() {
    counts.uncertain += SettleOpenTransaction();
}

void DeliveryPlan::ReturnOpenTransaction() {
    if (asking) {
        waiting.push_front(current);
        asking = false;
    }
    for (auto i = accepted.rbegin(); i != accepted.rend(); ++i) {
        status[*i] = Status::AcceptedBefore;
        waiting.push_front(*i);
    }
    counts.accepted = 0;
    accepted.clear();
}

DeliveryPlan::Step DeliveryPlan::OnSessionLost() {
    ReturnOpenTransaction();
    if (waiting.empty())
        return Step::Done;
    return ConnectAgain();
}

DeliveryPlan::Step DeliveryPlan::OnServerClosed() {
    if (asking && !accepted.empty())
        recipientLimit = std::min(recipientLimit, accepted.size());
    return OnSessionLost();
}

DeliveryPlan::Step DeliveryPlan::OnConnectFailed() {
    ReturnOpenTransaction();
    return Stop(Reason::NotConnected);
}

void DeliveryPlan::Abandon() {
    ReturnOpenTransaction();
}
