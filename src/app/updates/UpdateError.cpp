#include "app/updates/UpdateError.h"

namespace pontavo {

UpdateError::UpdateError(Kind kind, QString message, QString localized)
    : Error(std::move(localized)), m_kind(kind), m_message(std::move(message)) {}

UpdateError UpdateError::notInstallable(const QString& message) { return {Kind::NotInstallable, message, message}; }

UpdateError UpdateError::badDownload(const QString& message) {
    return {Kind::BadDownload, message, QStringLiteral("Der Download ist fehlgeschlagen: ") + message};
}

UpdateError UpdateError::rejected(const QString& message) {
    return {Kind::Rejected, message, QStringLiteral("Das Update wurde abgelehnt: ") + message};
}

UpdateError UpdateError::toolFailed(const QString& tool, const QString& output) {
    return {Kind::ToolFailed, output, tool + QStringLiteral(" ist fehlgeschlagen: ") + output};
}

} // namespace pontavo
