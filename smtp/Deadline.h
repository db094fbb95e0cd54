// A point in time by which something must have happened, watched by a timer
// of the event loop: the function given runs from the loop once it has
// passed, unless the deadline was armed anew or cleared before.
//
//   Deadline reply([this] { OnReplyTimeout(); });
//   reply.Arm(std::chrono::minutes(5));   // again with every step: moves it
//   reply.Clear();
//
// Moving a deadline later, as every step of a write does, restarts no timer:
// the timer fires at the point set first and, when the deadline has moved on
// meanwhile, sleeps on to where it is then. All calls on the event loop's
// thread; expired may delete the deadline's owner.
#pragma once

#include <wx/timer.h>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

class Deadline : private wxTimer {
public:
    explicit Deadline(std::function<void()> expired) : expired(std::move(expired)) {}
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Due timeout from now; none for a timeout of zero.
    void Arm(std::chrono::milliseconds timeout);
    void Clear();

private:
    using Clock = std::chrono::steady_clock;

    void Notify() override;
    void StartTimer();

    std::function<void()> expired;
    std::optional<Clock::time_point> due;
    std::optional<Clock::time_point> timerDue;  // while the timer runs
};
