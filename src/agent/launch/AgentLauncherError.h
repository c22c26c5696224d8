#pragma once

#include "platform/Error.h"

namespace pontavo {

// Why the agent's command line could not be found out.
class AgentLauncherError : public Error {
public:
    enum class Code { dryRunFailed, unparsable };

    // DryRunFailed: the dry run's output (without its environment lines); Unparsable: the reason.
    AgentLauncherError(Code code, QString payload);

    Code code() const { return m_code; }
    const QString& payload() const { return m_payload; }

private:
    Code m_code;
    QString m_payload;
};

} // namespace pontavo
