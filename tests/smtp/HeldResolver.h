// A stand-in for the system resolver (HostLookup::SetResolver) that answers
// a name only when the test says so, from the worker thread that asked it:
// for what happens while a lookup runs.
#pragma once

#include "HostLookup.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct HeldResolver {
    static inline std::mutex lock;
    static inline std::condition_variable changed;
    static inline bool released = false;
    static inline int asked = 0;
    static inline std::vector<HostAddress> answer;

    HostLookup::Resolver before;
    const std::size_t threadsBefore = ThreadCount();

    // Every name gets addresses, once released.
    explicit HeldResolver(std::vector<HostAddress> addresses) {
        const std::lock_guard<std::mutex> hold(lock);
        released = false;
        asked = 0;
        answer = std::move(addresses);
        before = HostLookup::SetResolver(Resolve);
    }
    ~HeldResolver() {
        Release();
        HostLookup::SetResolver(before);
    }
    HeldResolver(const HeldResolver&) = delete;
    HeldResolver& operator=(const HeldResolver&) = delete;

    void Release() {
        const std::lock_guard<std::mutex> hold(lock);
        released = true;
        changed.notify_all();
    }
    static bool WaitUntilAsked(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, limit, [] { return asked > 0; });
    }
    static int TimesAsked() {
        const std::lock_guard<std::mutex> hold(lock);
        return asked;
    }
    // Waits until every lookup's worker thread has ended (the process runs no
    // more threads than when this was made): what a worker was to post to the
    // event loop is queued by then. Polled a millisecond apart: a thread's
    // end is told to no one here.
    bool WaitUntilWorkersEnded(std::chrono::milliseconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (ThreadCount() > threadsBefore) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    static std::size_t ThreadCount() {
        std::size_t count = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            (void)task;
            ++count;
        }
        return count;
    }

    static std::vector<HostAddress> Resolve(const std::string&) {
        std::unique_lock<std::mutex> hold(lock);
        ++asked;
        changed.notify_all();
        changed.wait(hold, [] { return released; });
        return answer;
    }
};
