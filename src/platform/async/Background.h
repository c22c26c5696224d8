#pragma once

#include "platform/async/MainThread.h"
#include "platform/async/Task.h"

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

class QThreadPool;

namespace pontavo {

// The dedicated pool for blocking work (file reads, tools, image work).
QThreadPool& backgroundPool();
void runInPool(std::function<void()> job);

namespace detail {

template<typename T>
struct BackgroundState {
    std::coroutine_handle<> handle;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
};

// Hands `job` to whatever runs it (the pool, a serial executor's thread).
using JobScheduler = std::function<void(std::function<void()>)>;

template<typename T, typename F>
struct BackgroundAwaiter {
    JobScheduler schedule;
    std::shared_ptr<BackgroundState<T>> state;
    F fn;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        state->handle = h;
        schedule([st = state, f = std::move(fn)]() mutable {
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

} // namespace detail

// Runs `fn` through `schedule` and resumes the awaiting coroutine on the main thread with its
// result (or its exception). `fn` must capture copies, never `this`.
template<typename F>
auto runScheduled(detail::JobScheduler schedule, F fn) -> Task<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    // Named first: GCC 12 and co_await temporaries (CONTRIBUTING.md).
    detail::BackgroundAwaiter<T, F> awaiter{std::move(schedule), std::make_shared<detail::BackgroundState<T>>(),
                                            std::move(fn)};
    // Moved in: the task's promise copies an awaiter it is handed by name, and with it every
    // byte the job holds (a slice of records, say), on this thread.
    if constexpr (std::is_void_v<T>) {
        co_await std::move(awaiter);
    } else {
        T value = co_await std::move(awaiter);
        co_return value;
    }
}

// Runs `fn` on the background pool and resumes on the main thread with its result.
template<typename F>
auto inBackground(F fn) -> Task<std::invoke_result_t<F&>> {
    return runScheduled(runInPool, std::move(fn));
}

} // namespace pontavo
