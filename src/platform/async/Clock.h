#pragma once

#include "platform/async/Stop.h"
#include "platform/async/Task.h"

#include <QDateTime>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace pontavo {

// Continuous sleeps count while the machine is suspended; monotonic ones do not.
enum class ClockKind { Continuous, Monotonic };

// Everything that reads the time or sleeps takes a Clock, so tests can drive time by hand.
class Clock {
public:
    virtual ~Clock();

    // Wall time in UTC.
    virtual QDateTime now() const = 0;

    // Ends after `duration` (true) or as soon as `stop` is requested (false). Runs on the main
    // thread; the resumption always comes through the event queue.
    virtual Task<bool> sleep(std::chrono::milliseconds duration, ClockKind kind, StopToken stop) = 0;

    // The real clock: precise timers, CLOCK_BOOTTIME for continuous sleeps.
    static Clock& system();
};

inline Task<bool> sleepFor(std::chrono::milliseconds duration, Clock& clock, StopToken stop = {},
                           ClockKind kind = ClockKind::Continuous) {
    return clock.sleep(duration, kind, std::move(stop));
}

// A clock for tests: time moves only by `advance`; sleepers whose deadline is reached wake in
// deadline order. Main thread only.
class ManualClock : public Clock {
public:
    explicit ManualClock(QDateTime start = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC));
    ~ManualClock() override;

    QDateTime now() const override;
    Task<bool> sleep(std::chrono::milliseconds duration, ClockKind kind, StopToken stop) override;

    void advance(std::chrono::milliseconds by);
    void setNow(QDateTime t);
    int sleeperCount() const;

    struct Sleeper;

private:
    void wakeDue();

    mutable std::mutex m_mutex;
    QDateTime m_now;
    std::vector<std::shared_ptr<Sleeper>> m_sleepers;
};

} // namespace pontavo
