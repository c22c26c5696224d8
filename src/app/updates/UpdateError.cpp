/*
 * Builds the errors of the update path through four named factories over one private constructor.
 * The bare message stays readable through `message()`, while the base class receives German text.
 */
#include "app/updates/UpdateError.h"

namespace pontavo {

UpdateError::UpdateError(Kind kind, QString message, QString localized)
    : Error(std::move(localized)), m_kind(kind), m_message(std::move(message)) {}

UpdateError UpdateError::notInstallable(const QString& message) { return {Kind::notInstallable, message, message}; }

UpdateError UpdateError::badDownload(const QString& message) {
    return {Kind::badDownload, message, QStringLiteral("Der Download ist fehlgeschlagen: ") + message};
}

UpdateError UpdateError::rejected(const QString& message) {
    return {Kind::rejected, message, QStringLiteral("Das Update wurde abgelehnt: ") + message};
}

// The tool's name goes only into the German text; `message()` returns the output alone.
UpdateError UpdateError::toolFailed(const QString& tool, const QString& output) {
    return {Kind::toolFailed, output, tool + QStringLiteral(" ist fehlgeschlagen: ") + output};
}

} // namespace pontavo
