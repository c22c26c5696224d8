#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace pontavo {

// A command's JSON payload read from its UTF-8 text: the object, or nothing when the text is
// valid JSON of another kind (an array, a string, a number, true, false, null). Text that is
// no JSON at all throws JsonError with the reader's own message. Each command turns "nothing"
// into its own error.
std::optional<QJsonObject> readPayloadObject(const QString& text);

} // namespace pontavo
