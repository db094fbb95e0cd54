// Event loops run with a deadline, as the console program runs them, and the
// work off the loop's thread (BackgroundJob), for the headless tests.
#pragma once

#include "BackgroundJob.h"
#include "Gate.h"

#include <wx/app.h>
#include <wx/evtloop.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

// Waits, without running the event loop, until done() or limit: for a flag
// that another thread sets. Such a flag tells no one, so it is looked at a
// millisecond apart; the pause only bounds how late the change is seen.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs a console event loop, as zepo-send does, until done() or limit.
inline bool RunLoopUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(10),
                         const std::function<void()>& eachTurn = {}) {
    wxEventLoop loop;
    wxEventLoopActivator activate(&loop);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        loop.DispatchTimeout(10);
        wxTheApp->ProcessPendingEvents();
        if (eachTurn)
            eachTurn();
    }
    return true;
}

// Turns the loop once, and on until nothing is pending: every call posted so
// far, and whatever those post in turn, has run. For "nothing more comes" of
// a client that has closed its connection: all it could still do is queued.
inline bool RunLoopUntilIdle(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    int turns = 0;
    return RunLoopUntil([&] { return ++turns > 1 && !wxTheApp->HasPendingEvents(); }, limit);
}

// Whether every BackgroundJob's thread has ended within limit: what they
// were to post to the loop is queued by then.
inline bool AllJobsEnded(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> done = ended->get_future();
    // Left behind when the limit passes: the test has failed then.
    std::thread([ended] {
        BackgroundJob::WaitForAll();
        ended->set_value();
    }).detach();
    return done.wait_for(limit) == std::future_status::ready;
}

// Runs work as a BackgroundJob cancelled once the work has begun, before it
// goes on: the token it gets is set from its first look. Returns when the
// work's thread has ended.
inline void RunCancelled(const std::function<void(const CancelToken&)>& work) {
    Gate started, release;
    wxEvtHandler handler;
    BackgroundJob job;
    job.Start(
        handler,
        [&](const CancelToken& cancel) {
            started.Open();
            release.Wait();
            work(cancel);
            return 0;
        },
        [](int) {});
    started.Wait();
    job.Cancel();
    release.Open();
    BackgroundJob::WaitForAll();
}
