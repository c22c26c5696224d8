#pragma once

#include "platform/async/AsyncEvent.h"
#include "platform/async/Task.h"

#include <deque>
#include <memory>
#include <utility>

namespace pontavo {

// A lock for coroutines on the main thread: `lock` waits, without blocking the thread, until
// every earlier holder has let go, in the order they asked. The guard lets go when it ends.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* mutex) : m_mutex(mutex) {}
        Guard(Guard&& other) noexcept : m_mutex(std::exchange(other.m_mutex, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                m_mutex = std::exchange(other.m_mutex, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (auto* mutex = std::exchange(m_mutex, nullptr)) mutex->unlock();
        }

    private:
        AsyncMutex* m_mutex = nullptr;
    };

    bool isLocked() const { return m_locked; }

    Task<Guard> lock() {
        if (!m_locked) {
            m_locked = true;
            co_return Guard(this);
        }
        auto turn = std::make_shared<AsyncEvent>();
        m_waiting.push_back(turn);
        co_await *turn; // the lock is handed over, still held
        co_return Guard(this);
    }

private:
    void unlock() {
        if (m_waiting.empty()) {
            m_locked = false;
            return;
        }
        std::shared_ptr<AsyncEvent> next = std::move(m_waiting.front());
        m_waiting.pop_front();
        next->set();
    }

    bool m_locked = false;
    std::deque<std::shared_ptr<AsyncEvent>> m_waiting;
};

} // namespace pontavo
