/*
 * Packs a record's fields, or a key-value dictionary, into one byte blob and unpacks it again.
 * Field encoding takes two passes: the sizes are summed first, then a writer fills a buffer of
 * just that length. Decoding reads the same layout through QDataStream, so the size functions, the
 * writer and the decoder have to change together. Both kinds of blob open with a format byte, and
 * a decoder answers nullopt when it finds another one.
 */
#include "platform/clouddb/FieldCodec.h"

#include <QDataStream>
#include <QIODevice>
#include <QtEndian>

#include <bit>
#include <cstring>
#include <limits>

namespace pontavo::clouddb {

namespace {
constexpr quint8 kFormat = 1;
// Dates are kept to the millisecond; an invalid date has its own marker.
constexpr qint64 kInvalidDate = std::numeric_limits<qint64>::min();
} // namespace

namespace {

// Writes the bytes QDataStream (version 6.4, big-endian) writes for the same values, into a
// buffer sized beforehand: through the stream, every value costs several device calls, and
// every save encodes each of its records.
class Writer {
public:
    // A null string or array is this marker alone.
    static constexpr quint32 kNull = 0xffffffff;

    // Also right for a null string, whose size() is 0: the marker takes the same 4 bytes as a
    // length. "ab" takes 4 + 2 * 2 = 8.
    static qsizetype size(const QString& v) { return 4 + 2 * v.size(); }
    static qsizetype size(const QByteArray& v) { return 4 + v.size(); }
    // Must agree byte for byte with value(). A kind added to FieldValue needs its own branch in
    // both, because the last branch here takes whatever is left as 8 bytes.
    static qsizetype size(const FieldValue& value) {
        return std::visit(
            [](const auto& v) -> qsizetype {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, QString> || std::is_same_v<T, QByteArray>) return size(v);
                else if constexpr (std::is_same_v<T, Asset>) return size(v.filePath);
                else if constexpr (std::is_same_v<T, QStringList>) {
                    // The element count comes first, then each string with its own length: {"a",
                    // "bc"} takes 4 + 6 + 8 = 18.
                    qsizetype n = 4;
                    for (const QString& s : v) n += size(s);
                    return n;
                } else return 8; // qint64, double, a date as milliseconds
            },
            value);
    }

    // Borrows the buffer and checks no bounds; the caller provides room for everything written.
    explicit Writer(char* at) : m_at(at) {}
    void u8(quint8 v) { *m_at++ = char(v); }
    void u32(quint32 v) {
        qToBigEndian(v, m_at);
        m_at += 4;
    }
    void i64(qint64 v) {
        qToBigEndian(v, m_at);
        m_at += 8;
    }
    void f64(double v) { i64(std::bit_cast<qint64>(v)); }
    // The length counts bytes, not characters. Null and empty stay distinct: null is the marker,
    // empty is a length of 0.
    void string(const QString& v) {
        if (v.isNull()) return u32(kNull);
        u32(quint32(2 * v.size()));
        qToBigEndian<char16_t>(v.constData(), v.size(), m_at); // utf16() would reallocate a literal
        m_at += 2 * v.size();
    }
    void bytes(const QByteArray& v) {
        if (v.isNull()) return u32(kNull);
        u32(quint32(v.size()));
        std::memcpy(m_at, v.constData(), size_t(v.size()));
        m_at += v.size();
    }
    void value(const FieldValue& value) {
        std::visit(
            [this](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, QString>) string(v);
                else if constexpr (std::is_same_v<T, qint64>) i64(v);
                else if constexpr (std::is_same_v<T, double>) f64(v);
                else if constexpr (std::is_same_v<T, QDateTime>) i64(v.isValid() ? v.toMSecsSinceEpoch() : kInvalidDate);
                else if constexpr (std::is_same_v<T, QByteArray>) bytes(v);
                else if constexpr (std::is_same_v<T, Asset>) string(v.filePath);
                else {
                    u32(quint32(v.size()));
                    for (const QString& s : v) string(s);
                }
            },
            value);
    }
    const char* end() const { return m_at; }

private:
    char* m_at;
};

} // namespace

namespace {

// `total` has to be exact: the buffer starts uninitialized and the writer relies on its length.
QByteArray encodeSized(const FieldMap& fields, qsizetype total) {
    QByteArray out(total, Qt::Uninitialized);
    Writer w(out.data());
    w.u8(kFormat);
    w.u32(quint32(fields.size()));
    for (const auto& [key, value] : fields) {
        w.string(key);
        // The variant's index is the stored kind, read back as a FieldKind: a qint64 has index 1,
        // which is FieldKind::Int64. Reordering either list would change the meaning of blobs
        // already stored.
        w.u8(quint8(value.index()));
        w.value(value);
    }
    Q_ASSERT(w.end() == out.constData() + out.size());
    return out;
}

} // namespace

QByteArray encodeFields(const FieldMap& fields) {
    // Format byte plus field count. A single field "n" holding a qint64 gives 5 + 6 + 1 + 8 = 20
    // bytes.
    qsizetype total = 1 + 4;
    for (const auto& [key, value] : fields) total += Writer::size(key) + 1 + Writer::size(value);
    return encodeSized(fields, total);
}

std::optional<QByteArray> encodeFieldsWithoutAssets(const FieldMap& fields) {
    qsizetype total = 1 + 4;
    for (const auto& [key, value] : fields) {
        // Gives up before any buffer is allocated; LocalModify::prepareSave then copies the asset
        // files and encodes the renamed fields with encodeFields.
        if (std::holds_alternative<Asset>(value)) return std::nullopt;
        total += Writer::size(key) + 1 + Writer::size(value);
    }
    return encodeSized(fields, total);
}

std::optional<FieldMap> decodeFields(const QByteArray& blob) {
    QDataStream s(blob);
    s.setVersion(QDataStream::Qt_6_4);
    quint8 format = 0;
    quint32 count = 0;
    s >> format >> count;
    if (s.status() != QDataStream::Ok || format != kFormat) return std::nullopt;
    FieldMap fields;
    // The count sizes nothing in advance; a count larger than the data ends at the first failed
    // read. A repeated key keeps its first value, as emplace does not overwrite.
    for (quint32 i = 0; i < count; ++i) {
        QString key;
        quint8 kind = 0;
        s >> key >> kind;
        switch (static_cast<FieldKind>(kind)) {
        case FieldKind::String: { QString v; s >> v; fields.emplace(key, v); break; }
        case FieldKind::Int64: { qint64 v = 0; s >> v; fields.emplace(key, v); break; }
        case FieldKind::Double: { double v = 0; s >> v; fields.emplace(key, v); break; }
        case FieldKind::Date: {
            qint64 ms = 0;
            s >> ms;
            // No time zone is stored, so a date comes back as the same instant in UTC.
            fields.emplace(key, ms == kInvalidDate ? QDateTime() : QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
            break;
        }
        case FieldKind::Bytes: { QByteArray v; s >> v; fields.emplace(key, v); break; }
        case FieldKind::Asset: { QString v; s >> v; fields.emplace(key, Asset{v}); break; }
        case FieldKind::StringList: { QStringList v; s >> v; fields.emplace(key, v); break; }
        default: return std::nullopt;
        }
        // One check per field is enough, since the stream keeps its first error through later
        // reads. Fields read so far are discarded.
        if (s.status() != QDataStream::Ok) return std::nullopt;
    }
    return fields;
}

namespace {
// Separate from kFormat, so either layout can move on alone. Both are 1 now, so this byte does not
// tell the two kinds of blob apart.
constexpr quint8 kDictionaryFormat = 1;
} // namespace

QByteArray encodeDictionary(const QVariantMap& map) {
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    // Reader and writer pin the same stream version, so the layout does not follow the default of
    // the Qt in use.
    s.setVersion(QDataStream::Qt_6_4);
    s << kDictionaryFormat << map;
    return out;
}

std::optional<QVariantMap> decodeDictionary(const QByteArray& blob) {
    QDataStream s(blob);
    s.setVersion(QDataStream::Qt_6_4);
    quint8 format = 0;
    QVariantMap map;
    s >> format;
    // An empty blob leaves `format` at 0 and is turned away here.
    if (format != kDictionaryFormat) return std::nullopt;
    s >> map;
    if (s.status() != QDataStream::Ok) return std::nullopt;
    return map;
}

} // namespace pontavo::clouddb
