#pragma once

#include <functional>
#include <memory>
#include <stop_token>

namespace pontavo {

using StopToken = std::stop_token;

// Owner side of a cancellation. A source made from a parent token is stopped as soon as the
// parent is. Callbacks registered on a token may run on any thread: they only post work.
class StopSource {
public:
    StopSource();
    explicit StopSource(const StopToken& parent);
    StopSource(StopSource&&) noexcept;
    StopSource& operator=(StopSource&&) noexcept;
    ~StopSource();

    StopToken token() const { return m_source.get_token(); }
    bool requestStop() { return m_source.request_stop(); }
    bool stopRequested() const { return m_source.stop_requested(); }

private:
    std::stop_source m_source;
    std::unique_ptr<std::stop_callback<std::function<void()>>> m_link;
};

} // namespace pontavo
