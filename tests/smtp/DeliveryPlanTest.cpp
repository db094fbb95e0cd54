// The delivery plan as a table: replies and connection events in, the steps
// and the recipients asked out, and where every recipient stands at the end.
#include "DeliveryPlan.h"
#include "Envelope.h"
#include "MailMessage.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using Step = DeliveryPlan::Step;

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

struct Played {
    std::string steps;  // one letter per event that yields a step
    std::string asked;  // the recipient of each RCPT TO, by number
    DeliveryCounts counts;
    DeliveryPlan::Reason reason;
};

// events: "conn" (a connection is up), "mail" (MAIL FROM taken), a reply code
// to the last RCPT TO, "dot" (message confirmed), "unsure" (no answer after
// the dot), "lost" (421 or a broken connection), "abandon".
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
        if (event == "conn")
            plan.OnConnected();
        else if (event == "mail")
            note(plan.BeginTransaction());
        else if (event == "dot")
            note(plan.OnDelivered());
        else if (event == "unsure")
            plan.OnUncertain();
        else if (event == "lost")
            note(plan.OnSessionLost());
        else if (event == "abandon")
            plan.Abandon();
        else
            note(plan.OnRecipientReply(std::stoi(event)));
    }
    run.counts = plan.Counts();
    run.reason = plan.StopReason();
    return run;
}

std::string Repeat(const std::string& event, int times) {
    std::string text;
    for (int i = 0; i < times; ++i)
        text += " " + event;
    return text;
}

struct Case {
    const char* name;
    int recipients;
    std::string events;
    const char* steps;
    const char* asked;
    std::size_t delivered, refused, uncertain, unsent;
    DeliveryPlan::Reason reason = DeliveryPlan::Reason::None;
};

TEST(DeliveryPlan, DecidesEachStepFromTheReplies) {
    using R = DeliveryPlan::Reason;
    const Case cases[] = {
        {"everyone accepted: one transaction", 2, "conn mail 250 251 dot", "RRDF", "0 1", 2, 0, 0,
         0},
        {"refusals are final, the rest get the message", 3, "conn mail 550 250 450 dot", "RRRDF",
         "0 1 2", 1, 2, 0, 0},
        // The deferred recipient opens the next transaction, which takes no
        // more than the server accepted before it said "too many".
        {"452 ends the recipients of the transaction", 3,
         "conn mail 250 452 dot mail 250 dot mail 250 dot", "RRDMRDMRDF", "0 1 1 2", 3, 0, 0, 0},
        {"552 to RCPT TO is taken as 452", 3, "conn mail 250 552 dot mail 250 dot mail 250 dot",
         "RRDMRDMRDF", "0 1 1 2", 3, 0, 0, 0},
        {"a server that takes one recipient per transaction asks each at most twice", 4,
         "conn mail 250 452 dot mail 250 dot mail 250 dot mail 250 dot", "RRDMRDMRDMRDF",
         "0 1 1 2 3", 4, 0, 0, 0},
        {"452 to the first RCPT TO of a transaction stops", 3, "conn mail 250 452 dot mail 452",
         "RRDMRS", "0 1 1", 1, 0, 0, 2, R::Deferred},
        {"452 after refusals only stops too", 3, "conn mail 550 452", "RRS", "0 1", 0, 1, 0, 2,
         R::Deferred},
        {"the refusal limit closes a transaction that has someone", 12,
         "conn mail 250" + Repeat("550", 9) + " dot mail 250 250 dot", "RRRRRRRRRRDMRRDF",
         "0 1 2 3 4 5 6 7 8 9 10 11", 3, 9, 0, 0},
        {"the refusal limit with nobody accepted opens a fresh session", 11,
         "conn mail" + Repeat("550", 9) + " conn mail 250 250 dot", "RRRRRRRRRXRRDF",
         "0 1 2 3 4 5 6 7 8 9 10", 2, 9, 0, 0},
        {"a lost session goes on over a new connection with the unanswered", 3,
         "conn mail 250 550 lost conn mail 250 250 dot", "RRRXRRDF", "0 1 2 0 2", 2, 1, 0, 0},
        {"a connection that gets no further stops the mailing", 2,
         "conn mail 250 lost conn mail 250 lost", "RRXRRS", "0 1 0 1", 0, 0, 0, 2, R::NoProgress},
        {"a first connection lost before any answer stops", 2, "conn lost", "S", "", 0, 0, 0, 2,
         R::NoProgress},
        {"a delivered transaction is progress", 3,
         "conn mail 250 452 dot mail lost conn mail 250 dot mail 250 dot", "RRDMRXRDMRDF",
         "0 1 1 1 2", 3, 0, 0, 0},
        // The dot went out without an answer: never again for them, the
        // others go on.
        {"an uncertain transaction is not repeated", 3,
         "conn mail 250 452 unsure lost conn mail 250 dot mail 250 dot", "RRDXRDMRDF", "0 1 1 2", 2,
         0, 1, 0},
        {"uncertain at the end: done", 1, "conn mail 250 unsure lost", "RDF", "0", 0, 0, 1, 0},
        {"abandoned: the accepted do not have it", 3, "conn mail 250 250 abandon", "RRR", "0 1 2",
         0, 0, 0, 3},
        {"abandoned after a delivery", 3, "conn mail 250 452 dot mail 250 abandon", "RRDMRD",
         "0 1 1", 1, 0, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Played run = Play(c.recipients, c.events);
        EXPECT_EQ(run.steps, c.steps);
        EXPECT_EQ(run.asked, c.asked);
        EXPECT_EQ(run.counts.delivered, c.delivered);
        EXPECT_EQ(run.counts.refused, c.refused);
        EXPECT_EQ(run.counts.uncertain, c.uncertain);
        EXPECT_EQ(run.counts.Unsent(), c.unsent);
        EXPECT_EQ(run.counts.accepted, 0u);
        EXPECT_EQ(run.reason, c.reason);
    }
}

TEST(DeliveryPlan, CountsClimbWithAcceptancesAndFallBackWhenTheTransactionIsLost) {
    std::vector<std::string_view> names = {"a", "b", "c"};
    DeliveryPlan plan(names, 2);
    EXPECT_EQ(plan.Counts().recipients, 3u);
    EXPECT_EQ(plan.Counts().duplicates, 2u);
    plan.OnConnected();
    plan.BeginTransaction();
    plan.OnRecipientReply(250);
    plan.OnRecipientReply(250);
    EXPECT_EQ(plan.Counts().accepted, 2u);
    EXPECT_EQ(plan.OnSessionLost(), Step::Reconnect);
    EXPECT_EQ(plan.Counts().accepted, 0u);
    EXPECT_EQ(plan.Counts().Unsent(), 3u);
}

// A server that refuses everyone is not asked for the whole list: nine
// refusals a connection, and the mailing stops at the hundredth in a row.
TEST(DeliveryPlan, StopsAfterAHundredRefusalsInARow) {
    std::vector<std::string> names(1000, "x");
    DeliveryPlan plan(std::vector<std::string_view>(names.begin(), names.end()), 0);
    int connections = 0;
    Step step = Step::Reconnect;
    std::size_t asked = 0;
    while (step == Step::Reconnect) {
        ++connections;
        plan.OnConnected();
        for (step = plan.BeginTransaction(); step == Step::Recipient;
             step = plan.OnRecipientReply(550))
            ++asked;
    }
    EXPECT_EQ(step, Step::Stop);
    EXPECT_EQ(plan.StopReason(), DeliveryPlan::Reason::RefusedInARow);
    EXPECT_EQ(asked, DeliveryPlan::maxRefusalsInARow);
    EXPECT_EQ(connections, 12);
    EXPECT_EQ(plan.Counts().Unsent(), 900u);
}

TEST(Envelope, KeepsTheFirstOfEveryAddressInAnyLetterCase) {
    MailMessage message("s", "t", "absender@example.org");
    for (const char* address : {"Anna@Example.org", "bert@example.org", "anna@example.ORG",
                                "carla@example.org", "BERT@EXAMPLE.ORG", "anna@example.org."})
        message.AddListRecipient(address);
    message.AddRecipient("Carla@example.org");
    const Envelope envelope = EnvelopeOf(message);
    EXPECT_EQ(envelope.recipients,
              (std::vector<std::string_view>{"Anna@Example.org", "bert@example.org",
                                             "carla@example.org", "anna@example.org."}));
    EXPECT_EQ(envelope.duplicates, 3u);
}

TEST(Envelope, HandlesManyAddressesAndOnlyAsciiFolds) {
    MailMessage message("s", "t", "absender@example.org");
    for (int i = 0; i < 20000; ++i)
        message.AddListRecipient("r" + std::to_string(i % 15000) + "@example.org");
    // Bytes above ASCII are compared as they are: \xC4 is not \xE4.
    message.AddListRecipient("\xC4@example.org");
    message.AddListRecipient("\xE4@example.org");
    const Envelope envelope = EnvelopeOf(message);
    EXPECT_EQ(envelope.recipients.size(), 15002u);
    EXPECT_EQ(envelope.duplicates, 5000u);
    EXPECT_EQ(envelope.recipients[14999], "r14999@example.org");
}

}  // namespace
