// The delivery plan as a table: replies and connection events in, the steps
// and the recipients asked out, and where every recipient stands at the end.
#include "DeliveryPlan.h"

#include <gtest/gtest.h>

#include <chrono>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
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
        case Step::Wait:
            return 'W';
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
        {"452/4.5.3", fresh, Scope::Later},
        {"452", taken, Scope::Transaction},
        {"452", later, Scope::Session},
        {"452", fresh, Scope::Later},
        // The old "too many" only once someone is in.
        {"552", taken, Scope::Transaction},
        {"552", later, Scope::RecipientForGood},
        {"552", fresh, Scope::RecipientForGood},
        // Any other 4xx is a limit wherever it can be one.
        {"450", taken, Scope::Transaction},
        {"450", later, Scope::Session},
        {"450", fresh, Scope::RecipientForNow},
        // The mail system, the network or a policy of the server's: later,
        // wherever it comes.
        {"451/4.3.0", taken, Scope::Later},
        {"452/4.3.1", later, Scope::Later},
        {"421/4.4.2", fresh, Scope::Later},
        {"450/4.7.1", fresh, Scope::Later},
        {"450/4.7.1", taken, Scope::Later},
        // ... but not for good.
        {"550/5.7.1", taken, Scope::RecipientForGood},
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
    std::string waits;  // the seconds of each Step::Wait
    DeliveryCounts counts;
    DeliveryPlan::Reason reason;
};

// Waits of a second, two, four... up to eight, at most 15 s without progress:
// the minutes of the real schedule as seconds.
const WaitSchedule kSeconds{std::chrono::seconds(1), std::chrono::seconds(8),
                            std::chrono::seconds(15)};

// events: "mail" (MAIL FROM taken on a connection), a reply to the last
// RCPT TO ("250", "552/5.2.2"), "dot" (message confirmed), "unsure" (no
// answer after the dot), "dot451" or "dot554" (the message refused), "lost"
// (a broken connection), "421" or "421/4.5.3" (the server ends the session),
// "refused" (a new connection cannot be made), "busy" (a 4xx to the greeting,
// HELO or MAIL FROM), "waited" (the wait is over), "abandon", "big" (from now
// on the message is large against the round trips measured: asking again
// costs less than sending it).
Played Play(int recipients, const std::string& events, WaitSchedule waits = kSeconds) {
    std::vector<std::string> names;
    for (int i = 0; i < recipients; ++i)
        names.push_back(std::to_string(i));
    DeliveryPlan plan(std::vector<std::string_view>(names.begin(), names.end()), 0, waits);
    // What the plan knows of the connection under way: a fresh one for each
    // connection, as each SmtpConnection brings its own.
    DeliveryPlan::Connection connection;
    Played run;
    auto note = [&](Step step) {
        if (step == Step::Reconnect || step == Step::Wait)
            connection = DeliveryPlan::Connection();
        run.steps += StepLetter(step);
        if (step == Step::Recipient)
            run.asked += (run.asked.empty() ? "" : " ") + std::string(plan.Current());
        if (step == Step::Wait)
            run.waits +=
                (run.waits.empty() ? "" : " ") + std::to_string(plan.WaitTime().count() / 1000);
    };
    std::istringstream in(events);
    for (std::string event; in >> event;) {
        using End = DeliveryPlan::End;
        if (event == "mail")
            note(plan.BeginTransaction(connection));
        else if (event == "dot")
            note(plan.OnDelivered(connection));
        else if (event == "unsure")
            note(plan.OnSessionEnd(connection, End::Uncertain));
        else if (event.rfind("dot", 0) == 0)
            note(plan.OnSessionEnd(connection, End::MessageRefused, ReplyOf(event.substr(3))));
        else if (event == "lost")
            note(plan.OnSessionEnd(connection, End::Lost));
        else if (event.rfind("421", 0) == 0)
            note(plan.OnSessionEnd(connection, End::Closed, ReplyOf(event)));
        else if (event == "refused")
            note(plan.OnSessionEnd(connection, End::NotMade));
        else if (event == "busy")
            note(plan.OnSessionEnd(connection, End::Later));
        else if (event == "waited")
            plan.WaitOver();
        else if (event == "abandon")
            plan.Abandon();
        else if (event == "big")
            plan.SetCosts({std::chrono::microseconds(100), std::chrono::microseconds(2000), 200e6,
                           30'000'000});
        else
            note(plan.OnRecipientReply(connection, ReplyOf(event)).next);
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
    std::string waits = "";
};

void Check(const Case& c, WaitSchedule waits = kSeconds) {
    SCOPED_TRACE(c.name);
    const Played run = Play(c.recipients, c.events, waits);
    EXPECT_EQ(run.steps, c.steps);
    EXPECT_EQ(run.asked, c.asked);
    EXPECT_EQ(run.waits, c.waits);
    EXPECT_EQ(run.counts.delivered, c.delivered);
    EXPECT_EQ(run.counts.refused, c.refused);
    EXPECT_EQ(run.counts.refusedTemporarily, c.temporarily);
    EXPECT_EQ(run.counts.uncertain, c.uncertain);
    EXPECT_EQ(run.counts.Unsent(), c.unsent);
    EXPECT_EQ(run.counts.accepted, 0u);
    EXPECT_EQ(run.reason, c.reason);
}

TEST(DeliveryPlan, DecidesEachStepFromTheReplies) {
    using R = DeliveryPlan::Reason;
    const Case cases[] = {
        {"everyone accepted: one transaction", 2, "mail 250 251 dot", "RRDF", "0 1", 2, 0, 0, 0, 0},
        {"refusals are final, the rest get the message", 3, "mail 550 250 554/5.7.1 dot", "RRRDF",
         "0 1 2", 1, 2, 0, 0, 0},
        // One full mailbox, wherever it comes, costs nobody else the message.
        {"a full mailbox in the middle of a transaction", 6,
         "mail 250 250 552/5.2.2 250 250 250 dot", "RRRRRRDF", "0 1 2 3 4 5", 5, 1, 0, 0, 0},
        {"a full mailbox first in a transaction", 3, "mail 250 452 dot mail 552/5.2.2 250 dot",
         "RRDMRRDF", "0 1 1 2", 2, 1, 0, 0, 0},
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
        // A limit met in a later transaction is the connection's: a new
        // connection goes on where it stopped, and ends before it meets the
        // limit again.
        {"452 first in a later transaction: a new connection", 3,
         "mail 250 452 dot mail 452/4.5.3 mail 250 dot mail 250 dot", "RRDMRXRDXRDF", "0 1 1 1 2",
         3, 0, 0, 0, 0},
        // On a fresh connection the same means that the server takes nobody
        // now: a wait, then the same recipient again.
        {"452 first on a fresh connection: a wait", 3,
         "mail 250 452 dot mail 452 mail 452 waited mail 250 dot mail 250 dot", "RRDMRXRWRDXRDF",
         "0 1 1 1 1 2", 3, 0, 0, 0, 0, R::None, "1"},
        {"452 after refusals only: a wait", 3, "mail 550 452 waited mail 250 250 dot", "RRWRRDF",
         "0 1 1 2", 2, 1, 0, 0, 0, R::None, "1"},
        // A bare 4xx after an acceptance is read as a limit; first on a fresh
        // connection it is the recipient's, who is asked again at the end.
        {"a bare 450: the transaction's, the session's, then the recipient's", 3,
         "mail 250 450 dot mail 450 mail 450 mail 250 dot waited mail 250 dot", "RRDMRXRXRDWRDF",
         "0 1 1 1 2 1", 3, 0, 0, 0, 0, R::None, "1"},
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
        // With a message large against the round trips, setting the accepted
        // aside is cheaper than sending it to them now: they are asked again
        // once nobody else waits.
        {"at the budget a large message waits for more recipients", 12,
         "big mail 250" + Repeat("550", 9) + " mail 250 250 250 dot", Times("R", 10) + "XRRRDF",
         Numbers(0, 12) + " 0", 3, 9, 0, 0, 0},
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
        {"after a delivery, a connection that gets no further: a wait", 3,
         "mail 250 452 dot mail lost mail lost waited mail 250 dot mail 250 dot", "RRDMRXRWRDMRDF",
         "0 1 1 1 1 2", 3, 0, 0, 0, 0, R::None, "1"},
        {"a delivered transaction is progress", 3,
         "mail 250 452 dot mail lost mail 250 dot mail 250 dot", "RRDMRXRDMRDF", "0 1 1 1 2", 3, 0,
         0, 0, 0},
        // A 421 teaches a limit only where it comes at the same RCPT twice in
        // a row: then that many go into a transaction, and the session ends
        // after it.
        {"421 at every fifth RCPT", 6,
         "mail 250 250 250 250 421 mail 250 250 250 250 421 mail 250 250 250 250 dot mail 250 250 "
         "dot",
         "RRRRRXRRRRRXRRRRDXRRDF", "0 1 2 3 4 0 1 2 3 4 0 1 2 3 4 5", 6, 0, 0, 0, 0},
        {"421 at other RCPTs teaches nothing", 6,
         "mail 250 250 421 mail 250 250 250 250 421 mail 250 250 250 250 250 250 dot",
         "RRRXRRRRRXRRRRRRDF", "0 1 2 0 1 2 3 4 0 1 2 3 4 5", 6, 0, 0, 0, 0},
        {"a 421 before the connection got further: a wait", 2,
         "mail 250 421 mail 421 waited mail 250 250 dot", "RRXRWRRDF", "0 1 0 0 1", 2, 0, 0, 0, 0,
         R::None, "1"},
        // Twice at the first RCPT is no limit: a cap of none would leave
        // the next connection nobody to ask.
        {"421 at the first RCPT of two connections: a wait, then on", 2,
         "mail 421 waited mail 421 waited mail 250 250 dot", "RWRWRRDF", "0 0 0 1", 2, 0, 0, 0, 0,
         R::None, "1 2"},
        {"421 with X.5.3 says it is a limit", 4,
         "mail 250 250 421/4.5.3 mail 250 250 dot mail 250 250 dot", "RRRXRRDMRRDF",
         "0 1 2 0 1 2 3", 4, 0, 0, 0, 0},
        // A relay that went away once it had taken mail may be restarting:
        // waited for; before anybody had the message it ends the mailing.
        {"a refused reconnection after a delivery: a wait", 3,
         "mail 250 452 dot mail lost refused waited mail 250 dot mail 250 dot", "RRDMRXWRDMRDF",
         "0 1 1 1 2", 3, 0, 0, 0, 0, R::None, "1"},
        {"a refused reconnection before any delivery stops", 2, "mail 250 lost refused", "RRXS",
         "0 1", 0, 0, 0, 0, 2, R::NotConnected},
        {"a refused first connection", 2, "refused", "S", "", 0, 0, 0, 0, 2, R::NotConnected},
        // The dot went out without an answer: never again for them, the
        // others go on.
        {"an uncertain transaction is not repeated", 3,
         "mail 250 452 unsure mail 250 dot mail 250 dot", "RRDXRDMRDF", "0 1 1 2", 2, 0, 0, 1, 0},
        {"uncertain at the end: done", 1, "mail 250 unsure", "RDF", "0", 0, 0, 0, 1, 0},
        // The message refused after its dot: for now, its recipients wait
        // again; for good, nobody else would get it.
        {"the message refused for now is sent again after a wait", 2,
         "mail 250 250 dot451 waited mail 250 250 dot", "RRDWRRDF", "0 1 0 1", 2, 0, 0, 0, 0,
         R::None, "1"},
        {"the message refused for good ends the mailing", 3, "mail 250 452 dot mail 250 dot554",
         "RRDMRDS", "0 1 1", 1, 0, 0, 0, 2},
        {"abandoned: the accepted do not have it", 3, "mail 250 250 abandon", "RRR", "0 1 2", 0, 0,
         0, 0, 3},
        {"abandoned after a delivery", 3, "mail 250 452 dot mail 250 abandon", "RRDMRD", "0 1 1", 1,
         0, 0, 0, 2},
    };
    for (const Case& c : cases)
        Check(c);
}

// A server's "later" is waited out: the waits grow, progress starts them
// again, and their sum without progress is bounded.
TEST(DeliveryPlan, WaitsOutTheServersLater) {
    using R = DeliveryPlan::Reason;
    const Case cases[] = {
        // A relay that lets three recipients through per "minute": the
        // accepted get the message, then a wait, then the next three.
        {"a rate limit per client: a minute at a time", 7,
         "mail 250 250 250 450/4.7.1 dot waited mail 250 250 250 450/4.7.1 dot waited mail 250 dot",
         "RRRRDWRRRRDWRDF", "0 1 2 3 3 4 5 6 6", 7, 0, 0, 0, 0, R::None, "1 1"},
        // Its message limit answers MAIL FROM: the same, one transaction per wait.
        {"a message rate limit: MAIL FROM says later", 4,
         "mail 250 452 dot busy waited mail 250 dot busy waited mail 250 dot busy waited mail 250 "
         "dot",
         "RRDMWRDMWRDMWRDF", "0 1 1 2 3", 4, 0, 0, 0, 0, R::None, "1 1 1"},
        // Without progress the waits grow, and end once they would add up to
        // more than the total (1 + 2 + 4 + 8 = 15).
        {"a server that stays busy", 2, "busy waited busy waited busy waited busy waited busy",
         "WWWWS", "", 0, 0, 0, 0, 2, R::Later, "1 2 4 8"},
        {"a queue full at RCPT with someone in: DATA, then the wait", 3,
         "mail 250 452/4.3.1 dot waited mail 250 250 dot", "RRDWRRDF", "0 1 1 2", 3, 0, 0, 0, 0,
         R::None, "1"},
        // Greylisted and over quota: asked again once the others are done,
        // on the same schedule; a refusal again is no progress.
        {"greylisted recipients are asked again after the others", 4,
         "mail 450/4.2.0 250 452/4.2.2 250 dot waited mail 450/4.2.0 250 dot waited mail 250 dot",
         "RRRRDWRRDWRDF", "0 1 2 3 0 2 0", 4, 0, 0, 0, 0, R::None, "1 1"},
        {"refused for now until the waits are used up", 2,
         "mail 450/4.2.0 250 dot" + Times(" waited mail 450/4.2.0", 4), "RRDWRWRWRWRF",
         "0 1 0 0 0 0", 1, 0, 1, 0, 0, R::None, "1 2 4 8"},
        {"refused for now, then for good", 2, "mail 450/4.2.0 250 dot waited mail 550/5.1.1",
         "RRDWRF", "0 1 0", 1, 1, 0, 0, 0, R::None, "1"},
    };
    for (const Case& c : cases)
        Check(c);
    // A total of zero never waits: a "later" ends the mailing, and those
    // refused for now stay so.
    const WaitSchedule never{std::chrono::minutes(1), std::chrono::minutes(16),
                             std::chrono::milliseconds(0)};
    Check({"no waits: busy stops", 2, "busy", "S", "", 0, 0, 0, 0, 2, R::Later}, never);
    Check({"no waits: greylisted stays refused", 2, "mail 450/4.2.0 250 dot", "RRDF", "0 1", 1, 0,
           1, 0, 0},
          never);
}

// A relay that caps the RCPTs of a connection, refused ones included, and
// answers "450 Too many recipient attempts" beyond: once the cap is known the
// session ends before it is met, and a transaction may still take what a
// first transaction took.
TEST(DeliveryPlan, LearnsWhetherALimitIsTheTransactionsOrTheConnections) {
    // Four attempts a connection. The first transaction shows 3 (one was
    // refused); the second meets the cap at once: the connection's.
    Check({"a cap of four RCPTs a connection", 12,
           "mail 250 550 250 250 450 dot mail 450"  // learns: 3 a message, then the cap
           " mail 250 250 250 250 dot"              // four attempts, then a new session
           " mail 250 550 250 250 dot",             // no RCPT past the cap
           "RRRRRDMRXRRRRDXRRRRDF", "0 1 2 3 4 4 4 5 6 7 8 9 10 11", 10, 2, 0, 0, 0});
    // A limit per message that a fresh connection's first transaction shows
    // is kept when a later transaction meets a per-connection cap.
    Check({"a later transaction's limit never shrinks the transaction's", 9,
           "mail 250 250 452 dot mail 250 452 dot"  // two a message; then the cap: four
           " mail 250 250 dot mail 250 250 dot mail 250 250 dot",
           "RRRDMRRDXRRDMRRDXRRDF", "0 1 2 2 3 3 4 5 6 7 8", 9, 0, 0, 0, 0});
}

TEST(DeliveryPlan, SaysWhatEachReplyDecidedAndWhomATransactionDelivered) {
    std::vector<std::string_view> names = {"a", "b", "c", "d"};
    DeliveryPlan plan(names, 0);
    DeliveryPlan::Connection connection;
    ASSERT_EQ(plan.BeginTransaction(connection), Step::Recipient);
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
        EXPECT_EQ(plan.OnRecipientReply(connection, ReplyOf(r.reply)).result, r.result) << r.reply;
    std::vector<std::string_view> accepted;
    plan.ForEachAccepted([&](std::string_view a) { accepted.push_back(a); });
    EXPECT_EQ(accepted, std::vector<std::string_view>{"a"});
    EXPECT_EQ(plan.OnDelivered(connection), Step::Mail);
    EXPECT_EQ(plan.AcceptedCount(), 0u);
}

TEST(DeliveryPlan, CountsClimbWithAcceptancesAndFallBackWhenTheTransactionIsLost) {
    std::vector<std::string_view> names = {"a", "b", "c"};
    DeliveryPlan plan(names, 2);
    EXPECT_EQ(plan.Counts().recipients, 3u);
    EXPECT_EQ(plan.Counts().duplicates, 2u);
    DeliveryPlan::Connection connection;
    plan.BeginTransaction(connection);
    plan.OnRecipientReply(connection, ReplyOf("250"));
    plan.OnRecipientReply(connection, ReplyOf("250"));
    EXPECT_EQ(plan.Counts().accepted, 2u);
    EXPECT_EQ(plan.OnSessionEnd(connection, DeliveryPlan::End::Lost), Step::Reconnect);
    EXPECT_EQ(plan.Counts().accepted, 0u);
    EXPECT_EQ(plan.Counts().Unsent(), 3u);
}

// A cut by the user: the open transaction's recipients may have the message
// once its final dot is gone, else they are open; the walk lists each group.
TEST(DeliveryPlan, ACancelLeavesEveryRecipientWhereItStands) {
    for (const bool dotSent : {false, true}) {
        SCOPED_TRACE(dotSent ? "after the dot" : "before the dot");
        std::vector<std::string_view> names = {"a", "b", "c", "d", "e"};
        DeliveryPlan plan(names, 0);
        DeliveryPlan::Connection connection;
        plan.BeginTransaction(connection);
        for (const char* reply : {"250", "450/4.2.0 greylisted", "550/5.1.1", "250"})
            plan.OnRecipientReply(connection, ReplyOf(reply));
        plan.Cancel(dotSent);
        auto walk = [&](DeliveryPlan::Outcome outcome) {
            std::string list;
            plan.Walk(outcome, 0, 100, [&](std::string_view address, std::string_view reply) {
                list +=
                    std::string(address) + (reply.empty() ? "" : "=" + std::string(reply)) + " ";
            });
            return list;
        };
        EXPECT_EQ(walk(DeliveryPlan::Outcome::Uncertain), dotSent ? "a d " : "");
        EXPECT_EQ(walk(DeliveryPlan::Outcome::Open), dotSent ? "e " : "a d e ");
        EXPECT_EQ(walk(DeliveryPlan::Outcome::RefusedForNow), "b=450 4.2.0 greylisted text ");
        EXPECT_EQ(walk(DeliveryPlan::Outcome::RefusedForGood), "c ");
        const DeliveryCounts counts = plan.Counts();
        EXPECT_EQ(counts.uncertain + counts.refused + counts.refusedTemporarily + counts.Unsent(),
                  5u);
    }
    // A walk in pieces goes on where the last one ended.
    std::vector<std::string> many(25);
    std::vector<std::string_view> views;
    for (std::size_t i = 0; i < many.size(); ++i)
        views.push_back(many[i] = "r" + std::to_string(i));
    DeliveryPlan plan(views, 0);
    DeliveryPlan::Connection connection;
    plan.BeginTransaction(connection);
    plan.OnRecipientReply(connection, ReplyOf("550/5.1.1"));  // r0
    std::size_t seen = 1, from = 0, pieces = 0;
    while (from < many.size()) {
        from = plan.Walk(DeliveryPlan::Outcome::Open, from, 10,
                         [&](std::string_view address, std::string_view) {
                             EXPECT_EQ(address, many[seen]);
                             ++seen;
                         });
        ++pieces;
    }
    EXPECT_EQ(seen, 25u);
    EXPECT_EQ(pieces, 3u);
    EXPECT_EQ(plan.Walk(DeliveryPlan::Outcome::Open, 25, 10, [](auto, auto) {}), 25u);
}

// A server that refuses everyone is not asked for the whole list: nine
// refusals a connection, and after the hundredth in a row a sample from across
// the rest; when that is refused too, the mailing stops, whatever the refusal
// says, as long as it is not about the address.
TEST(DeliveryPlan, StopsWhenTheServerRefusesEveryoneAndTheSampleToo) {
    for (const char* refusal : {"550", "554/5.7.1", "450"}) {
        SCOPED_TRACE(refusal);
        std::vector<std::string> names;
        for (int i = 0; i < 1000000; ++i)
            names.push_back(std::to_string(i));
        DeliveryPlan plan(std::vector<std::string_view>(names.begin(), names.end()), 0);
        Step step = Step::Reconnect;
        std::size_t asked = 0;
        while (step == Step::Reconnect) {
            DeliveryPlan::Connection connection;
            for (step = plan.BeginTransaction(connection); step == Step::Recipient;
                 step = plan.OnRecipientReply(connection, ReplyOf(refusal)).next)
                ++asked;
        }
        EXPECT_EQ(step, Step::Stop);
        EXPECT_EQ(plan.StopReason(), DeliveryPlan::Reason::RefusedInARow);
        EXPECT_EQ(asked, DeliveryPlan::maxRefusalsInARow + DeliveryPlan::sampleSize);
        EXPECT_LE(asked, 300u);
    }
}

// A block of stale addresses first, answered without an enhanced code, is
// not a dead server: the sample finds the valid ones behind it, and every
// valid address is asked.
TEST(DeliveryPlan, AStaleBlockFirstIsNoDeadServer) {
    constexpr int stale = 1000, valid = 9000;
    std::vector<std::string> names;
    for (int i = 0; i < stale + valid; ++i)
        names.push_back(std::to_string(i));
    DeliveryPlan plan(std::vector<std::string_view>(names.begin(), names.end()), 0);
    Step step = Step::Reconnect;
    int connections = 0;
    DeliveryPlan::Connection connection;
    while (step == Step::Reconnect || step == Step::Mail) {
        if (step == Step::Reconnect) {
            ++connections;
            connection = DeliveryPlan::Connection();
        }
        for (step = plan.BeginTransaction(connection); step == Step::Recipient;) {
            const bool isStale = std::stoi(std::string(plan.Current())) < stale;
            step = plan.OnRecipientReply(connection, ReplyOf(isStale ? "550" : "250")).next;
        }
        if (step == Step::Data)
            step = plan.OnDelivered(connection);
    }
    EXPECT_EQ(step, Step::Done);
    EXPECT_EQ(plan.Counts().delivered, std::size_t(valid));
    EXPECT_EQ(plan.Counts().refused, std::size_t(stale));
    EXPECT_LT(connections, 150);
}

// A relay by rule, for lists too long to script: its limits answer as the
// real ones do, and it counts what the plan made go over the wire.
struct SimulatedRelay {
    std::size_t perTransaction = SIZE_MAX;  // accepted; then 452 4.5.3
    std::size_t perConnection = SIZE_MAX;   // RCPTs, refused ones too; then a bare 450
    std::size_t hardErrors = SIZE_MAX;      // errors in a session, then 421; a delivery clears them
    std::function<bool(std::string_view)> known;

    std::size_t connections = 0, messages = 0, rcpts = 0, pastCap = 0, messagesOnAConnection = 0;
    std::map<std::string, int> copies;

    // Runs the mailing to its end; returns the last step.
    Step Run(DeliveryPlan& plan) {
        Step step = Step::Reconnect;
        std::size_t attempts = 0, errors = 0, onThisConnection = 0;
        DeliveryPlan::Connection connection;
        for (;;) {
            if (step == Step::Reconnect) {
                ++connections;
                attempts = errors = onThisConnection = 0;
                connection = DeliveryPlan::Connection();
            } else if (step != Step::Mail) {
                return step;
            }
            std::size_t taken = 0;
            for (step = plan.BeginTransaction(connection); step == Step::Recipient;) {
                ++rcpts;
                const char* reply = "250 2.1.5 Ok";
                if (++attempts > perConnection) {
                    reply = "450 Too many recipient attempts";
                    ++pastCap;
                } else if (taken >= perTransaction) {
                    reply = "452 4.5.3 Error: too many recipients";
                } else if (!known(plan.Current())) {
                    reply = "550 5.1.1 User unknown";
                }
                if (reply[0] == '2') {
                    ++taken;
                } else if (++errors >= hardErrors) {
                    step = plan.OnSessionEnd(connection, DeliveryPlan::End::Closed,
                                             ReplyOf("421/4.7.0 too many errors"));
                    break;
                }
                step = plan.OnRecipientReply(connection, ReplyOf(reply)).next;
            }
            if (step == Step::Data) {
                ++messages;
                messagesOnAConnection = std::max(messagesOnAConnection, ++onThisConnection);
                plan.ForEachAccepted([&](std::string_view a) { ++copies[std::string(a)]; });
                errors = 0;
                step = plan.OnDelivered(connection);
            }
        }
    }
};

std::vector<std::string> Addresses(int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        names.push_back(std::to_string(i));
    return names;
}

// Every twentieth is unknown.
bool KnownUnlessTwentieth(std::string_view a) {
    return std::stoi(std::string(a)) % 20 != 19;
}

void ExpectOneCopyEachKnown(const SimulatedRelay& relay, const std::vector<std::string>& names) {
    std::size_t wrong = 0;
    for (const std::string& name : names) {
        const auto it = relay.copies.find(name);
        const int copies = it == relay.copies.end() ? 0 : it->second;
        wrong += copies != (relay.known(name) ? 1 : 0);
    }
    EXPECT_EQ(wrong, 0u);
}

// A relay that caps the RCPTs of a connection at 20, refused ones included,
// with 5 % unknown addresses mixed in: every valid address once, at most one
// message a connection, and no RCPT past the cap once it is known.
TEST(DeliveryPlan, ACapPerConnectionWithUnknownAddressesMixedIn) {
    const std::vector<std::string> names = Addresses(10000);
    DeliveryPlan plan(std::vector<std::string_view>(names.begin(), names.end()), 0);
    SimulatedRelay relay;
    relay.perConnection = 20;
    relay.known = KnownUnlessTwentieth;
    EXPECT_EQ(relay.Run(plan), Step::Done);
    ExpectOneCopyEachKnown(relay, names);
    EXPECT_EQ(relay.messagesOnAConnection, 1u);
    EXPECT_LE(relay.pastCap, 2u);  // the first connection's, which learns the cap
    // Without unknown addresses the same relay takes 20 a message.
    EXPECT_LE(relay.messages, 10000 / 19 + 2);
}

// Through a relay with Postfix's defaults (1000 recipients a message, the
// session ended at its 20th error, a delivery clearing the count) and a 20 MiB
// attachment, with the costs measured through a private Postfix on loopback,
// 5 % unknown spread through the list cost no more bytes and no more than
// twice the time of the clean list.
TEST(DeliveryPlan, RefusalsSpreadThroughTheListCostTheMessageLittle) {
    const DeliveryPlan::Costs loopback{std::chrono::microseconds(230),
                                       std::chrono::microseconds(800), 400e6, 28'739'405};
    auto run = [&](std::function<bool(std::string_view)> known) {
        const std::vector<std::string> names = Addresses(10000);
        DeliveryPlan plan(std::vector<std::string_view>(names.begin(), names.end()), 0);
        plan.SetCosts(loopback);
        SimulatedRelay relay;
        relay.perTransaction = 1000;
        relay.hardErrors = 20;
        relay.known = std::move(known);
        EXPECT_EQ(relay.Run(plan), Step::Done);
        ExpectOneCopyEachKnown(relay, names);
        return relay;
    };
    const SimulatedRelay clean = run([](std::string_view) { return true; });
    const SimulatedRelay mixed = run(KnownUnlessTwentieth);
    EXPECT_EQ(clean.messages, 10u);
    // The accepted set aside at each budget fill a message before it goes;
    // each address is asked at most twice.
    EXPECT_EQ(mixed.messages, clean.messages);
    EXPECT_LE(mixed.rcpts, 2u * 10000);
    auto seconds = [&](const SimulatedRelay& r) {
        return 1e-6 *
                   (r.rcpts * loopback.roundTrip.count() + r.connections * loopback.setup.count()) +
               r.messages * loopback.messageBytes / loopback.bytesPerSecond;
    };
    EXPECT_LE(seconds(mixed), 2 * seconds(clean))
        << mixed.messages << " messages, " << mixed.rcpts << " RCPTs, " << mixed.connections
        << " connections";
}

}  // namespace
