#pragma once

#include "platform/Error.h"
#include "platform/async/Task.h"

#include <QString>

#include <concepts>

namespace pontavo {

// An exception that escapes a detached task: one host-log line, or a warning on standard error
// while the host log is off.
void reportTaskError(const QString& text);

namespace detail {

template<typename T>
Task<void> spawnTask(Task<T> task) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        reportTaskError(debugText(e));
    } catch (...) {
        reportTaskError(QStringLiteral("unbekannter Fehler"));
    }
}

// The callable is moved into this frame so a lambda's captures outlive its first suspension.
template<typename F>
Task<void> spawnCallable(F f) {
    try {
        co_await f();
    } catch (const std::exception& e) {
        reportTaskError(debugText(e));
    } catch (...) {
        reportTaskError(QStringLiteral("unbekannter Fehler"));
    }
}

} // namespace detail

// Runs a task detached. An escaping exception becomes one report line, never a crash.
template<typename T>
void spawn(Task<T>&& task) {
    detail::spawnTask(std::move(task));
}

// Runs `f()` (a callable returning a Task) detached, keeping the callable alive until the end.
template<typename F>
    requires std::invocable<F&>
void spawn(F f) {
    detail::spawnCallable(std::move(f));
}

} // namespace pontavo
