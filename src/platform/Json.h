#pragma once

#include "platform/Error.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <optional>
#include <string_view>

namespace pontavo {

// JSON that could not be read (or written). Carries the parser's own message and position.
class JsonError : public Error {
public:
    explicit JsonError(const QJsonParseError& error);
    explicit JsonError(QString reason);

    QJsonParseError::ParseError code() const { return m_code; }

private:
    QJsonParseError::ParseError m_code = QJsonParseError::NoError;
};

// Parses bytes whose top level is an object or an array; throws JsonError otherwise.
QJsonDocument parseJsonDocument(const QByteArray& bytes);

// The same without throwing: nothing when the bytes are not such a document.
std::optional<QJsonDocument> tryParseJsonDocument(const QByteArray& bytes);

// JSON text whose numbers all fit the fast parsers: an integer beyond 64 bits becomes the
// nearest double, a number beyond a double's range the largest finite double of its sign.
// Nothing when every number fits already (or the text ends inside a string). Valid JSON stays
// valid; strings are left as they are.
std::optional<QByteArray> numbersWithinRange(std::string_view json);

} // namespace pontavo
