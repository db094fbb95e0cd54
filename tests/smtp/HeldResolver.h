// A stand-in for the system resolver (HostLookup::SetResolver) that answers
// a name only when the test says so, from the worker thread that asked it:
// for what happens while a lookup runs.
#pragma once

#include "HostLookup.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

struct HeldResolver {
    static inline std::mutex lock;
    static inline std::condition_variable changed;
    static inline bool released = false;
    static inline int asked = 0;
    static inline std::vector<HostAddress> answer;

    HostLookup::Resolver before;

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
    static std::vector<HostAddress> Resolve(const std::string&) {
        std::unique_lock<std::mutex> hold(lock);
        ++asked;
        changed.notify_all();
        changed.wait(hold, [] { return released; });
        return answer;
    }
};
