#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace pontavo {

// A decimal integer as a whole: an optional "+" or "-", then only the digits 0 to 9, and a
// value that fits 64 bits. No blanks anywhere.
std::optional<qint64> parseStrictInteger(const QString& text);

// The text split at every ".", empty pieces dropped, each piece its strict integer or 0.
QList<qint64> versionParts(const QString& version);

// Whether release A (version, build) is newer than release B. Missing parts count as 0, so
// 1.2 and 1.2.0 are equal and their builds decide.
bool isNewer(const QString& versionA, const QString& buildA, const QString& versionB, const QString& buildB);

} // namespace pontavo
