#include "DeliveryPlan.h"

#include <algorithm>
#include <utility>

DeliveryPlan::Answer DeliveryPlan::Classify(int code) {
    if (code == 250 || code == 251)
        return Answer::Accepted;
    // RFC 5321 4.5.3.1.10: a 552 to RCPT TO is an old server's "too many
    // recipients", to be taken as 452.
    if (code == 452 || code == 552)
        return Answer::Deferred;
    return Answer::Refused;
}

DeliveryPlan::DeliveryPlan(std::vector<std::string_view> list, std::size_t duplicates)
    : recipients(std::move(list)), status(recipients.size(), Status::Waiting) {
    for (std::uint32_t i = 0; i < recipients.size(); ++i)
        waiting.push_back(i);
    counts.recipients = recipients.size();
    counts.duplicates = duplicates;
}

void DeliveryPlan::OnConnected() {
    progress = false;
}

DeliveryPlan::Step DeliveryPlan::BeginTransaction() {
    refusedInTransaction = 0;
    return NextRecipientOrClose();
}

DeliveryPlan::Step DeliveryPlan::NextRecipientOrClose() {
    if (waiting.empty() || accepted.size() >= recipientLimit ||
        refusedInTransaction >= maxRefusalsPerTransaction)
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
    return Step::Reconnect;
}

DeliveryPlan::Step DeliveryPlan::Stop(Reason why) {
    reason = why;
    return Step::Stop;
}

DeliveryPlan::Step DeliveryPlan::OnRecipientReply(int code) {
    if (!asking)
        return Stop(Reason::NoProgress);
    asking = false;
    switch (Classify(code)) {
        case Answer::Accepted:
            if (status[current] == Status::Waiting)
                progress = true;
            status[current] = Status::Accepted;
            accepted.push_back(current);
            ++counts.accepted;
            refusedInARow = 0;
            break;
        case Answer::Refused:
            status[current] = Status::Final;
            progress = true;
            ++counts.refused;
            ++refusedInTransaction;
            if (++refusedInARow >= maxRefusalsInARow)
                return Stop(Reason::RefusedInARow);
            break;
        case Answer::Deferred:
            waiting.push_front(current);
            if (accepted.empty())
                return Stop(Reason::Deferred);
            recipientLimit = std::min(recipientLimit, accepted.size());
            return Step::Data;
    }
    return NextRecipientOrClose();
}

std::size_t DeliveryPlan::SettleOpenTransaction() {
    for (std::uint32_t i : accepted)
        status[i] = Status::Final;
    const std::size_t settled = accepted.size();
    counts.accepted = 0;
    accepted.clear();
    progress = true;
    return settled;
}

DeliveryPlan::Step DeliveryPlan::OnDelivered() {
    counts.delivered += SettleOpenTransaction();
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
        status[*i] = Status::Answered;
        waiting.push_front(*i);
    }
    counts.accepted = 0;
    accepted.clear();
}

DeliveryPlan::Step DeliveryPlan::OnSessionLost() {
    ReturnOpenTransaction();
    if (waiting.empty())
        return Step::Done;
    return progress ? Step::Reconnect : Stop(Reason::NoProgress);
}

void DeliveryPlan::Abandon() {
    ReturnOpenTransaction();
}
