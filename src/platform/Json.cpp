#include "platform/Json.h"

namespace pontavo {

JsonError::JsonError(const QJsonParseError& error)
    : Error(QStringLiteral("Ungültiges JSON an Position %1: %2").arg(error.offset).arg(error.errorString()),
            QStringLiteral("JSON parse error at offset %1: %2").arg(error.offset).arg(error.errorString())),
      m_code(error.error) {}

JsonError::JsonError(QString reason)
    : Error(QStringLiteral("Ungültiges JSON: %1").arg(reason), QStringLiteral("JSON error: %1").arg(reason)) {}

QJsonDocument parseJsonDocument(const QByteArray& bytes) {
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) throw JsonError(error);
    if (doc.isNull()) throw JsonError(QStringLiteral("leeres Dokument"));
    return doc;
}

std::optional<QJsonDocument> tryParseJsonDocument(const QByteArray& bytes) {
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || doc.isNull()) return std::nullopt;
    return doc;
}

} // namespace pontavo
