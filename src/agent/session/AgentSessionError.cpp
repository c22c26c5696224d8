/*
 * Gives the error its two texts as it is built: a German sentence chosen by code and a fixed
 * English one, both passed to Error.
 */
#include "agent/session/AgentSessionError.h"

namespace pontavo {

namespace {
QString describe(AgentSessionError::Code code) {
    switch (code) {
    case AgentSessionError::Code::invalidPromptInput:
        return QStringLiteral("Die Anfrage des Agenten hat ein unerwartetes Format.");
    }
    return {};
}
} // namespace

AgentSessionError::AgentSessionError(Code code)
    : Error(describe(code), QStringLiteral("agent request: unexpected input format")), m_code(code) {}

} // namespace pontavo
