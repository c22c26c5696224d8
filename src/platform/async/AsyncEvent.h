#pragma once

#include <coroutine>
#include <vector>

namespace pontavo {

// A one-shot flag on the main thread that coroutines can await. `set` resumes every waiter
// through the event queue, never inline.
class AsyncEvent {
public:
    void set();
    bool isSet() const { return m_set; }

    struct Awaiter {
        AsyncEvent& event;
        bool await_ready() const noexcept { return event.m_set; }
        void await_suspend(std::coroutine_handle<> h) { event.m_waiters.push_back(h); }
        void await_resume() const noexcept {}
    };
    Awaiter operator co_await() { return Awaiter{*this}; }

private:
    bool m_set = false;
    std::vector<std::coroutine_handle<>> m_waiters;
};

} // namespace pontavo
