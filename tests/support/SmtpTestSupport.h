// What the SMTP client tests share: a listener that records everything and
// an event loop run with a deadline (EventLoops.h). Messages and their bytes come from the
// mail fixtures (Render fixes the stamp, so every later send of the message
// gives the same bytes).
#pragma once

#include "EventLoops.h"
#include "MailFixtures.h"
#include "MailMessage.h"
#include "SmtpClient.h"
#include "SmtpListener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct RecordingListener : SmtpListener {
    struct Result {
        std::string recipient;
        RecipientResult result;
        std::string reply;
    };
    std::vector<Result> results;
    // Each OnWaiting, in order.
    std::vector<Pause> waits;
    struct Progress {
        std::uint64_t bytes;
        bool complete;
    };
    std::vector<Progress> progress;
    // Every OnCounts, in order; the last is the final one.
    std::vector<DeliveryCounts> counts;
    int finishedCount = 0;
    bool success = false;
    std::string cause;
    // Runs inside OnFinished, e.g. to queue the client's end.
    std::function<void()> onFinished;
    // Runs inside each OnCounts.
    std::function<void(const DeliveryCounts&)> onCounts;

    void OnRecipientResult(const std::string& recipient, RecipientResult result,
                           const std::string& reply) override {
        results.push_back({recipient, result, reply});
    }
    void OnWaiting(const Pause& pause) override { waits.push_back(pause); }
    void OnMessageProgress(std::uint64_t bytes, bool complete) override {
        progress.push_back({bytes, complete});
    }
    void OnCounts(const DeliveryCounts& now) override {
        // A message is reported complete before its delivery is counted.
        if (!counts.empty() && now.delivered > counts.back().delivered) {
            EXPECT_TRUE(!progress.empty() && progress.back().complete)
                << "delivered counted before the message was reported complete";
        }
        counts.push_back(now);
        if (onCounts)
            onCounts(now);
    }
    void OnFinished(bool success, const std::string& cause) override {
        ++finishedCount;
        this->success = success;
        this->cause = cause;
        if (onFinished)
            onFinished();
    }

    // The recipients reported with result, in the order reported.
    std::vector<std::string> With(RecipientResult result) const {
        std::vector<std::string> list;
        for (const Result& r : results)
            if (r.result == result)
                list.push_back(r.recipient);
        return list;
    }
    std::vector<std::string> Accepted() const { return With(RecipientResult::Accepted); }
    std::vector<std::string> Refused() const { return With(RecipientResult::RefusedForGood); }
    std::vector<std::string> RefusedTemporarily() const {
        return With(RecipientResult::RefusedTemporarily);
    }
    // The message has begun to go out and its final dot has not.
    bool MessageGoingOut() const { return !progress.empty() && !progress.back().complete; }
};

// The recipients of one outcome of a mailing, in RCPT order.
inline std::vector<std::string> WithOutcome(const SmtpClient& client,
                                            DeliveryPlan::Outcome outcome) {
    std::vector<std::string> list;
    client.Walk(outcome, 0, client.Counts().recipients,
                [&](std::string_view address, std::string_view) { list.emplace_back(address); });
    return list;
}

// Those for whom the server confirmed the message.
inline std::vector<std::string> Delivered(const SmtpClient& client) {
    return WithOutcome(client, DeliveryPlan::Outcome::Delivered);
}

inline bool RunUntilFinished(const RecordingListener& listener,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return RunLoopUntil([&] { return listener.finishedCount > 0; }, limit);
}

// No waits: a server's "later" ends the mailing, as a test that does not
// script the wait expects.
inline WaitSchedule NoWaits() {
    WaitSchedule waits;
    waits.total = std::chrono::milliseconds(0);
    return waits;
}

// Waits of a few milliseconds, for tests that script them.
inline WaitSchedule ShortWaits() {
    return {std::chrono::milliseconds(20), std::chrono::milliseconds(80),
            std::chrono::milliseconds(1000)};
}

// Short time-outs, so that a silent server fails a test in a moment.
inline SmtpTimeouts ShortTimeouts(std::chrono::milliseconds time = std::chrono::milliseconds(300)) {
    return SmtpTimeouts().CappedAt(time);
}

// Megabytes of attachment whose message no pair of socket buffers can hold
// at once: twice the most the kernel gives a sending socket.
inline std::size_t MegabytesBeyondSocketBuffers() {
    std::size_t minimum = 0, initial = 0, maximum = 4 << 20;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_wmem", "r")) {
        if (std::fscanf(f, "%zu %zu %zu", &minimum, &initial, &maximum) != 3)
            maximum = 4 << 20;
        std::fclose(f);
    }
    return std::max<std::size_t>(8, 2 * (maximum >> 20) + 1);
}
