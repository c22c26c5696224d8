/*
 * Runs posted jobs in order on one detached thread. Executor and thread share a State: post adds
 * to its queue, and the destructor marks it closed without waiting for the thread.
 */
#include "platform/async/SerialExecutor.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace pontavo {

struct SerialExecutor::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool closed = false;
};

SerialExecutor::SerialExecutor() : m_state(std::make_shared<State>()) {
    // Captures the shared state rather than this, since the thread can outlive the executor.
    std::thread([state = m_state] {
        while (true) {
            std::function<void()> job;
            {
                std::unique_lock lock(state->mutex);
                state->wake.wait(lock, [&] { return state->closed || !state->jobs.empty(); });
                if (state->jobs.empty()) return; // closed and drained
                job = std::move(state->jobs.front());
                state->jobs.pop_front();
            }
            // Runs outside the lock, so post does not wait for a running job.
            job();
        }
    }).detach();
}

SerialExecutor::~SerialExecutor() {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->closed = true;
    }
    m_state->wake.notify_all();
}

void SerialExecutor::post(std::function<void()> job) {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->jobs.push_back(std::move(job));
    }
    m_state->wake.notify_one();
}

} // namespace pontavo
