/*
 * Sets a flag once and posts each waiting coroutine to the main thread for resumption.
 */
#include "platform/async/AsyncEvent.h"

#include "platform/async/MainThread.h"

namespace pontavo {

void AsyncEvent::set() {
    if (m_set) return;
    m_set = true;
    auto waiters = std::move(m_waiters);
    m_waiters.clear();
    for (auto h : waiters) postToMain([h] { h.resume(); });
}

} // namespace pontavo
