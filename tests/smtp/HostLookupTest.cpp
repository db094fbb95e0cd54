// The lookup of the server's name: an address literal at once, a name on a
// worker thread while the event loop goes on, and a lookup dropped at any
// moment without ever answering.
#include "HeldResolver.h"
#include "HostLookup.h"
#include "SmtpTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// "v4 192.0.2.1", "v6 ::1": one text an address.
std::vector<std::string> Texts(const std::vector<HostAddress>& addresses) {
    std::vector<std::string> texts;
    for (const HostAddress& a : addresses)
        texts.push_back((a.ipv6 ? "v6 " : "v4 ") + a.numeric);
    return texts;
}

}  // namespace

// An address literal needs no resolver, and neither does a text that no
// resolver could answer (asking would only send it out): done runs inside
// Start.
TEST(HostLookup, AnswersLiteralsAndWhatIsNoNameAtOnceWithoutAResolver) {
    const struct {
        const char* host;
        std::vector<std::string> found;
    } cases[] = {
        {"192.0.2.7", {"v4 192.0.2.7"}},
        {"2001:db8::7", {"v6 2001:db8::7"}},
        {"::1", {"v6 ::1"}},
        {"256.1.1.1", {}},
        {"mail server", {}},
        {"[::1]", {}},
        {"", {}},
    };
    HeldResolver resolver({{false, "192.0.2.99"}});
    wxEvtHandler handler;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        HostLookup lookup(handler);
        std::optional<std::vector<std::string>> found;
        lookup.Start(c.host, [&](std::vector<HostAddress> a) { found = Texts(a); });
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(*found, c.found);
    }
    EXPECT_EQ(resolver.TimesAsked(), 0);
    std::vector<HostAddress> none;
    EXPECT_FALSE(HostLookup::ParseLiteral("mail.example.org", none));
    EXPECT_TRUE(none.empty());
}

TEST(HostLookup, LooksANameUpAsideAndAnswersOnTheLoopsThread) {
    HeldResolver resolver({{true, "2001:db8::1"}, {false, "192.0.2.1"}});
    wxEvtHandler handler;
    HostLookup lookup(handler);
    std::optional<std::vector<std::string>> found;
    std::thread::id answeredOn;
    lookup.Start("mail.example.test", [&](std::vector<HostAddress> a) {
        found = Texts(a);
        answeredOn = std::this_thread::get_id();
    });
    ASSERT_TRUE(resolver.WaitUntilAsked(5s));
    int turns = 0;
    RunLoopUntil([&] { return ++turns > 5; });
    EXPECT_FALSE(found.has_value()) << "the loop turns while the resolver holds the answer";
    resolver.Release();
    ASSERT_TRUE(RunLoopUntil([&] { return found.has_value(); }));
    EXPECT_EQ(*found, (std::vector<std::string>{"v6 2001:db8::1", "v4 192.0.2.1"}));
    EXPECT_EQ(answeredOn, std::this_thread::get_id());
}

// The system resolver, for the one name every machine has.
TEST(HostLookup, FindsLocalhostThroughTheSystemResolver) {
    wxEvtHandler handler;
    HostLookup lookup(handler);
    std::optional<std::vector<std::string>> found;
    lookup.Start("localhost", [&](std::vector<HostAddress> a) { found = Texts(a); });
    ASSERT_TRUE(RunLoopUntil([&] { return found.has_value(); }));
    ASSERT_FALSE(found->empty());
    for (const std::string& address : *found)
        EXPECT_TRUE(address == "v6 ::1" || address.rfind("v4 127.", 0) == 0) << address;
}

// Cancelled, destroyed or replaced by a new Start, before the resolver has
// answered or after its answer was queued: the dropped lookup never
// answers, and its worker finds nobody to tell. The lookup itself serves on.
TEST(HostLookup, ADroppedLookupNeverAnswers) {
    enum class Drop { Cancel, Destroy, NewStart };
    for (const Drop drop : {Drop::Cancel, Drop::Destroy, Drop::NewStart}) {
        for (const bool answerQueued : {false, true}) {
            SCOPED_TRACE(std::to_string(int(drop)) + (answerQueued ? " answer queued" : ""));
            HeldResolver resolver({{false, "192.0.2.1"}});
            wxEvtHandler handler;
            auto lookup = std::make_unique<HostLookup>(handler);
            int answers = 0;
            lookup->Start("mail.example.test", [&](std::vector<HostAddress>) { ++answers; });
            ASSERT_TRUE(resolver.WaitUntilAsked(5s));
            ASSERT_TRUE(RunLoopUntilIdle());
            if (answerQueued) {
                resolver.Release();
                ASSERT_TRUE(WaitUntil([] { return wxTheApp->HasPendingEvents(); }));
            }
            std::optional<std::vector<std::string>> replacement;
            switch (drop) {
                case Drop::Cancel:
                    lookup->Cancel();
                    break;
                case Drop::Destroy:
                    lookup.reset();
                    break;
                case Drop::NewStart:
                    lookup->Start("192.0.2.2",
                                  [&](std::vector<HostAddress> a) { replacement = Texts(a); });
                    ASSERT_TRUE(replacement.has_value());
                    EXPECT_EQ(*replacement, std::vector<std::string>{"v4 192.0.2.2"});
                    break;
            }
            resolver.Release();
            ASSERT_TRUE(AllJobsEnded());
            ASSERT_TRUE(RunLoopUntilIdle());
            EXPECT_EQ(answers, 0);
            if (lookup) {
                std::optional<std::vector<std::string>> again;
                lookup->Start("mail.example.test",
                              [&](std::vector<HostAddress> a) { again = Texts(a); });
                ASSERT_TRUE(RunLoopUntil([&] { return again.has_value(); }));
                EXPECT_EQ(*again, std::vector<std::string>{"v4 192.0.2.1"});
                EXPECT_EQ(answers, 0);
            }
        }
    }
}
