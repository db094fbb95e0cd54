// The delivery plan as a table: replies and connection events in, the steps
// and the recipients asked out, and where every recipient stands at the end.
#include "DeliveryPlan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Step = DeliveryPlan::Step;
using Scope = DeliveryPlan::Scope;

char StepLetter(Step step) {
    switch (step) {
        case Step::Recipient:
            return 'R';
        case Step::Data:
            return 'D';
        case Step::Mail:
            return 'M';
        case Step::Reconnect:
            return 'X';
        case Step::Done:
            return 'F';
        case Step::Stop:
            return 'S';
    }
    return '?';
}

// A reply as the server sends it: "552/5.2.2" is "552 5.2.2 text".
SmtpReply ReplyOf(std::string event) {
    std::replace(event.begin(), event.end(), '/', ' ');
    ReplyCollector collector;
    collector.Add(event + " text");
    return collector.Reply();
}

TEST(DeliveryPlan, ReadsWhatEachReplyToRcptConcerns) {
    const DeliveryPlan::Situation fresh{false, false};  // nobody accepted, nothing delivered
    const DeliveryPlan::Situation taken{true, false};   // someone accepted in the transaction
    const DeliveryPlan::Situation later{false, true};   // a later transaction, nobody in it yet
    const struct Case {
        const char* reply;
        DeliveryPlan::Situation where;
        Scope scope;
    } cases[] = {
        {"250/2.1.5", fresh, Scope::Accepted},
        {"251", taken, Scope::Accepted},
        // About the address or its mailbox: that recipient alone, never a limit.
        {"550/5.1.1", fresh, Scope::RecipientForGood},
        {"552/5.2.2", taken, Scope::RecipientForGood},
        {"452/4.2.2", taken, Scope::RecipientForNow},
        {"452/4.2.2", later, Scope::RecipientForNow},
        {"450/4.2.0", fresh, Scope::RecipientForNow},
        {"451/4.1.8", taken, Scope::RecipientForNow},
        // Too many recipients: the transaction's, the session's, or nobody.
        {"452/4.5.3", taken, Scope::Transaction},
        {"552/5.5.3", taken, Scope::Transaction},
        {"452/4.5.3", later, Scope::Session},
        {"452/4.5.3", fresh, Scope::Mailing},
        {"452", taken, Scope::Transaction},
        {"452", later, Scope::Session},
        {"452", fresh, Scope::Mailing},
        // The old "too many" only once someone is in.
        {"552", taken, Scope::Transaction},
        {"552", later, Scope::RecipientForGood},
        {"552", fresh, Scope::RecipientForGood},
        // Any other 4xx is a limit wherever it can be one.
        {"450", taken, Scope::Transaction},
        {"450", later, Scope::Session},
        {"450", fresh, Scope::RecipientForNow},
        {"451/4.3.0", taken, Scope::Transaction},
        {"450/4.7.1", fresh, Scope::RecipientForNow},
        // Any other 5xx is that recipient's, for good.
        {"550", taken, Scope::RecipientForGood},
        {"554/5.7.1", fresh, Scope::RecipientForGood},
        {"553/5.1.3", later, Scope::RecipientForGood},
        {"no number", taken, Scope::RecipientForGood},
        // A class that does not agree with the code is no enhanced code.
        {"450/5.2.2", taken, Scope::Transaction},
    };
    for (const Case& c : cases) {
        const SmtpReply reply = ReplyOf(c.reply);
        EXPECT_EQ(DeliveryPlan::ScopeOf(reply.code, reply.enhanced, c.where), c.scope)
            << c.reply << " accepted " << c.where.someoneAccepted << " delivered "
            << c.where.connectionDelivered;
    }
}

struct Played {
    std::string steps;  // one letter per event that yields a step
    std::string asked;  // the recipient of each RCPT TO, by number
    DeliveryCounts counts;
    DeliveryPlan::Reason reason;
};

// events: "mail" (MAIL FROM taken on a connection), a reply to
// the last RCPT TO ("250", "552/5.2.2"), "dot" (message confirmed), "unsure"
// (no answer after the dot), "lost" (a broken connection), "421" (the server
// ends the session), "refused" (a new connection cannot be made), "abandon".
Played Play(int recipients, const std::string& events) {
    std::vector<std::string> names;
    for (int i = 0; i < recipients; ++i)
        names.push_back(std::to_string(i));
    DeliveryPlan plan(std::vector<std::string_view>(names.begin(), names.end()), 0);
    Played run;
    auto note = [&](Step step) {
        run.steps += StepLetter(step);
        if (step == Step::Recipient)
            run.asked += (run.asked.empty() ? "" : " ") + std::string(plan.Current());
    };
    std::istringstream in(events);
    for (std::string event; in >> event;) {
        if (event == "mail")
            note(plan.BeginTransaction());
        else if (event == "dot")
            note(plan.OnDelivered());
        else if (event == "unsure")
            plan.OnUncertain();
        else if (event == "lost")
            note(plan.OnSessionLost());
        else if (event == "421")
            note(plan.OnServerClosed());
        else if (event == "refused")
            note(plan.OnConnectFailed());
        else if (event == "abandon")
            plan.Abandon();
        else
            note(plan.OnRecipientReply(ReplyOf(event)).next);
    }
    run.counts = plan.Counts();
    run.reason = plan.StopReason();
    return run;
}

// text, times times, joined by blanks: events. Steps: Times(...).
std::string Repeat(const std::string& event, int times) {
    std::string text;
    for (int i = 0; i < times; ++i)
        text += " " + event;
    return text;
}
std::string Times(const std::string& steps, int times) {
    std::string text;
    for (int i = 0; i < times; ++i)
        text += steps;
    return text;
}
std::string Numbers(int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i)
        text += (i > from ? " " : "") + std::to_string(i);
    return text;
}

struct Case {
    const char* name;
    int recipients;
    std::string events;
    std::string steps;
    std::string asked;
    std::size_t delivered, refused, temporarily, uncertain, unsent;
    DeliveryPlan::Reason reason = DeliveryPlan::Reason::None;
};

TEST(DeliveryPlan, DecidesEachStepFromTheReplies) {
    using R = DeliveryPlan::Reason;
    const Case cases[] = {
        {"everyone accepted: one transaction", 2, "mail 250 251 dot", "RRDF", "0 1", 2, 0, 0, 0, 0},
        {"refusals are final, the rest get the message", 3, "mail 550 250 450/4.2.0 dot", "RRRDF",
         "0 1 2", 1, 1, 1, 0, 0},
        // One full mailbox, wherever it comes, costs nobody else the message.
        {"a full mailbox in the middle of a transaction", 6,
         "mail 250 250 552/5.2.2 250 250 250 dot", "RRRRRRDF", "0 1 2 3 4 5", 5, 1, 0, 0, 0},
        {"a full mailbox first in a transaction", 3, "mail 250 452 dot mail 552/5.2.2 250 dot",
         "RRDMRRDF", "0 1 1 2", 2, 1, 0, 0, 0},
        {"over quota and greylisted: refused for now, first or not", 4,
         "mail 452/4.2.2 250 450/4.2.0 250 dot", "RRRRDF", "0 1 2 3", 2, 0, 2, 0, 0},
        {"a bare 552 first in a transaction is the recipient's", 2, "mail 552 250 dot", "RRDF",
         "0 1", 1, 1, 0, 0, 0},
        // The deferred recipient opens the next transaction, which takes no
        // more than the server accepted before it said "too many".
        {"452 ends the recipients of the transaction", 3,
         "mail 250 452 dot mail 250 dot mail 250 dot", "RRDMRDMRDF", "0 1 1 2", 3, 0, 0, 0, 0},
        {"a bare 552 after an acceptance is taken as 452", 3,
         "mail 250 552 dot mail 250 dot mail 250 dot", "RRDMRDMRDF", "0 1 1 2", 3, 0, 0, 0, 0},
        {"a server that takes one recipient per transaction asks each at most twice", 4,
         "mail 250 452 dot mail 250 dot mail 250 dot mail 250 dot", "RRDMRDMRDMRDF", "0 1 1 2 3", 4,
         0, 0, 0, 0},
        // A limit per session: a new connection goes on where it stopped; on a
        // fresh connection the same means that the server takes nobody.
        {"452 first in a later transaction: a new connection", 3,
         "mail 250 452 dot mail 452/4.5.3 mail 250 dot mail 250 dot", "RRDMRXRDMRDF", "0 1 1 1 2",
         3, 0, 0, 0, 0},
        {"452 first on a fresh connection stops", 3, "mail 250 452 dot mail 452 mail 452",
         "RRDMRXRS", "0 1 1 1", 1, 0, 0, 0, 2, R::Deferred},
        {"452 after refusals only stops too", 3, "mail 550 452", "RRS", "0 1", 0, 1, 0, 0, 2,
         R::Deferred},
        // A bare 4xx after an acceptance is read as a limit; only first on a
        // fresh connection is it the recipient's.
        {"a bare 450: the transaction's, the session's, then the recipient's", 3,
         "mail 250 450 dot mail 450 mail 450 250 dot", "RRDMRXRRDF", "0 1 1 1 2", 2, 0, 1, 0, 0},
        {"the refusal limit closes a transaction that has someone", 12,
         "mail 250" + Repeat("550", 9) + " dot mail 250 250 dot", "RRRRRRRRRRDMRRDF",
         Numbers(0, 12), 3, 9, 0, 0, 0},
        {"the refusal limit with nobody accepted opens a fresh session", 11,
         "mail" + Repeat("550", 9) + " mail 250 250 dot", "RRRRRRRRRXRRDF", Numbers(0, 11), 2, 9, 0,
         0, 0},
        // Exim refuses every further recipient once more than 10 were asked
        // and fewer than half accepted: the transaction closes before.
        {"more refused than accepted: closed before the 11th RCPT", 12,
         "mail" + Repeat("550/5.1.1", 8) + " 250 250 dot mail 250 250 dot",
         Times("R", 10) + "DMRRDF", Numbers(0, 12), 4, 8, 0, 0, 0},
        // Refusals about addresses never stop a mailing: a dead block of an
        // old domain at the start of a sorted list, 9 a session.
        {"150 unknown in a row, then a valid address", 151,
         [] {
             std::string events = "mail";
             for (int i = 0; i < 150; ++i)
                 events += std::string(" 550/5.1.1") + (i % 9 == 8 ? " mail" : "");
             return events + " 250 dot";
         }(),
         Times(Times("R", 9) + "X", 16) + Times("R", 7) + "DF", Numbers(0, 151), 1, 150, 0, 0, 0},
        // Once the server has taken someone, every address is asked.
        {"150 refusals without an enhanced code after some were accepted", 152,
         "mail 250 250" + Repeat("550", 8) + " dot mail" + Times(Repeat("550", 9) + " mail", 15) +
             Repeat("550", 7),
         Times("R", 10) + "DM" + Times(Times("R", 9) + "X", 15) + Times("R", 7) + "F",
         Numbers(0, 152), 2, 150, 0, 0, 0},
        {"a lost session goes on over a new connection with the unanswered", 3,
         "mail 250 550 lost mail 250 250 dot", "RRRXRRDF", "0 1 2 0 2", 2, 1, 0, 0, 0},
        {"a connection that gets no further stops the mailing", 2, "mail 250 lost mail 250 lost",
         "RRXRRS", "0 1 0 1", 0, 0, 0, 0, 2, R::NoProgress},
        {"a first connection lost before any answer stops", 2, "lost", "S", "", 0, 0, 0, 0, 2,
         R::NoProgress},
        {"a delivered transaction is progress", 3,
         "mail 250 452 dot mail lost mail 250 dot mail 250 dot", "RRDMRXRDMRDF", "0 1 1 1 2", 3, 0,
         0, 0, 0},
        // The server ends every session at its fifth RCPT: the accepted before
        // the 421 are what a transaction may take.
        {"421 at every fifth RCPT", 6,
         "mail 250 250 250 250 421 mail 250 250 250 250 dot mail 421 mail 250 250 "
         "dot",
         "RRRRRXRRRRDMRXRRDF", "0 1 2 3 4 0 1 2 3 4 4 5", 6, 0, 0, 0, 0},
        // A relay that went away: its connection cannot be made, and the
        // progress of the one before does not count for it.
        {"a refused reconnection after progress", 2, "mail 250 lost refused", "RRXS", "0 1", 0, 0,
         0, 0, 2, R::NotConnected},
        {"a refused first connection", 2, "refused", "S", "", 0, 0, 0, 0, 2, R::NotConnected},
        // The dot went out without an answer: never again for them, the
        // others go on.
        {"an uncertain transaction is not repeated", 3,
         "mail 250 452 unsure lost mail 250 dot mail 250 dot", "RRDXRDMRDF", "0 1 1 2", 2, 0, 0, 1,
         0},
        {"uncertain at the end: done", 1, "mail 250 unsure lost", "RDF", "0", 0, 0, 0, 1, 0},
        {"abandoned: the accepted do not have it", 3, "mail 250 250 abandon", "RRR", "0 1 2", 0, 0,
         0, 0, 3},
        {"abandoned after a delivery", 3, "mail 250 452 dot mail 250 abandon", "RRDMRD", "0 1 1", 1,
         0, 0, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Played run = Play(c.recipients, c.events);
        EXPECT_EQ(run.steps, c.steps);
        EXPECT_EQ(run.asked, c.asked);
        EXPECT_EQ(run.counts.delivered, c.delivered);
        EXPECT_EQ(run.counts.refused, c.refused);
        EXPECT_EQ(run.counts.refusedTemporarily, c.temporarily);
        EXPECT_EQ(run.counts.uncertain, c.uncertain);
        EXPECT_EQ(run.counts.Unsent(), c.unsent);
        EXPECT_EQ(run.counts.accepted, 0u);
        EXPECT_EQ(run.reason, c.reason);
    }
}

TEST(DeliveryPlan, SaysWhatEachReplyDecidedAndWhomATransactionDelivered) {
    std::vector<std::string_view> names = {"a", "b", "c", "d"};
    DeliveryPlan plan(names, 0);
    ASSERT_EQ(plan.BeginTransaction(), Step::Recipient);
    const struct {
        const char* reply;
        std::optional<RecipientResult> result;
    } replies[] = {
        {"250", RecipientResult::Accepted},
        {"450/4.2.0", RecipientResult::RefusedTemporarily},
        {"550/5.1.1", RecipientResult::RefusedForGood},
        {"452/4.5.3", std::nullopt},  // d opens the next transaction
    };
    for (const auto& r : replies)
        EXPECT_EQ(plan.OnRecipientReply(ReplyOf(r.reply)).result, r.result) << r.reply;
    EXPECT_EQ(plan.AcceptedRecipients(), std::vector<std::string_view>{"a"});
    EXPECT_EQ(plan.OnDelivered(), Step::Mail);
    EXPECT_TRUE(plan.AcceptedRecipients().empty());
}

TEST(DeliveryPlan, CountsClimbWithAcceptancesAndFallBackWhenTheTransactionIsLost) {
    std::vector<std::string_view> names = {"a", "b", "c"};
    DeliveryPlan plan(names, 2);
    EXPECT_EQ(plan.Counts().recipients, 3u);
    EXPECT_EQ(plan.Counts().duplicates, 2u);
    plan.BeginTransaction();
    plan.OnRecipientReply(ReplyOf("250"));
    plan.OnRecipientReply(ReplyOf("250"));
    EXPECT_EQ(plan.Counts().accepted, 2u);
    EXPECT_EQ(plan.OnSessionLost(), Step::Reconnect);
    EXPECT_EQ(plan.Counts().accepted, 0u);
    EXPECT_EQ(plan.Counts().Unsent(), 3u);
}

// A server that refuses everyone is not asked for the whole list: nine
// refusals a connection, and the mailing stops at the hundredth in a row,
// whatever the refusal says, as long as it is not about the address.
TEST(DeliveryPlan, StopsAfterAHundredRefusalsInARow) {
    for (const char* refusal : {"550", "554/5.7.1", "450"}) {
        SCOPED_TRACE(refusal);
        std::vector<std::string> names(1000, "x");
        DeliveryPlan plan(std::vector<std::string_view>(names.begin(), names.end()), 0);
        int connections = 0;
        Step step = Step::Reconnect;
        std::size_t asked = 0;
        while (step == Step::Reconnect) {
            ++connections;
            for (step = plan.BeginTransaction(); step == Step::Recipient;
                 step = plan.OnRecipientReply(ReplyOf(refusal)).next)
                ++asked;
        }
        EXPECT_EQ(step, Step::Stop);
        EXPECT_EQ(plan.StopReason(), DeliveryPlan::Reason::RefusedInARow);
        EXPECT_EQ(asked, DeliveryPlan::maxRefusalsInARow);
        EXPECT_EQ(connections, 12);
        EXPECT_EQ(plan.Counts().Unsent(), 900u);
    }
}

}  // namespace
