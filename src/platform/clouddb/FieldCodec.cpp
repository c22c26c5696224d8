#include "platform/clouddb/FieldCodec.h"

#include <QDataStream>
#include <QIODevice>

#include <limits>

namespace pontavo::clouddb {

namespace {
constexpr quint8 kFormat = 1;
// Dates are kept to the millisecond; an invalid date has its own marker.
constexpr qint64 kInvalidDate = std::numeric_limits<qint64>::min();
} // namespace

QByteArray encodeFields(const FieldMap& fields) {
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s.setVersion(QDataStream::Qt_6_4);
    s << kFormat << static_cast<quint32>(fields.size());
    for (const auto& [key, value] : fields) {
        s << key << static_cast<quint8>(value.index());
        std::visit(
            [&s](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, QDateTime>) s << (v.isValid() ? v.toMSecsSinceEpoch() : kInvalidDate);
                else if constexpr (std::is_same_v<T, Asset>) s << v.filePath;
                else s << v;
            },
            value);
    }
    return out;
}

std::optional<FieldMap> decodeFields(const QByteArray& blob) {
    QDataStream s(blob);
    s.setVersion(QDataStream::Qt_6_4);
    quint8 format = 0;
    quint32 count = 0;
    s >> format >> count;
    if (s.status() != QDataStream::Ok || format != kFormat) return std::nullopt;
    FieldMap fields;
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
            fields.emplace(key, ms == kInvalidDate ? QDateTime() : QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
            break;
        }
        case FieldKind::Bytes: { QByteArray v; s >> v; fields.emplace(key, v); break; }
        case FieldKind::Asset: { QString v; s >> v; fields.emplace(key, Asset{v}); break; }
        case FieldKind::StringList: { QStringList v; s >> v; fields.emplace(key, v); break; }
        default: return std::nullopt;
        }
        if (s.status() != QDataStream::Ok) return std::nullopt;
    }
    return fields;
}

} // namespace pontavo::clouddb
