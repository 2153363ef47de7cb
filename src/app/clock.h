#pragma once

#include "support/task.h"

#include <QDateTime>

#include <chrono>
#include <functional>
#include <memory>

// The application model's sense of time, handed in with its services so that tests move time
// themselves. Main thread only.
class Clock {
public:
    // A running repeating check; destroying it stops the check.
    class Repeating {
    public:
        virtual ~Repeating() = default;
    };

    virtual ~Clock() = default;

    // The current time in UTC.
    virtual QDateTime now() const = 0;
    // Time since an arbitrary fixed start; it never goes back. For spacing work out in time.
    virtual std::chrono::milliseconds monotonic() const = 0;
    // Waits `delay`, also counting the time the computer spends suspended. Cancelling the task
    // that awaits it ends the wait at once with tv::CancelledError.
    virtual tv::Task<void> sleep(std::chrono::milliseconds delay) = 0;
    // Calls `check` every `interval` on the main thread until the returned handle is destroyed.
    virtual std::unique_ptr<Repeating> every(std::chrono::milliseconds interval, std::function<void()> check) = 0;
};

// The computer's own clock. Sleeps run on a CLOCK_BOOTTIME timer, which keeps counting through
// suspend (a QTimer's clock stops there).
class SystemClock final : public Clock {
public:
    QDateTime now() const override;
    std::chrono::milliseconds monotonic() const override;
    tv::Task<void> sleep(std::chrono::milliseconds delay) override;
    std::unique_ptr<Repeating> every(std::chrono::milliseconds interval, std::function<void()> check) override;
};
