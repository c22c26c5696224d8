#pragma once

#include "platform/clouddb/CloudRecord.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace pontavo::cloudtool {

// A record as JSON: {"recordName", "recordType", "changeTag", "creationDate",
// "modificationDate", "fields": {key: {"string"|"int64"|"double"|"date"|"bytes"|"asset"|
// "stringList": value}}}. Dates are ISO-8601 in UTC, bytes are Base64, assets are file paths.
QJsonObject recordToJson(const clouddb::Record& record);

// Reads a record written by hand: typed values as above, or plain JSON strings, integers,
// other numbers and lists of strings; null clears a key. Every key listed counts as changed.
// On failure returns nullopt and sets `error` to a German sentence.
std::optional<clouddb::Record> recordFromJson(const QJsonObject& json, const clouddb::ZoneID& zone, QString& error);

} // namespace pontavo::cloudtool
