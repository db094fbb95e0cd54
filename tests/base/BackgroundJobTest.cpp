// Work off the loop's thread: the result comes back to the loop, a cancel
// drops it, and the end of the program waits for every worker.
#include "BackgroundJob.h"
#include "EventLoops.h"
#include "Gate.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

TEST(BackgroundJob, HandsAMoveOnlyResultToTheLoopsThread) {
    wxEvtHandler handler;
    BackgroundJob job;
    const std::thread::id loopThread = std::this_thread::get_id();
    std::thread::id workThread, doneThread;
    std::unique_ptr<std::string> got;
    job.Start(
        handler,
        [&](const CancelToken&) {
            workThread = std::this_thread::get_id();
            return std::make_unique<std::string>("result");
        },
        [&](std::unique_ptr<std::string> result) {
            doneThread = std::this_thread::get_id();
            got = std::move(result);
        });
    EXPECT_TRUE(job.Running());
    ASSERT_TRUE(RunLoopUntil([&] { return got != nullptr; }));
    EXPECT_EQ(*got, "result");
    EXPECT_NE(workThread, loopThread);
    EXPECT_EQ(doneThread, loopThread);
    EXPECT_FALSE(job.Running());
    BackgroundJob::WaitForAll();
}

// What is released is destroyed on a worker, and the end of the program
// waits for it.
TEST(BackgroundJob, ReleasesWhatItIsGivenOnAWorker) {
    struct Noted {
        std::thread::id& where;
        ~Noted() { where = std::this_thread::get_id(); }
    };
    wxEvtHandler handler;
    std::thread::id freedOn;
    BackgroundJob::Release(handler, std::make_unique<Noted>(Noted{freedOn}));
    BackgroundJob::WaitForAll();
    EXPECT_NE(freedOn, std::thread::id());
    EXPECT_NE(freedOn, std::this_thread::get_id());
}

// Cancelled while the work runs, by Cancel or by the job object's end: the
// work sees the token, done never runs, and the end of the program waits for
// the worker's thread and for what the work held to be freed.
TEST(BackgroundJob, ACancelledJobTellsNobodyAndIsWaitedFor) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "cancelled");
        wxEvtHandler handler;
        auto job = std::make_unique<BackgroundJob>();
        Gate started, release;
        std::atomic<bool> sawCancel{false}, finished{false};
        bool done = false;
        auto held = std::make_shared<std::string>("what the work holds");
        const std::weak_ptr<std::string> heldThere = held;
        job->Start(
            handler,
            [&, held = std::move(held)](const CancelToken& cancel) {
                started.Open();
                release.Wait();
                sawCancel = cancel.Cancelled();
                finished = true;
                return 1;
            },
            [&](int) { done = true; });
        started.Wait();
        if (destroy)
            job.reset();
        else
            job->Cancel();
        release.Open();
        BackgroundJob::WaitForAll();
        EXPECT_TRUE(finished);
        EXPECT_TRUE(sawCancel);
        EXPECT_TRUE(heldThere.expired()) << "the program could end while the work still held it";
        // Whatever it had queued is dropped, not run.
        ASSERT_TRUE(RunLoopUntilIdle());
        EXPECT_FALSE(done);
    }
}

// A second Start drops the first job's result; done may start the next.
TEST(BackgroundJob, ANewStartReplacesTheJobBefore) {
    wxEvtHandler handler;
    BackgroundJob job;
    Gate release;
    std::string results;
    job.Start(
        handler,
        [&](const CancelToken&) {
            release.Wait();
            return std::string("first");
        },
        [&](std::string r) { results += r; });
    job.Start(
        handler, [](const CancelToken&) { return std::string("second"); },
        [&](std::string r) {
            results += r;
            job.Start(
                handler, [](const CancelToken&) { return std::string("+third"); },
                [&](std::string r) { results += r; });
        });
    release.Open();
    ASSERT_TRUE(RunLoopUntil([&] { return results == "second+third"; }));
    BackgroundJob::WaitForAll();
    ASSERT_TRUE(RunLoopUntilIdle());
    EXPECT_EQ(results, "second+third");
}

// In a child that may start no thread (no more processes for its user): the
// count is taken back, so the end of the program does not wait for a thread
// that never was, and the work runs on the loop's thread instead, from the
// loop, not inside Start; done comes as always. A cancel before the loop
// comes to it still drops it.
void WithoutThreads() {
    // Should the count stay up, WaitForAll would hang: the child ends here.
    alarm(30);
    if (geteuid() == 0 &&
        (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
        std::_Exit(2);
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0)
        std::_Exit(3);
    wxEvtHandler handler;
    const std::thread::id loopThread = std::this_thread::get_id();
    bool ranInStart = false;
    std::thread::id workThread;
    std::string got;
    BackgroundJob job, cancelled;
    bool cancelledRan = false;
    job.Start(
        handler,
        [&](const CancelToken&) {
            workThread = std::this_thread::get_id();
            return std::string("result");
        },
        [&](std::string result) { got = result; });
    ranInStart = workThread != std::thread::id();
    cancelled.Start(
        handler,
        [&](const CancelToken&) {
            cancelledRan = true;
            return 0;
        },
        [](int) {});
    cancelled.Cancel();
    BackgroundJob::WaitForAll();
    const bool ended = RunLoopUntil([&] { return !got.empty(); }) && RunLoopUntilIdle();
    std::_Exit(ended && got == "result" && workThread == loopThread && !ranInStart && !cancelledRan
                   ? 0
                   : 1);
}

TEST(BackgroundJobDeathTest, WithoutAThreadTheWorkRunsFromTheLoop) {
    BackgroundJob::WaitForAll();
    EXPECT_EXIT(WithoutThreads(), testing::ExitedWithCode(0), "");
}

}  // namespace
