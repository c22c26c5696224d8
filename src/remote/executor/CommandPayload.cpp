#include "remote/executor/CommandPayload.h"

#include "platform/Json.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace pontavo {

std::optional<QJsonObject> readPayloadObject(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error == QJsonParseError::NoError) {
        if (document.isObject()) return document.object();
        return std::nullopt;
    }
    // The document reader refuses a top-level scalar; inside an array it is a plain value.
    QJsonParseError wrappedError;
    const QJsonDocument wrapped = QJsonDocument::fromJson('[' + bytes + ']', &wrappedError);
    if (wrappedError.error == QJsonParseError::NoError && wrapped.array().size() == 1) return std::nullopt;
    throw JsonError(error);
}

} // namespace pontavo
