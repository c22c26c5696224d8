/*
 * Lets coroutines wait for a named notification or a stop request, whichever comes first. next()
 * registers a waiter and suspends; post() takes the matching waiters out of the list under the
 * mutex and fires them on the main thread, where a stop request is delivered too. Both go through
 * fire(), so the first one decides the result and the second does nothing.
 */
#include "platform/Bus.h"

#include "platform/async/MainThread.h"

#include <algorithm>
#include <coroutine>
#include <functional>

namespace pontavo {

struct Bus::Waiter {
    QString name;
    std::coroutine_handle<> handle;
    bool fired = false;
    bool heard = false;

    void fire(bool wasHeard) {
        if (fired) return;
        fired = true;
        heard = wasHeard;
        // Without a handle next() has not suspended yet; await_ready() then sees fired and goes on
        // at once.
        if (handle) handle.resume();
    }
};

namespace {
struct WaiterAwaiter {
    std::shared_ptr<Bus::Waiter> waiter;
    bool await_ready() const noexcept { return waiter->fired; }
    void await_suspend(std::coroutine_handle<> h) { waiter->handle = h; }
    bool await_resume() const noexcept { return waiter->heard; }
};
} // namespace

Bus& Bus::shared() {
    static Bus bus;
    return bus;
}

void Bus::post(const QString& name) {
    std::vector<std::shared_ptr<Waiter>> matched;
    {
        std::lock_guard lock(m_mutex);
        auto split = std::stable_partition(m_waiters.begin(), m_waiters.end(),
                                           [&](const auto& w) { return w->name != name; });
        matched.assign(split, m_waiters.end());
        m_waiters.erase(split, m_waiters.end());
    }
    for (auto& w : matched) postToMain([w] { w->fire(true); });
}

Task<bool> Bus::next(QString name, StopToken stop) {
    if (stop.stop_requested()) co_return false;
    auto waiter = std::make_shared<Waiter>();
    waiter->name = std::move(name);
    {
        std::lock_guard lock(m_mutex);
        m_waiters.push_back(waiter);
    }
    std::weak_ptr<Waiter> weak = waiter;
    // Holds the waiter weakly, so a stop delivered after the wait has ended finds nothing to fire.
    std::stop_callback<std::function<void()>> onStop(stop, std::function<void()>([weak] {
        postToMain([weak] {
            if (auto w = weak.lock()) w->fire(false);
        });
    }));
    WaiterAwaiter awaiter{waiter};
    const bool heard = co_await awaiter;
    if (!heard) {
        std::lock_guard lock(m_mutex);
        // post() removes the waiters it wakes, but a stopped one may still be listed.
        std::erase(m_waiters, waiter);
    }
    co_return heard;
}

} // namespace pontavo
