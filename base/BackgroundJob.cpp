#include "BackgroundJob.h"

#include <condition_variable>
#include <system_error>
#include <thread>

namespace {

// Threads of jobs still running, for WaitForAll.
std::mutex runningLock;
std::condition_variable runningChanged;
int running = 0;

}  // namespace

std::shared_ptr<BackgroundJob::Shared> BackgroundJob::Begin(wxEvtHandler& handler) {
    Cancel();
    shared = std::make_shared<Shared>();
    shared->handler = &handler;
    shared->owner = this;
    return shared;
}

bool BackgroundJob::Launch(std::function<void()> body) {
    {
        const std::lock_guard<std::mutex> hold(runningLock);
        ++running;
    }
    try {
        std::thread([body = std::move(body)] {
            body();
            const std::lock_guard<std::mutex> hold(runningLock);
            --running;
            runningChanged.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread: nothing to wait for at the end.
        const std::lock_guard<std::mutex> hold(runningLock);
        --running;
        runningChanged.notify_all();
        return false;
    }
    return true;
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
    std::unique_lock<std::mutex> hold(runningLock);
    runningChanged.wait(hold, [] { return running == 0; });
}
