/*
 * Turns an errno value into a write error with two texts: a German sentence, where EPIPE and EBADF
 * both read as an agent no longer running, and an English one worded by strerror.
 */
#include "agent/session/AgentWriteError.h"

#include <cerrno>
#include <cstring>

namespace pontavo {

namespace {
QString describe(int error) {
    if (error == EPIPE || error == EBADF) return QStringLiteral("Der Agent läuft nicht mehr.");
    return QStringLiteral("Die Nachricht an den Agenten konnte nicht geschrieben werden (Fehler %1).").arg(error);
}
} // namespace

AgentWriteError::AgentWriteError(int error)
    : Error(describe(error),
            QStringLiteral("write to agent stdin failed: %1").arg(QString::fromLocal8Bit(std::strerror(error)))),
      m_errno(error) {}

} // namespace pontavo
