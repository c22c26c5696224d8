#pragma once

#include "platform/Error.h"

#include <QHash>

namespace pontavo {

// A request of the agent the host cannot work with.
class AgentSessionError : public Error {
public:
    enum class Code { invalidPromptInput };

    explicit AgentSessionError(Code code);

    Code code() const { return m_code; }
    friend bool operator==(const AgentSessionError& a, const AgentSessionError& b) { return a.m_code == b.m_code; }

private:
    Code m_code;
};

inline size_t qHash(AgentSessionError::Code code, size_t seed = 0) noexcept {
    return ::qHash(static_cast<int>(code), seed);
}

} // namespace pontavo
