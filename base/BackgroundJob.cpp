#include "BackgroundJob.h"

#include <condition_variable>
#include <system_error>
#include <thread>

namespace {

// Threads of jobs still running, for WaitForAll. Never freed: a program
// that does not wait (zepo-send after a lookup it gave up) may end while a
// worker still has to count itself out.
struct Running {
    std::mutex lock;
    std::condition_variable changed;
    int threads = 0;
};

Running& running = *new Running;

void Count(int change) {
    const std::lock_guard<std::mutex> hold(running.lock);
    running.threads += change;
    if (running.threads == 0)
        running.changed.notify_all();
}

}  // namespace

std::shared_ptr<BackgroundJob::Shared> BackgroundJob::Begin(wxEvtHandler& handler) {
    Cancel();
    shared = std::make_shared<Shared>();
    shared->handler = &handler;
    shared->owner = this;
    return shared;
}

void BackgroundJob::Launch(wxEvtHandler& handler, std::function<void()> body) {
    // Kept here as well: a thread that cannot start leaves it to the loop.
    auto run = std::make_shared<std::function<void()>>(std::move(body));
    // Counted before the thread exists, so that WaitForAll cannot miss it.
    Count(+1);
    try {
        std::thread([run] {
            (*run)();
            // What the work held goes before the count does: the program may
            // end as soon as it is down to zero.
            *run = nullptr;
            Count(-1);
        }).detach();
        return;
    } catch (const std::system_error&) {
        Count(-1);
    }
    handler.CallAfter([run] { (*run)(); });
}

void BackgroundJob::Post(Shared& job, std::function<void()> call) {
    const std::lock_guard<std::mutex> hold(job.lock);
    // Queued under the lock: Cancel, which runs before the handler goes,
    // waits for it; once the handler is gone, it drops what is queued.
    if (job.handler)
        job.handler->CallAfter(std::move(call));
}

bool BackgroundJob::Finish(Shared& job) {
    if (!job.owner)
        return false;  // cancelled after the result was queued
    BackgroundJob* owner = job.owner;
    job.owner = nullptr;
    // done may start the next job on the same object.
    owner->shared.reset();
    return true;
}

void BackgroundJob::Cancel() {
    if (!shared)
        return;
    {
        const std::lock_guard<std::mutex> hold(shared->lock);
        shared->handler = nullptr;
        shared->cancelled = true;
    }
    shared->owner = nullptr;
    shared.reset();
}

void BackgroundJob::WaitForAll() {
    std::unique_lock<std::mutex> hold(running.lock);
    running.changed.wait(hold, [] { return running.threads == 0; });
}
