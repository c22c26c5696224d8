#pragma once

#include "platform/async/Task.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>
#include <optional>
#include <stdexcept>

namespace pontavo::test {

// Runs the event loop until `done()` holds or the time runs out; false on a time-out.
inline bool runUntil(const std::function<bool()>& done,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

// Processes what is queued right now (posted resumptions and what they post in turn).
inline void settle(int rounds = 20) {
    for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

namespace detail {
template<typename T>
struct Outcome {
    bool finished = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
};

// The outcome lives on the heap: a task that outlives a timed-out test writes into it safely.
template<typename T>
Task<void> capture(Task<T> task, std::shared_ptr<Outcome<T>> out) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            out->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        out->error = std::current_exception();
    }
    out->finished = true;
}
} // namespace detail

// Runs a task to its end on the event loop and returns its result (rethrowing its error).
// A task that does not finish in time throws a runtime_error, which fails the test.
template<typename T>
T runTask(Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto out = std::make_shared<detail::Outcome<T>>();
    detail::capture<T>(std::move(task), out);
    if (!runUntil([&] { return out->finished; }, timeout)) throw std::runtime_error("task did not finish in time");
    if (out->error) std::rethrow_exception(out->error);
    if constexpr (!std::is_void_v<T>) return std::move(*out->value);
}

} // namespace pontavo::test
