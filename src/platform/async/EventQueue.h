/*
 * Passes values from any thread to one coroutine on the main thread. Items sit in a deque under a
 * mutex; when it is empty, next leaves a Waiter behind and suspends. A push or close takes that
 * waiter out and fires it through the main event loop, and a stop request fires it by its own
 * callback. Being woken delivers nothing by itself: next loops and looks at the queue again.
 */
#pragma once

#include "platform/async/MainThread.h"
#include "platform/async/Stop.h"
#include "platform/async/Task.h"

#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace pontavo {

// An unbounded queue: any thread pushes, one consumer on the main thread awaits `next`.
// After `close`, `next` drains what is left and then yields nothing.
template<typename T>
class EventQueue {
public:
    void push(T value) {
        // The waiter is taken out under the same lock that adds the item. Of three pushes during
        // one wait, the first wakes the consumer and the other two only queue their values. After
        // close, values are dropped.
        std::shared_ptr<Waiter> waiter;
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) return;
            m_items.push_back(std::move(value));
            waiter = std::move(m_waiter);
        }
        wake(std::move(waiter));
    }

    void close() {
        std::shared_ptr<Waiter> waiter;
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
            waiter = std::move(m_waiter);
        }
        wake(std::move(waiter));
    }

    bool isClosed() const {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }

    // The next item, or nothing once the queue is closed and empty, or when `stop` is requested.
    Task<std::optional<T>> next(StopToken stop = {}) {
        while (true) {
            auto waiter = std::make_shared<Waiter>();
            {
                std::lock_guard lock(m_mutex);
                // Items are checked before the closed and stop flags, so queued values still come
                // out first.
                if (!m_items.empty()) {
                    T value = std::move(m_items.front());
                    m_items.pop_front();
                    co_return value;
                }
                if (m_closed || stop.stop_requested()) co_return std::nullopt;
                // Registered under the lock that found the queue empty, so no push can slip in
                // between and go unnoticed. A second concurrent consumer would overwrite this
                // waiter and leave the first one asleep.
                m_waiter = waiter;
            }
            std::weak_ptr<Waiter> weak = waiter;
            std::stop_callback<std::function<void()>> onStop(stop, std::function<void()>([weak] {
                postToMain([weak] {
                    if (auto w = weak.lock()) w->fire();
                });
            }));
            Awaiter awaiter{waiter};
            co_await awaiter;
            if (stop.stop_requested()) {
                std::lock_guard lock(m_mutex);
                // After a stop the waiter may still be registered; it is removed only if it is
                // this call's own.
                if (m_waiter == waiter) m_waiter.reset();
            }
        }
    }

private:
    struct Waiter {
        std::coroutine_handle<> handle;
        bool fired = false;
        // A push and a stop can both post a call for the same waiter; resuming twice would be
        // undefined behaviour.
        void fire() {
            if (fired) return;
            fired = true;
            if (handle) handle.resume();
        }
    };
    struct Awaiter {
        std::shared_ptr<Waiter> waiter;
        bool await_ready() const noexcept { return waiter->fired; }
        void await_suspend(std::coroutine_handle<> h) { waiter->handle = h; }
        void await_resume() const noexcept {}
    };

    static void wake(std::shared_ptr<Waiter> waiter) {
        if (!waiter) return;
        postToMain([waiter] { waiter->fire(); });
    }

    mutable std::mutex m_mutex;
    std::deque<T> m_items;
    bool m_closed = false;
    std::shared_ptr<Waiter> m_waiter;
};

} // namespace pontavo
