/*
 * Links a stop source to a parent token by a callback holding a copy of the std::stop_source,
 * which shares its state and so survives moves.
 */
#include "platform/async/Stop.h"

namespace pontavo {

StopSource::StopSource() = default;

StopSource::StopSource(const StopToken& parent) {
    if (parent.stop_possible()) {
        m_link = std::make_unique<std::stop_callback<std::function<void()>>>(
            parent, std::function<void()>([s = m_source]() mutable { s.request_stop(); }));
    }
}

StopSource::StopSource(StopSource&&) noexcept = default;
StopSource& StopSource::operator=(StopSource&&) noexcept = default;
StopSource::~StopSource() = default;

} // namespace pontavo
