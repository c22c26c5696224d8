/*
 * Composes the German message of a launcher error from its code and payload, once, at
 * construction.
 */
#include "agent/launch/AgentLauncherError.h"

namespace pontavo {

namespace {
QString describe(AgentLauncherError::Code code, const QString& payload) {
    switch (code) {
    case AgentLauncherError::Code::dryRunFailed:
        return QStringLiteral("mcpbridge run-agent --dry-run ist fehlgeschlagen: ") + payload;
    case AgentLauncherError::Code::unparsable:
        return QStringLiteral("Agent-Aufruf nicht lesbar: ") + payload;
    }
    return payload;
}
} // namespace

// The base class is initialised before the members, so describe still reads the full payload
// before it is moved into m_payload.
AgentLauncherError::AgentLauncherError(Code code, QString payload)
    : Error(describe(code, payload)), m_code(code), m_payload(std::move(payload)) {}

} // namespace pontavo
