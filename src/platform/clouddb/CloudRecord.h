#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <compare>
#include <map>
#include <optional>
#include <set>
#include <variant>

namespace pontavo::clouddb {

// The current user's zones are owned by this name.
inline const QString kDefaultOwner = QStringLiteral("__defaultOwner__");

struct ZoneID {
    QString zoneName;
    QString ownerName = kDefaultOwner;
    friend bool operator==(const ZoneID&, const ZoneID&) = default;
    friend auto operator<=>(const ZoneID& a, const ZoneID& b) {
        return std::tie(a.zoneName, a.ownerName) <=> std::tie(b.zoneName, b.ownerName);
    }
};

struct RecordID {
    QString recordName;
    ZoneID zone;
    friend bool operator==(const RecordID&, const RecordID&) = default;
    friend auto operator<=>(const RecordID& a, const RecordID& b) {
        return std::tie(a.zone, a.recordName) <=> std::tie(b.zone, b.recordName);
    }
};

// A file attached to a record. When saving, `filePath` is the caller's file, which the database
// copies; in fetched records it is the database's own copy.
struct Asset {
    QString filePath;
    friend bool operator==(const Asset&, const Asset&) = default;
};

// The field kinds a record can hold.
using FieldValue = std::variant<QString, qint64, double, QDateTime, QByteArray, Asset, QStringList>;

enum class FieldKind { String, Int64, Double, Date, Bytes, Asset, StringList };
FieldKind kindOf(const FieldValue& value);

// One cloud record: an ID, a type and typed fields. It remembers which keys were set since it
// was made or fetched, for the changed-keys save policy.
class Record {
public:
    Record() = default;
    Record(QString recordType, RecordID id);
    // A record as the database hands it out: these fields, none of them counted as changed.
    Record(QString recordType, RecordID id, std::map<QString, FieldValue> fields);

    const RecordID& recordID() const { return m_id; }
    const QString& recordType() const { return m_type; }

    // Sets a field (or clears it with nullopt) and marks the key as changed.
    void set(const QString& key, std::optional<FieldValue> value);
    const FieldValue* value(const QString& key) const; // nullptr when the key is unset
    bool has(const QString& key) const { return value(key) != nullptr; }
    const std::map<QString, FieldValue>& fields() const { return m_fields; }

    // Typed reads: absent when the key is unset or holds another kind.
    std::optional<QString> string(const QString& key) const;
    std::optional<qint64> int64(const QString& key) const;
    std::optional<double> real(const QString& key) const;
    std::optional<QDateTime> date(const QString& key) const;
    std::optional<QByteArray> bytes(const QString& key) const;
    std::optional<Asset> asset(const QString& key) const;
    std::optional<QStringList> stringList(const QString& key) const;

    // Keys set (or cleared) since the record was made or fetched.
    const std::set<QString>& changedKeys() const { return m_changedKeys; }
    void clearChangedKeys() { m_changedKeys.clear(); }

    // Set by the database.
    const QString& changeTag() const { return m_changeTag; }
    const QDateTime& creationDate() const { return m_created; }
    const QDateTime& modificationDate() const { return m_modified; }
    void setServerFields(QString changeTag, QDateTime created, QDateTime modified);

    // Encodes the fields now, as a save of all keys stores them, so that the save only writes
    // the bytes: a record built on another thread is encoded there. Any change of a field drops
    // them. Fields that hold an asset are not encoded ahead (stored by their copy's name).
    void encodeFieldsAhead();
    const QByteArray* fieldsEncodedAhead() const { return m_encoded.bytes ? &*m_encoded.bytes : nullptr; }

    friend bool operator==(const Record&, const Record&) = default;

private:
    // Derived from the fields: two records with the same fields are equal whether or not
    // either was encoded ahead.
    struct EncodedAhead {
        std::optional<QByteArray> bytes;
        friend bool operator==(const EncodedAhead&, const EncodedAhead&) { return true; }
    };

    RecordID m_id;
    QString m_type;
    std::map<QString, FieldValue> m_fields;
    std::set<QString> m_changedKeys;
    QString m_changeTag;
    QDateTime m_created;
    QDateTime m_modified;
    EncodedAhead m_encoded;
};

// A position in a zone's change history. Opaque to callers; stable across restarts.
struct ChangeToken {
    QByteArray data;
    friend bool operator==(const ChangeToken&, const ChangeToken&) = default;
};

// The raw values are the ones the defaults and peers use.
enum class SavePolicy { IfServerRecordUnchanged = 0, ChangedKeys = 1, AllKeys = 2 };

} // namespace pontavo::clouddb
