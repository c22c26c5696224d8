/*
 * Translates cloud records to JSON and back. Going out, each field value is wrapped in an object
 * whose single key names its type, so that reading it back needs no guessing; coming in, plain
 * JSON values are accepted as well and their type is inferred. recordFromJson checks the name, the
 * type and the shape of the fields first, then converts one field after another and stops at the
 * first bad one, whose message travels back through the shared error reference. A new kind of
 * field value needs a branch in both directions.
 */
#include "RecordJson.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonValue>

#include <cmath>

namespace pontavo::cloudtool {

using namespace clouddb;

namespace {

// An invalid time becomes an empty text, so a record without dates still has both date keys in its
// JSON.
QString isoDate(const QDateTime& t) { return t.isValid() ? t.toUTC().toString(Qt::ISODateWithMs) : QString(); }

// The branch is picked at compile time for each type the variant can hold. The last one has no
// test of its own, so a type added to FieldValue would end up there and be treated as a list of
// texts.
QJsonObject valueToJson(const FieldValue& value) {
    return std::visit(
        [](const auto& v) -> QJsonObject {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, QString>) return {{QStringLiteral("string"), v}};
            else if constexpr (std::is_same_v<T, qint64>) return {{QStringLiteral("int64"), v}};
            else if constexpr (std::is_same_v<T, double>) return {{QStringLiteral("double"), v}};
            else if constexpr (std::is_same_v<T, QDateTime>) return {{QStringLiteral("date"), isoDate(v)}};
            else if constexpr (std::is_same_v<T, QByteArray>)
                return {{QStringLiteral("bytes"), QString::fromLatin1(v.toBase64())}};
            else if constexpr (std::is_same_v<T, Asset>) return {{QStringLiteral("asset"), v.filePath}};
            else return {{QStringLiteral("stringList"), QJsonArray::fromStringList(v)}};
        },
        value);
}

// One item that is not text rejects the whole list, while an empty array is a valid empty list.
std::optional<QStringList> stringList(const QJsonValue& v) {
    if (!v.isArray()) return std::nullopt;
    QStringList out;
    for (const QJsonValue& item : v.toArray()) {
        if (!item.isString()) return std::nullopt;
        out << item.toString();
    }
    return out;
}

std::optional<qint64> integer(const QJsonValue& v) {
    // Integers are also taken as text, so {"int64": "42"} works. Text that is no number or does
    // not fit into 64 bits gives nullopt.
    if (v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().toLongLong(&ok);
        return ok ? std::optional(n) : std::nullopt;
    }
    if (!v.isDouble()) return std::nullopt;
    const QVariant raw = v.toVariant();
    // Qt keeps whole JSON numbers as 64-bit integers. Using that value directly avoids the detour
    // through double, which would round large ones.
    if (raw.typeId() == QMetaType::LongLong || raw.typeId() == QMetaType::Int) return raw.toLongLong();
    const double d = v.toDouble();
    // For numbers held as double: 2.5 is refused for its fraction, and anything beyond 9.0e15
    // because doubles stop representing every integer at 2^53, slightly above that limit.
    if (std::trunc(d) != d || std::abs(d) > 9.0e15) return std::nullopt;
    return static_cast<qint64>(d);
}

// nullopt with `error` set: unusable; a present optional holding nullopt: clear the key.
std::optional<std::optional<FieldValue>> valueFromJson(const QString& key, const QJsonValue& v, QString& error) {
    // Returns the outer nullopt, the one that means failure, after naming the field in the
    // message.
    auto bad = [&](const QString& what) {
        error = QStringLiteral("Feld „%1“: %2").arg(key, what);
        return std::nullopt;
    };
    // The inner type is spelled out on purpose: a bare std::nullopt here would mean failure, not a
    // key to clear.
    if (v.isNull()) return std::optional<FieldValue>();
    if (v.isString()) return std::optional<FieldValue>(v.toString());
    if (v.isDouble()) {
        // A bare number becomes an int64 only if Qt holds it as an integer, so 3 is an int64 and
        // 0.5 a double. To store a whole number as double, write {"double": 3}.
        if (const auto n = integer(v); n && v.toVariant().typeId() != QMetaType::Double) return std::optional<FieldValue>(*n);
        return std::optional<FieldValue>(v.toDouble());
    }
    if (v.isArray()) {
        if (auto list = stringList(v)) return std::optional<FieldValue>(*list);
        return bad(QStringLiteral("eine Liste darf nur Texte enthalten."));
    }
    // The check for exactly one key is what allows begin() to be read below without looking for
    // the end.
    if (!v.isObject() || v.toObject().size() != 1) {
        return bad(QStringLiteral("erwartet wird ein Wert oder ein Objekt mit genau einer Art "
                                  "(string, int64, double, date, bytes, asset, stringList)."));
    }
    const QJsonObject o = v.toObject();
    const QString kind = o.begin().key();
    const QJsonValue x = o.begin().value();
    if (kind == QLatin1String("string")) {
        if (x.isString()) return std::optional<FieldValue>(x.toString());
        return bad(QStringLiteral("string erwartet einen Text."));
    }
    if (kind == QLatin1String("int64")) {
        if (const auto n = integer(x)) return std::optional<FieldValue>(*n);
        return bad(QStringLiteral("int64 erwartet eine ganze Zahl."));
    }
    if (kind == QLatin1String("double")) {
        if (x.isDouble()) return std::optional<FieldValue>(x.toDouble());
        return bad(QStringLiteral("double erwartet eine Zahl."));
    }
    if (kind == QLatin1String("date")) {
        // Times with an offset are accepted and normalised: 13:00+01:00 is stored as 12:00 UTC.
        const QDateTime t = QDateTime::fromString(x.toString(), Qt::ISODateWithMs);
        if (x.isString() && t.isValid()) return std::optional<FieldValue>(t.toUTC());
        return bad(QStringLiteral("date erwartet ein Datum nach ISO 8601, etwa 2025-01-31T12:00:00.000Z."));
    }
    if (kind == QLatin1String("bytes")) {
        const auto decoded = QByteArray::fromBase64Encoding(x.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        // The isString() test is needed because toString() turns a number into an empty text,
        // which would decode to empty bytes without an error.
        if (x.isString() && decoded) return std::optional<FieldValue>(*decoded);
        return bad(QStringLiteral("bytes erwartet Base64."));
    }
    if (kind == QLatin1String("asset")) {
        // A relative path is resolved against the current folder of this process. Whether the file
        // exists is not checked here.
        if (x.isString() && !x.toString().isEmpty())
            return std::optional<FieldValue>(Asset{QFileInfo(x.toString()).absoluteFilePath()});
        return bad(QStringLiteral("asset erwartet einen Dateipfad."));
    }
    if (kind == QLatin1String("stringList")) {
        if (auto list = stringList(x)) return std::optional<FieldValue>(*list);
        return bad(QStringLiteral("stringList erwartet eine Liste von Texten."));
    }
    return bad(QStringLiteral("unbekannte Art „%1“.").arg(kind));
}

} // namespace

// The zone is not part of the JSON, which is why recordFromJson gets it from its caller.
QJsonObject recordToJson(const Record& record) {
    QJsonObject fields;
    for (const auto& [key, value] : record.fields()) fields.insert(key, valueToJson(value));
    return QJsonObject{
        {QStringLiteral("recordName"), record.recordID().recordName},
        {QStringLiteral("recordType"), record.recordType()},
        {QStringLiteral("changeTag"), record.changeTag()},
        {QStringLiteral("creationDate"), isoDate(record.creationDate())},
        {QStringLiteral("modificationDate"), isoDate(record.modificationDate())},
        {QStringLiteral("fields"), fields},
    };
}

std::optional<Record> recordFromJson(const QJsonObject& json, const ZoneID& zone, QString& error) {
    const QString name = json.value(QStringLiteral("recordName")).toString();
    const QString type = json.value(QStringLiteral("recordType")).toString();
    // toString() gives an empty text for a missing key and for a value of another type, so this
    // covers both.
    if (name.isEmpty() || type.isEmpty()) {
        error = QStringLiteral("Der Datensatz braucht „recordName“ und „recordType“ als Texte.");
        return std::nullopt;
    }
    const QJsonValue fields = json.value(QStringLiteral("fields"));
    // Leaving "fields" out is allowed and gives a record without field values; an explicit null is
    // not undefined and is refused.
    if (!fields.isUndefined() && !fields.isObject()) {
        error = QStringLiteral("„fields“ muss ein Objekt sein.");
        return std::nullopt;
    }
    Record record(type, RecordID{name, zone});
    const QJsonObject o = fields.toObject();
    for (auto it = o.begin(); it != o.end(); ++it) {
        auto value = valueFromJson(it.key(), it.value(), error);
        // Tests only the outer optional. A present one that is empty inside passes on to set(),
        // which is how null clears a key.
        if (!value) return std::nullopt;
        record.set(it.key(), *value);
    }
    // Only the change tag matters for saving; the dates are the database's.
    record.setServerFields(json.value(QStringLiteral("changeTag")).toString(), {}, {});
    return record;
}

} // namespace pontavo::cloudtool
