#include "platform/Defaults.h"

#include "platform/Paths.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cmath>
#include <limits>

namespace pontavo {

namespace {

constexpr quint32 kMagic = 0x50445446; // "PDTF"
constexpr quint32 kVersion = 1;

std::mutex g_sharedMutex;
std::unique_ptr<Defaults> g_shared;

// Normalises what callers pass in to the store's own set of types.
QVariant normalised(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::ULongLong:
        return QVariant::fromValue<qint64>(v.toLongLong());
    case QMetaType::Float:
        return QVariant::fromValue<double>(v.toDouble());
    case QMetaType::QStringList:
        return QVariant(QVariantList(v.toList()));
    case QMetaType::QVariantList: {
        QVariantList out;
        for (const auto& e : v.toList()) out.push_back(normalised(e));
        return out;
    }
    case QMetaType::QVariantMap: {
        QVariantMap out;
        const auto in = v.toMap();
        for (auto it = in.begin(); it != in.end(); ++it) out.insert(it.key(), normalised(it.value()));
        return out;
    }
    case QMetaType::QVariantHash: {
        QVariantMap out;
        const auto in = v.toHash();
        for (auto it = in.begin(); it != in.end(); ++it) out.insert(it.key(), normalised(it.value()));
        return out;
    }
    case QMetaType::QDateTime:
        return QVariant(v.toDateTime().toUTC());
    default:
        return v;
    }
}

} // namespace

bool isIntegerVariant(const QVariant& v) { return v.typeId() == QMetaType::LongLong; }

Defaults::Defaults(QString filePath) : m_path(std::move(filePath)) { load(); }

Defaults& Defaults::shared() {
    std::lock_guard lock(g_sharedMutex);
    if (!g_shared) g_shared = std::make_unique<Defaults>(paths::appConfig() + QStringLiteral("/defaults"));
    return *g_shared;
}

void Defaults::resetShared() {
    std::lock_guard lock(g_sharedMutex);
    g_shared.reset();
}

void Defaults::load() {
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly)) return;
    QDataStream in(&file);
    in.setVersion(QDataStream::Qt_6_4);
    quint32 magic = 0, version = 0;
    in >> magic >> version;
    if (magic != kMagic || version != kVersion) return;
    QVariantMap values;
    in >> values;
    if (in.status() != QDataStream::Ok) return;
    m_values = std::move(values);
}

void Defaults::save() {
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)) return;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QDataStream out(&file);
    out.setVersion(QDataStream::Qt_6_4);
    out << kMagic << kVersion << m_values;
    if (out.status() != QDataStream::Ok) {
        file.cancelWriting();
        return;
    }
    file.commit();
}

QVariant Defaults::value(const QString& key) const {
    std::lock_guard lock(m_mutex);
    return m_values.value(key);
}

bool Defaults::contains(const QString& key) const {
    std::lock_guard lock(m_mutex);
    return m_values.contains(key);
}

std::optional<QString> Defaults::string(const QString& key) const {
    const auto v = value(key);
    if (v.typeId() != QMetaType::QString) return std::nullopt;
    return v.toString();
}

std::optional<QByteArray> Defaults::data(const QString& key) const {
    const auto v = value(key);
    if (v.typeId() != QMetaType::QByteArray) return std::nullopt;
    return v.toByteArray();
}

std::optional<qint64> Defaults::integer(const QString& key) const {
    const auto v = value(key);
    if (!isIntegerVariant(v)) return std::nullopt;
    return v.toLongLong();
}

std::optional<double> Defaults::real(const QString& key) const {
    const auto v = value(key);
    if (v.typeId() == QMetaType::Double || isIntegerVariant(v)) return v.toDouble();
    return std::nullopt;
}

std::optional<bool> Defaults::boolean(const QString& key) const {
    const auto v = value(key);
    if (v.typeId() != QMetaType::Bool) return std::nullopt;
    return v.toBool();
}

std::optional<QDateTime> Defaults::date(const QString& key) const {
    const auto v = value(key);
    if (v.typeId() != QMetaType::QDateTime) return std::nullopt;
    return v.toDateTime();
}

std::optional<QVariantList> Defaults::array(const QString& key) const {
    const auto v = value(key);
    if (v.typeId() != QMetaType::QVariantList) return std::nullopt;
    return v.toList();
}

std::optional<QStringList> Defaults::stringArray(const QString& key) const {
    const auto list = array(key);
    if (!list) return std::nullopt;
    QStringList out;
    for (const auto& e : *list) {
        if (e.typeId() != QMetaType::QString) return std::nullopt;
        out.push_back(e.toString());
    }
    return out;
}

std::optional<QVariantMap> Defaults::dictionary(const QString& key) const {
    const auto v = value(key);
    if (v.typeId() != QMetaType::QVariantMap) return std::nullopt;
    return v.toMap();
}

std::optional<bool> Defaults::convertibleToBool(const QString& key) const {
    const auto v = value(key);
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::LongLong:
        return v.toLongLong() != 0;
    case QMetaType::Double:
        return v.toDouble() != 0.0;
    case QMetaType::QString: {
        const QString s = v.toString().trimmed().toLower();
        if (s == u"yes" || s == u"true" || s == u"1") return true;
        if (s == u"no" || s == u"false" || s == u"0") return false;
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

namespace {

qint64 leadingInteger(const QString& s) {
    qsizetype i = 0;
    while (i < s.size() && s[i].isSpace()) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
    qint64 value = 0;
    for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
        if (value > (std::numeric_limits<qint64>::max() - 9) / 10) {
            return negative ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
        }
        value = value * 10 + (s[i].unicode() - u'0');
    }
    return negative ? -value : value;
}

qint64 truncatedInteger(double d) {
    if (!std::isfinite(d)) return 0;
    // 2^63 is exact as a double; everything at or beyond it clamps.
    constexpr double limit = 9223372036854775808.0;
    if (d >= limit) return std::numeric_limits<qint64>::max();
    if (d <= -limit) return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(std::trunc(d));
}

} // namespace

std::optional<qint64> Defaults::convertibleToInteger(const QString& key) const {
    const auto v = value(key);
    switch (v.typeId()) {
    case QMetaType::UnknownType:
        return std::nullopt;
    case QMetaType::LongLong:
        return v.toLongLong();
    case QMetaType::Double:
        return truncatedInteger(v.toDouble());
    case QMetaType::Bool:
        return v.toBool() ? 1 : 0;
    case QMetaType::QString:
        return leadingInteger(v.toString());
    default:
        return 0;
    }
}

void Defaults::set(const QString& key, const QVariant& value) {
    if (!value.isValid()) {
        remove(key);
        return;
    }
    std::lock_guard lock(m_mutex);
    m_values.insert(key, normalised(value));
    save();
}

void Defaults::remove(const QString& key) {
    std::lock_guard lock(m_mutex);
    if (m_values.remove(key) > 0) save();
}

} // namespace pontavo
