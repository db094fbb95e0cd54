// Whether the work it was given to should stop: a long task (a list of
// millions of rows, the envelope made from it) asks between its chunks and
// ends early once it is set. BackgroundJob hands one to its work and sets it
// on Cancel; a default token is never set, for work run where nobody can
// cancel it (zepo-send). Cheap to ask from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

class CancelToken {
public:
    CancelToken() = default;

    bool Cancelled() const { return flag && flag->load(std::memory_order_relaxed); }

private:
    friend class BackgroundJob;
    explicit CancelToken(std::shared_ptr<const std::atomic<bool>> flag) : flag(std::move(flag)) {}

    std::shared_ptr<const std::atomic<bool>> flag;
};
