/*
 * Orders releases by comparing numbers instead of text. `isNewer` splits both versions into
 * integer parts, and the builds are parsed only when no part differs.
 */
#include "app/updates/VersionOrder.h"

#include <limits>

namespace pontavo {

std::optional<qint64> parseStrictInteger(const QString& text) {
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    if (i == text.size()) return std::nullopt;
    // Accumulated as a negative number, whose range is one larger.
    qint64 value = 0;
    constexpr qint64 kMin = std::numeric_limits<qint64>::min();
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9') return std::nullopt;
        const int digit = c - u'0';
        // Checked before multiplying, since signed overflow is undefined. With -922337203685477580
        // so far, a digit 8 passes and lands exactly on kMin, while a 9 is refused.
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // kMin has no positive counterpart, so 9223372036854775808 is refused although the same digits
    // with a minus are accepted.
    if (value == kMin) return std::nullopt;
    return -value;
}

QList<qint64> versionParts(const QString& version) {
    QList<qint64> parts;
    for (const QString& piece : version.split(u'.', Qt::SkipEmptyParts)) {
        // "1.2b.3" gives 1, 0, 3: an unreadable piece keeps its place, so later parts stay
        // aligned.
        parts << parseStrictInteger(piece).value_or(0);
    }
    return parts;
}

bool isNewer(const QString& versionA, const QString& buildA, const QString& versionB, const QString& buildB) {
    const QList<qint64> a = versionParts(versionA);
    const QList<qint64> b = versionParts(versionB);
    for (qsizetype i = 0; i < std::max(a.size(), b.size()); ++i) {
        const qint64 x = i < a.size() ? a[i] : 0;
        const qint64 y = i < b.size() ? b[i] : 0;
        // The first difference decides, so 1.10 beats 1.9.
        if (x != y) return x > y;
    }
    return parseStrictInteger(buildA).value_or(0) > parseStrictInteger(buildB).value_or(0);
}

} // namespace pontavo
