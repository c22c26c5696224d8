/*
 * Holds a record's fields by name, together with the keys changed since and the data set by the
 * server. Writes go through set, which keeps the changed keys and the encoded copy in step with
 * the fields; the typed readers all go through value.
 */
#include "platform/clouddb/CloudRecord.h"

#include "platform/clouddb/FieldCodec.h"

namespace pontavo::clouddb {

// The variant's index is the kind, so FieldKind must list its values in the order of FieldValue's
// alternatives.
FieldKind kindOf(const FieldValue& value) { return static_cast<FieldKind>(value.index()); }

Record::Record(QString recordType, RecordID id) : m_id(std::move(id)), m_type(std::move(recordType)) {}

// Unlike set, this does not enter the given fields in m_changedKeys.
Record::Record(QString recordType, RecordID id, std::map<QString, FieldValue> fields)
    : m_id(std::move(id)), m_type(std::move(recordType)), m_fields(std::move(fields)) {}

void Record::set(const QString& key, std::optional<FieldValue> value) {
    if (value) m_fields.insert_or_assign(key, std::move(*value));
    else m_fields.erase(key);
    // Noted for a removal as well, even of a key that was not there.
    m_changedKeys.insert(key);
    // Bytes encoded earlier describe the old fields and must not outlive a change.
    m_encoded.bytes.reset();
}

const FieldValue* Record::value(const QString& key) const {
    auto it = m_fields.find(key);
    return it == m_fields.end() ? nullptr : &it->second;
}

namespace {
template<typename T>
std::optional<T> typed(const Record& r, const QString& key) {
    const FieldValue* v = r.value(key);
    if (!v) return std::nullopt;
    // Nothing is converted: a qint64 field read through real() gives nullopt, just like a missing
    // key.
    if (auto* p = std::get_if<T>(v)) return *p;
    return std::nullopt;
}
} // namespace

std::optional<QString> Record::string(const QString& key) const { return typed<QString>(*this, key); }
std::optional<qint64> Record::int64(const QString& key) const { return typed<qint64>(*this, key); }
std::optional<double> Record::real(const QString& key) const { return typed<double>(*this, key); }
std::optional<QDateTime> Record::date(const QString& key) const { return typed<QDateTime>(*this, key); }
std::optional<QByteArray> Record::bytes(const QString& key) const { return typed<QByteArray>(*this, key); }
std::optional<Asset> Record::asset(const QString& key) const { return typed<Asset>(*this, key); }
std::optional<QStringList> Record::stringList(const QString& key) const { return typed<QStringList>(*this, key); }

void Record::encodeFieldsAhead() { m_encoded.bytes = encodeFieldsWithoutAssets(m_fields); }

void Record::setServerFields(QString changeTag, QDateTime created, QDateTime modified) {
    m_changeTag = std::move(changeTag);
    m_created = std::move(created);
    m_modified = std::move(modified);
}

} // namespace pontavo::clouddb
