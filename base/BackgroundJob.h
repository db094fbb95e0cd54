// Work off the event loop's thread: the one way the program does it.
//
//   BackgroundJob job;
//   job.Start(handler,
//             [](const CancelToken& cancel) { ...; return result; },   // a worker thread
//             [this](Result result) { ... });                         // the loop's thread
//   job.Cancel();  // or the destructor: done never runs
//
// The work runs on a thread of its own with a CancelToken, which it asks
// between chunks of a long task. Its result goes to the thread of handler's
// event loop through CallAfter, and done runs there, from the loop, unless
// the job was cancelled first. Cancel never waits: the work sees the token
// and stops when it next looks; whatever it still returns is dropped on the
// worker. So the owner of a job may be deleted at any moment, the work
// running or not; the handler must outlive the job object (not the work).
//
// Every job's thread is counted from before it starts until it has ended and
// freed what the work held, so the program can wait for all of them before
// it ends (WaitForAll). When no thread can be started the count is taken
// back, and the work runs on the loop's thread instead, from the loop: the
// loop stalls for as long as it takes, but done comes as always.
//
// Start, Cancel, Running and the destructor on the loop's thread. One job at
// a time per object: Start cancels the one before.
#pragma once

#include "CancelToken.h"

#include <wx/event.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

class BackgroundJob {
public:
    BackgroundJob() = default;
    ~BackgroundJob() { Cancel(); }
    BackgroundJob(const BackgroundJob&) = delete;
    BackgroundJob& operator=(const BackgroundJob&) = delete;

    // work(const CancelToken&) returns the result that done takes; the result
    // may be move-only. A job cancelled before its work began never runs it.
    template <class Work, class Done>
    void Start(wxEvtHandler& handler, Work work, Done done);
    void Cancel();
    // Started and neither done nor cancelled.
    bool Running() const { return shared != nullptr; }

    // Waits until no job's thread runs any more: at the end of the program.
    static void WaitForAll();

    // Destroys object on a thread of its own, counted as a job's (WaitForAll
    // waits for it), or, when none can be started, from handler's loop: what
    // a list of millions leaves (hundreds of megabytes) takes the kernel tens
    // of milliseconds to take back, which the loop need not wait for.
    template <class T>
    static void Release(wxEvtHandler& handler, T object);

private:
    struct Shared;

    std::shared_ptr<Shared> Begin(wxEvtHandler& handler);
    // Runs body on a new thread, counted, or, when none can be started, from
    // handler's loop.
    static void Launch(wxEvtHandler& handler, std::function<void()> body);
    // From the worker: queues call for the loop unless cancelled.
    static void Post(Shared& shared, std::function<void()> call);
    // From the loop, before done: whether the job still counts, and if so it
    // ends here.
    static bool Finish(Shared& shared);

    std::shared_ptr<Shared> shared;
};

struct BackgroundJob::Shared {
    std::atomic<bool> cancelled{false};
    std::mutex lock;
    // Cleared under the lock by Cancel: the worker then finds nobody to tell.
    wxEvtHandler* handler = nullptr;
    // On the loop's thread only; null once cancelled or done.
    BackgroundJob* owner = nullptr;
};

template <class Work, class Done>
void BackgroundJob::Start(wxEvtHandler& handler, Work work, Done done) {
    using Result = std::decay_t<std::invoke_result_t<Work&, const CancelToken&>>;
    std::shared_ptr<Shared> job = Begin(handler);
    // Made on the loop's thread and, but for a cancel, freed there.
    auto finish = std::make_shared<Done>(std::move(done));
    auto body = [job, work = std::move(work), finish = std::move(finish)]() mutable {
        const CancelToken token(std::shared_ptr<const std::atomic<bool>>(job, &job->cancelled));
        if (token.Cancelled())
            return;
        auto result = std::make_shared<Result>(work(token));
        Post(*job, [job, result, finish = std::move(finish)] {
            if (Finish(*job))
                (*finish)(std::move(*result));
        });
    };
    // std::function copies what it holds; the work may hold what cannot be.
    auto held = std::make_shared<decltype(body)>(std::move(body));
    Launch(handler, [held] { (*held)(); });
}

template <class T>
void BackgroundJob::Release(wxEvtHandler& handler, T object) {
    // Cancelled at once: the work never runs, and what it holds is freed
    // where a cancelled job's work is, on its thread.
    BackgroundJob job;
    job.Start(
        handler, [object = std::move(object)](const CancelToken&) { return true; }, [](bool) {});
}
