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
        return runScheduled([this](std::function<void()> job) { post(std::move(job)); }, std::move(fn));
    }

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace pontavo
