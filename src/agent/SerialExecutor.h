#pragma once

#include "platform/async/Background.h"
#include "platform/async/MainThread.h"
#include "platform/async/Task.h"

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>

namespace pontavo {

// One thread of its own that runs jobs one at a time in the order they were handed in. The
// owner of a process does its blocking I/O here so the main thread never waits on a pipe.
// Jobs still queued when the executor is destroyed run to their end first.
class SerialExecutor {
public:
    SerialExecutor();
    ~SerialExecutor();
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    void post(std::function<void()> job);

    // Runs `fn` on the executor and resumes the awaiting coroutine on the main thread with its
    // result or exception. `fn` must capture copies, never `this` of its caller.
    template<typename F>
    auto run(F fn) -> Task<std::invoke_result_t<F&>> {
        using T = std::invoke_result_t<F&>;
        // A named awaiter: GCC 12 mishandles temporaries with destructors inside co_await.
        Awaiter<T, F> awaiter{this, std::make_shared<detail::BackgroundState<T>>(), std::move(fn)};
        if constexpr (std::is_void_v<T>) {
            co_await awaiter;
        } else {
            T value = co_await awaiter;
            co_return value;
        }
    }

private:
    template<typename T, typename F>
    struct Awaiter {
        SerialExecutor* executor;
        std::shared_ptr<detail::BackgroundState<T>> state;
        F fn;

        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) {
            state->handle = h;
            executor->post([st = state, f = std::move(fn)]() mutable {
                try {
                    if constexpr (std::is_void_v<T>) {
                        f();
                    } else {
                        st->value.emplace(f());
                    }
                } catch (...) {
                    st->error = std::current_exception();
                }
                postToMain([st] { st->handle.resume(); });
            });
        }
        T await_resume() {
            if (state->error) std::rethrow_exception(state->error);
            if constexpr (!std::is_void_v<T>) return std::move(*state->value);
        }
    };

    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace pontavo
