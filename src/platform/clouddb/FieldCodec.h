#pragma once

#include "platform/clouddb/CloudRecord.h"

#include <QByteArray>

#include <map>
#include <optional>

namespace pontavo::clouddb {

using FieldMap = std::map<QString, FieldValue>;

// The stored form of a record's fields: one blob per record. Assets are stored by the name
// of their copy in the asset folder, never by a caller's path.
QByteArray encodeFields(const FieldMap& fields);
std::optional<FieldMap> decodeFields(const QByteArray& blob); // nullopt: not a field blob

} // namespace pontavo::clouddb
