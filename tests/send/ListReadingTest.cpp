// Reading the lists on a worker: the result is the one PrepareMailing makes
// on the caller's thread, it arrives through the handler's event loop, and a
// reading given up before then delivers nothing and leaves nothing behind.
#include "ListReading.h"

#include "MailMessage.h"
#include "Mailing.h"
#include "RecipientFile.h"
#include "RecipientsOf.h"
#include "ScratchDir.h"
#include "VrxBuilder.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

class Collector : public RecipientFileReporter {
public:
    void Report(RecipientFileProblem, const wxString& text) override { texts.push_back(text); }
    std::vector<wxString> texts;
};

// One event loop for the whole test, as in a program: a worker wakes the
// loop that is active, which must not end while the worker may still do so.
class ListReadingTest : public testing::Test {
protected:
    ~ListReadingTest() override { BackgroundJob::WaitForAll(); }

    // Runs the loop until done() or ten seconds have passed.
    bool RunLoopUntil(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < end) {
            loop.DispatchTimeout(10);
            wxTheApp->ProcessPendingEvents();
        }
        return done();
    }

    wxEventLoop loop;
    wxEventLoopActivator activate{&loop};
};

std::vector<std::string> Addresses(const Envelope& envelope) {
    return std::vector<std::string>(envelope.recipients.begin(), envelope.recipients.end());
}

// A table of rows addresses: long enough that reading it takes a while.
std::string LongList(std::uint32_t rows) {
    Vrx table;
    table.U32(1).U32(rows).ColumnNames({"eMail"});
    for (std::uint32_t i = 0; i < rows; ++i)
        table.Str("kunde" + std::to_string(i) + "@example.org");
    return Vrx().Header().Chunk(2, table.bytes).End();
}

TEST_F(ListReadingTest, GivesWhatPrepareMailingGivesThroughTheEventLoop) {
    ScratchDir dir;
    MailingFields fields;
    fields.sender = "a@example.org";
    fields.recipients = {"B@x.de"};
    fields.recipientFiles = {
        dir.File("eins.vrx", TableFile({"Name", "eMail"}, {{"A", "a@x.de"}, {"B", "b@x.de"}})),
        dir.Name("fehlt.vrx"),
        dir.File("kaputt.vrx", "vrx"),
        dir.File("zwei.vrx", TableFile({"email"}, {{"c@x.de"}, {"kein"}, {"A@X.DE"}})),
    };
    Collector reporter;
    const PreparedMailing direct = PrepareMailing(fields, reporter);

    wxEvtHandler handler;
    std::optional<ListsRead> read;
    PreparedMailing prepared = PrepareMessage(fields);
    ListReading reading(handler, std::move(prepared.message), fields.recipientFiles, std::string(),
                        [&](ListsRead result) { read = std::move(result); });
    ASSERT_TRUE(RunLoopUntil([&] { return read.has_value(); }));

    ASSERT_TRUE(read->message);
    EXPECT_EQ(read->validAddressCount, direct.validAddressCount);
    EXPECT_EQ(read->problems, reporter.texts);
    EXPECT_EQ(read->problems.size(), 2u);
    EXPECT_EQ(RecipientsOf(*read->message), RecipientsOf(*direct.message));
    // The typed recipient comes last; the repeats in another letter case go.
    EXPECT_EQ(Addresses(read->envelope), (std::vector<std::string>{"a@x.de", "b@x.de", "c@x.de"}));
    EXPECT_EQ(read->envelope.duplicates, 2u);
}

// Given up while the worker reads, once it has queued its result, and with
// the handler gone too before the loop came to it: nothing arrives, and the
// worker ends (the sanitizer build sees what might be left behind).
TEST_F(ListReadingTest, GivenUpItDeliversNothing) {
    ScratchDir dir;
    const wxFileName list = dir.File("lang.vrx", LongList(200000));
    enum class When { Reading, Queued, QueuedHandlerGone };
    for (const When when : {When::Reading, When::Queued, When::QueuedHandlerGone}) {
        SCOPED_TRACE(static_cast<int>(when));
        auto handler = std::make_unique<wxEvtHandler>();
        bool called = false;
        auto message = std::make_unique<MailMessage>("Betreff", "Text", "a@example.org");
        auto reading = std::make_unique<ListReading>(
            *handler, std::move(message), std::vector<wxFileName>{list, list}, std::string(),
            [&](ListsRead) { called = true; });
        if (when != When::Reading)
            BackgroundJob::WaitForAll();
        reading.reset();
        if (when == When::QueuedHandlerGone)
            handler.reset();
        BackgroundJob::WaitForAll();
        ASSERT_TRUE(RunLoopUntil([] { return !wxTheApp->HasPendingEvents(); }));
        EXPECT_FALSE(called);
    }
}

}  // namespace
