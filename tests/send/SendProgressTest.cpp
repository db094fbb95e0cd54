#include "SendProgress.h"

#include "../mail/MailFixtures.h"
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
        for (std::size_t i = 0; i < c.attachments.size(); ++i)
            message.AddAttachment(dir.File("anhang" + std::to_string(i) + ".bin",
                                           std::string(c.attachments[i], 'x')));
        const double rendered = static_cast<double>(Render(message).size());
        const double estimate = static_cast<double>(EstimateMessageSize(message));
        EXPECT_NEAR(estimate, rendered, std::max(2048.0, rendered * 0.01));
    }
}

TEST(SendProgress, MovesWithTheAnswersThenWithTheMessage) {
    using Step = std::function<void(SendProgress&)>;
    const Step answer = [](SendProgress& p) { p.RecipientAnswered(); };
    auto sent = [](std::uint64_t bytes, bool complete = false) {
        return Step([=](SendProgress& p) { p.MessageProgress(bytes, complete); });
    };
    struct Case {
        const char* what;
        std::size_t recipients;
        std::uint64_t estimate;
        std::vector<Step> steps;
        int value;
        std::string text;
    };
    const Case cases[] = {
        {"nothing answered yet", 10000, 1000, {}, 0, "0 von 10.000 Empfängern beantwortet"},
        {"three of four", 4, 1000, {answer, answer, answer}, 750, "3 von 4 Empfängern beantwortet"},
        {"no recipients at all", 0, 1000, {}, 0, "0 von 0 Empfängern beantwortet"},
        {"a quarter of the message",
         1,
         4000000,
         {answer, sent(1000000)},
         250,
         "Nachricht: 1,0 MB von etwa 4,0 MB gesendet"},
        {"small message in kB",
         1,
         20000,
         {answer, sent(1500)},
         75,
         "Nachricht: 2 kB von etwa 20 kB gesendet"},
        {"estimate too low: short of the end",
         1,
         1000,
         {answer, sent(5000000)},
         999,
         "Nachricht: 5,0 MB gesendet"},
        {"estimate too high: the end all the same",
         1,
         9000000,
         {answer, sent(100), sent(1234567, true)},
         1000,
         "Nachricht ganz gesendet (1,2 MB)"},
        {"deferred recipients: back to the answers",
         5,
         1000,
         {answer, answer, sent(1000, true), answer},
         600,
         "3 von 5 Empfängern beantwortet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SendProgress progress(c.recipients, c.estimate);
        for (const Step& step : c.steps)
            step(progress);
        EXPECT_EQ(progress.Value(), c.value);
        EXPECT_EQ(progress.Text(), c.text);
    }
}

}  // namespace
