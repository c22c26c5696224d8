/*
 * Lets main-thread coroutines sleep, either on real timers or on a time that is moved by hand.
 * Both clocks take the same path: sleep makes a SleepState, SleepAwaiter stores the coroutine
 * handle in it and calls the clock's arm function, and the first finish records the outcome and
 * resumes the coroutine. SystemClock arms a timerfd or a QTimer; ManualClock lists deadlines
 * behind a mutex and checks them after a time move. Timer, wake-up and stop callbacks hold the
 * state weakly, so one that arrives after the sleep is gone does nothing.
 */
#include "platform/async/Clock.h"

#include "platform/async/MainThread.h"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <coroutine>
#include <optional>

#include <sys/timerfd.h>
#include <unistd.h>

namespace pontavo {

Clock::~Clock() = default;

namespace {

// One pending sleep. Lives on the main thread; the stop callback only posts to it.
struct SleepState : std::enable_shared_from_this<SleepState> {
    std::coroutine_handle<> handle;
    bool finished = false;
    bool elapsed = false;
    QTimer* timer = nullptr;
    QSocketNotifier* notifier = nullptr;
    int fd = -1;
    std::optional<std::stop_callback<std::function<void()>>> onStop;

    // Expiry and a stop request can both be queued for one sleep. The first call decides the
    // result and later ones return, so the coroutine is resumed only once.
    void finish(bool didElapse) {
        if (finished) return;
        finished = true;
        elapsed = didElapse;
        if (timer) {
            timer->stop();
            // Deleted later, because finish can run inside this timer's own timeout signal; the
            // notifier below is treated the same way.
            timer->deleteLater();
            timer = nullptr;
        }
        if (notifier) {
            // Switched off before the descriptor is closed, so Qt does not go on watching a number
            // that is closed or reused.
            notifier->setEnabled(false);
            notifier->deleteLater();
            notifier = nullptr;
        }
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        if (handle) {
            auto h = handle;
            // Emptied before resuming, since resume may run the coroutine on to its end.
            handle = {};
            h.resume();
        }
    }
};

struct SleepAwaiter {
    std::shared_ptr<SleepState> state;
    std::function<void(std::shared_ptr<SleepState>)> arm;
    StopToken stop;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        // The handle is stored before anything can call finish. Arming only queues work or starts
        // a timer, so the coroutine stays suspended, and this awaiter alive, until the function
        // returns.
        state->handle = h;
        arm(state);
        // A strong pointer would form a cycle, as the state owns the callback. If the token was
        // stopped meanwhile, emplace runs the callback right here, which still only posts.
        std::weak_ptr<SleepState> weak = state;
        state->onStop.emplace(stop, std::function<void()>([weak] {
            postToMain([weak] {
                if (auto s = weak.lock()) s->finish(false);
            });
        }));
    }
    bool await_resume() {
        state->onStop.reset();
        return state->elapsed;
    }
};

class SystemClock final : public Clock {
public:
    QDateTime now() const override { return QDateTime::currentDateTimeUtc(); }

    Task<bool> sleep(std::chrono::milliseconds duration, ClockKind kind, StopToken stop) override {
        if (stop.stop_requested()) co_return false;
        auto state = std::make_shared<SleepState>();
        const auto ms = std::max<qint64>(0, duration.count());
        auto arm = [ms, kind](std::shared_ptr<SleepState> s) {
            std::weak_ptr<SleepState> weak = s;
            if (kind == ClockKind::Continuous) {
                int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
                if (fd >= 0) {
                    itimerspec spec{};
                    // 1500 ms becomes 1 s and 500,000,000 ns. The interval stays zero, so the
                    // timer fires once.
                    spec.it_value.tv_sec = ms / 1000;
                    spec.it_value.tv_nsec = (ms % 1000) * 1'000'000;
                    if (ms == 0) spec.it_value.tv_nsec = 1; // zero would disarm the timer
                    if (::timerfd_settime(fd, 0, &spec, nullptr) == 0) {
                        // The state takes over the descriptor only once the timer is running;
                        // after a failure it is closed below and the QTimer takes its place.
                        s->fd = fd;
                        s->notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
                        QObject::connect(s->notifier, &QSocketNotifier::activated, [weak] {
                            if (auto st = weak.lock()) {
                                uint64_t expirations = 0;
                                [[maybe_unused]] auto n = ::read(st->fd, &expirations, sizeof expirations);
                                st->finish(true);
                            }
                        });
                        return;
                    }
                    ::close(fd);
                }
                // Fall through to a monotonic timer when timerfd is unavailable.
            }
            s->timer = new QTimer();
            s->timer->setSingleShot(true);
            s->timer->setTimerType(Qt::PreciseTimer);
            QObject::connect(s->timer, &QTimer::timeout, [weak] {
                if (auto st = weak.lock()) st->finish(true);
            });
            s->timer->start(static_cast<int>(std::min<qint64>(ms, std::numeric_limits<int>::max())));
        };
        // Named first: GCC 12 and co_await temporaries (CONTRIBUTING.md).
        SleepAwaiter awaiter{state, arm, stop};
        const bool elapsed = co_await awaiter;
        co_return elapsed;
    }
};

} // namespace

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

// ---- ManualClock ----

struct ManualClock::Sleeper {
    QDateTime deadline;
    std::shared_ptr<SleepState> state;
};

ManualClock::ManualClock(QDateTime start) : m_now(std::move(start)) {}

ManualClock::~ManualClock() = default;

QDateTime ManualClock::now() const {
    std::lock_guard lock(m_mutex);
    return m_now;
}

Task<bool> ManualClock::sleep(std::chrono::milliseconds duration, ClockKind, StopToken stop) {
    if (stop.stop_requested()) co_return false;
    auto state = std::make_shared<SleepState>();
    // The clock must outlive its sleeps: arming uses it, and the coroutine locks its mutex again
    // after waking.
    auto arm = [this, duration](std::shared_ptr<SleepState> s) {
        {
            std::lock_guard lock(m_mutex);
            if (duration.count() > 0) {
                m_sleepers.push_back(std::make_shared<Sleeper>(Sleeper{m_now.addMSecs(duration.count()), s}));
                return;
            }
        }
        // Already due, as a real timer of zero would be: it wakes through the event queue.
        std::weak_ptr<SleepState> weak = s;
        postToMain([weak] {
            if (auto st = weak.lock()) st->finish(true);
        });
    };
    SleepAwaiter awaiter{state, arm, stop};
    const bool elapsed = co_await awaiter;
    {
        // A stopped sleeper is still listed at this point; one woken by wakeDue has already been
        // taken out, and nothing matches.
        std::lock_guard lock(m_mutex);
        std::erase_if(m_sleepers, [&](const auto& sl) { return sl->state == state; });
    }
    co_return elapsed;
}

// Time moves in one step before anyone wakes. After advancing 300 ms, a sleeper due at 100 ms
// reads now() as +300, and a new 100 ms sleep from there is due at +400.
void ManualClock::advance(std::chrono::milliseconds by) {
    {
        std::lock_guard lock(m_mutex);
        m_now = m_now.addMSecs(by.count());
    }
    // Called after the lock is released, because wakeDue takes the same non-recursive mutex.
    wakeDue();
}

// Deadlines are absolute times, so a jump forward wakes whoever it passes, while a step back makes
// the remaining sleepers wait longer.
void ManualClock::setNow(QDateTime t) {
    {
        std::lock_guard lock(m_mutex);
        m_now = std::move(t);
    }
    wakeDue();
}

int ManualClock::sleeperCount() const {
    std::lock_guard lock(m_mutex);
    return static_cast<int>(std::count_if(m_sleepers.begin(), m_sleepers.end(),
                                          [](const auto& s) { return !s->state->finished; }));
}

void ManualClock::wakeDue() {
    std::vector<std::shared_ptr<Sleeper>> due;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_sleepers.begin(); it != m_sleepers.end();) {
            if ((*it)->deadline <= m_now) {
                due.push_back(*it);
                it = m_sleepers.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Deadlines listed as 300, 100, 100 are posted as 100, 100, 300; the stable sort keeps equal
    // ones in the order they were armed.
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
    for (auto& s : due) {
        std::weak_ptr<SleepState> weak = s->state;
        postToMain([weak] {
            if (auto st = weak.lock()) st->finish(true);
        });
    }
}

} // namespace pontavo
