/*
 * Keeps two times: due is the deadline itself, timerDue when the running timer fires.
 */
#include "Deadline.h"

#include <algorithm>

void Deadline::Arm(std::chrono::milliseconds timeout) {
    if (timeout.count() <= 0) {
        Clear();
        return;
    }
    due = Clock::now() + timeout;
    if (!timerDue || *due < *timerDue)
        StartTimer();
}

void Deadline::Clear() {
    due.reset();
    timerDue.reset();
    Stop();
}

void Deadline::StartTimer() {
    timerDue = due;
    // Rounded up, so 0.4 ms left waits 1 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
    StartOnce(static_cast<int>(std::max<long long>(left.count(), 1)));
}

void Deadline::Notify() {
    timerDue.reset();
    if (!due)
        return;
    if (Clock::now() < *due) {
        StartTimer();
        return;
    }
    // Reset before the call, so that expired can arm anew; no member may be touched after it.
    due.reset();
    expired();
}
