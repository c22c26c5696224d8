#pragma once

#include "platform/clouddb/CloudRecord.h"

#include <QByteArray>
#include <QVariantMap>

#include <map>
#include <optional>

namespace pontavo::clouddb {

using FieldMap = std::map<QString, FieldValue>;

// The stored form of a record's fields: one blob per record. Assets are stored by the name
// of their copy in the asset folder, never by a caller's path.
QByteArray encodeFields(const FieldMap& fields);
// The same in one walk for fields that hold no asset; nullopt when one does.
std::optional<QByteArray> encodeFieldsWithoutAssets(const FieldMap& fields);
std::optional<FieldMap> decodeFields(const QByteArray& blob); // nullopt: not a field blob

// The stored form of a key-value store's dictionary; values keep their types.
QByteArray encodeDictionary(const QVariantMap& map);
std::optional<QVariantMap> decodeDictionary(const QByteArray& blob); // nullopt: not a dictionary blob

} // namespace pontavo::clouddb
