#pragma once

#include "platform/Error.h"

namespace pontavo {

// A line could not be written to the agent's standard input (it has exited, or never started).
class AgentWriteError : public Error {
public:
    explicit AgentWriteError(int error);
    int errorNumber() const { return m_errno; }

private:
    int m_errno;
};

} // namespace pontavo
