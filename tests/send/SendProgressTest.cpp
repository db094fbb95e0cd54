/*
 * Checks the size estimate for a message and the gauge that is driven by it. EstimateMessageSize
 * is held against the length of the really rendered message. SendProgress is then played through
 * sequences of recipient counts and byte counts, and its value, text and completion flag are
 * compared after the last step. The latest event decides whether the answers or the message are
 * shown, so the order of the steps matters.
 */
#include "SendProgress.h"

#include "MessageBlocks.h"

#include "MailFixtures.h"
#include "MailMessage.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// The estimate against the real rendering: close for large attachments,
// where the gauge moves for long, and never far off for small ones.
TEST(EstimateMessageSize, IsCloseToTheRenderedSize) {
    ScratchDir dir;
    struct Case {
        const char* what;
        std::vector<std::size_t> attachments;
    };
    const Case cases[] = {
        {"text only", {}},
        {"empty and tiny files", {0, 1, 2, 3}},
        {"line ends on a 54-byte boundary", {54, 108, 5400}},
        {"large attachments", {3 << 20, 1 << 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MailMessage message(wxString::FromUTF8("Grüße"), wxString::FromUTF8("Hallo\nWelt\n"),
                            "absender@example.org");
        message.AddRecipient("getippt@example.org");
        // The index keeps the file names apart, since all attachments of all cases share one
        // directory.
        for (std::size_t i = 0; i < c.attachments.size(); ++i)
            message.AddAttachment(dir.File("anhang" + std::to_string(i) + ".bin",
                                           std::string(c.attachments[i], 'x')));
        const double rendered = static_cast<double>(Render(message).size());
        const double estimate = static_cast<double>(EstimateMessageSize(message));
        // The fixed 1024 bytes cover small messages, where headers weigh most. Above 102,400
        // rendered bytes the one percent is the larger allowance; the 4 MiB case gets more than 41
        // kB.
        EXPECT_NEAR(estimate, rendered, std::max(1024.0, rendered * 0.01));
    }
}

TEST(SendProgress, MovesWithTheAnswersThenWithTheMessageAndKnowsWhenItHasGoneWhole) {
    using Step = std::function<void(SendProgress&)>;
    auto answered = [](std::size_t n, std::size_t all) {
        // The numbers are captured by value because the step runs long after this call has
        // returned; references would dangle.
        return Step([=](SendProgress& p) { p.Recipients(n, all); });
    };
    auto sent = [](std::uint64_t bytes, bool complete = false) {
        return Step([=](SendProgress& p) { p.MessageProgress(bytes, complete); });
    };
    struct Case {
        const char* what;
        std::uint64_t estimate;
        std::vector<Step> steps;
        // In thousandths: 3 of 4 answers give 750, and 1,500 of 20,000 bytes give 75. Until the
        // message is complete the value stops at 999, even when 5,000,000 bytes have gone against
        // an estimate of 1,000.
        int value;
        // German number format with decimal units, rounded: 1,500 bytes read "2 kB" and 1,234,567
        // read "1,2 MB". Once more has gone than estimated, the "von etwa" part is dropped.
        std::string text;
        // The accepted may have the message: its final dot has gone, and no
        // new answer has come since (a further transaction).
        bool complete = false;
    };
    // After a complete message, a repeated count of 2 of 2 changes nothing, but going from 2 to 3
    // of 5 opens a new round: the gauge returns to 600 and the flag is cleared. A count that
    // falls, from 4 to 1 of 5, also brings the answers back, at 200.
    const Case cases[] = {
        {"before the first counts", 1000, {}, 0, ""},
        {"nothing answered yet",
         1000,
         {answered(0, 10000)},
         0,
         "Antworten des Servers: 0 von 10.000 Empfängern"},
        {"the only recipient",
         1000,
         {answered(1, 1)},
         1000,
         "Antworten des Servers: 1 von 1 Empfänger"},
        {"three of four",
         1000,
         {answered(1, 4), answered(3, 4)},
         750,
         "Antworten des Servers: 3 von 4 Empfängern"},
        {"a quarter of the message",
         4000000,
         {answered(1, 1), sent(1000000)},
         250,
         "Nachricht: 1,0 MB von etwa 4,0 MB übertragen"},
        {"small message in kB",
         20000,
         {answered(1, 1), sent(1500)},
         75,
         "Nachricht: 2 kB von etwa 20 kB übertragen"},
        {"estimate too low: short of the end",
         1000,
         {answered(1, 1), sent(5000000)},
         999,
         "Nachricht: 5,0 MB übertragen"},
        {"estimate too high: the end all the same",
         9000000,
         {answered(1, 1), sent(100), sent(1234567, true)},
         1000,
         "Nachricht vollständig übertragen (1,2 MB)",
         true},
        {"counts after the message that answer no one new",
         1000,
         {answered(2, 2), sent(1000, true), answered(2, 2)},
         1000,
         "Nachricht vollständig übertragen (1 kB)",
         true},
        {"deferred recipients: back to the answers",
         1000,
         {answered(2, 5), sent(1000, true), answered(3, 5)},
         600,
         "Antworten des Servers: 3 von 5 Empfängern"},
        {"a lost transaction: the answers fall back",
         1000,
         {answered(4, 5), sent(500), answered(1, 5)},
         200,
         "Antworten des Servers: 1 von 5 Empfängern"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new object for each case, as the result depends on the events it has seen before.
        SendProgress progress(c.estimate);
        for (const Step& step : c.steps)
            step(progress);
        EXPECT_EQ(progress.Value(), c.value);
        EXPECT_EQ(progress.Text(), c.text);
        // Checked in every case, so those that leave the flag at its default also prove that it is
        // not set too early.
        EXPECT_EQ(progress.MessageComplete(), c.complete);
    }
}

}  // namespace
