// Work off the loop's thread: the result comes back to the loop, a cancel
// drops it, and the end of the program waits for every worker.
#include "BackgroundJob.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

bool RunLoopUntil(const std::function<bool()>& done) {
    wxEventLoop loop;
    wxEventLoopActivator activate(&loop);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        loop.DispatchTimeout(10);
        wxTheApp->ProcessPendingEvents();
    }
    return true;
}

// A gate the test opens for a worker that waits at it.
class Gate {
public:
    void Open() {
        const std::lock_guard<std::mutex> hold(lock);
        open = true;
        changed.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [this] { return open; });
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
};

TEST(BackgroundJob, HandsAMoveOnlyResultToTheLoopsThread) {
    wxEvtHandler handler;
    BackgroundJob job;
    const std::thread::id loopThread = std::this_thread::get_id();
    std::thread::id workThread, doneThread;
    std::unique_ptr<std::string> got;
    ASSERT_TRUE(job.Start(
        handler,
        [&](const CancelToken&) {
            workThread = std::this_thread::get_id();
            return std::make_unique<std::string>("result");
        },
        [&](std::unique_ptr<std::string> result) {
            doneThread = std::this_thread::get_id();
            got = std::move(result);
        }));
    EXPECT_TRUE(job.Running());
    ASSERT_TRUE(RunLoopUntil([&] { return got != nullptr; }));
    EXPECT_EQ(*got, "result");
    EXPECT_NE(workThread, loopThread);
    EXPECT_EQ(doneThread, loopThread);
    EXPECT_FALSE(job.Running());
    BackgroundJob::WaitForAll();
}

// Cancelled while the work runs, by Cancel or by the job object's end: the
// work sees the token, done never runs, and the end of the program waits for
// the worker's thread.
TEST(BackgroundJob, ACancelledJobTellsNobodyAndIsWaitedFor) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "cancelled");
        wxEvtHandler handler;
        auto job = std::make_unique<BackgroundJob>();
        Gate started, release;
        std::atomic<bool> sawCancel{false}, finished{false};
        bool done = false;
        ASSERT_TRUE(job->Start(
            handler,
            [&](const CancelToken& cancel) {
                started.Open();
                release.Wait();
                sawCancel = cancel.Cancelled();
                finished = true;
                return 1;
            },
            [&](int) { done = true; }));
        started.Wait();
        if (destroy)
            job.reset();
        else
            job->Cancel();
        release.Open();
        BackgroundJob::WaitForAll();
        EXPECT_TRUE(finished);
        EXPECT_TRUE(sawCancel);
        // Whatever it had queued is dropped, not run.
        int turns = 0;
        RunLoopUntil([&] { return ++turns > 2 && !wxTheApp->HasPendingEvents(); });
        EXPECT_FALSE(done);
    }
}

// A second Start drops the first job's result; done may start the next.
TEST(BackgroundJob, ANewStartReplacesTheJobBefore) {
    wxEvtHandler handler;
    BackgroundJob job;
    Gate release;
    std::string results;
    ASSERT_TRUE(job.Start(
        handler,
        [&](const CancelToken&) {
            release.Wait();
            return std::string("first");
        },
        [&](std::string r) { results += r; }));
    ASSERT_TRUE(job.Start(
        handler, [](const CancelToken&) { return std::string("second"); },
        [&](std::string r) {
            results += r;
            job.Start(
                handler, [](const CancelToken&) { return std::string("+third"); },
                [&](std::string r) { results += r; });
        }));
    release.Open();
    ASSERT_TRUE(RunLoopUntil([&] { return results == "second+third"; }));
    BackgroundJob::WaitForAll();
    int turns = 0;
    RunLoopUntil([&] { return ++turns > 2 && !wxTheApp->HasPendingEvents(); });
    EXPECT_EQ(results, "second+third");
}

}  // namespace
