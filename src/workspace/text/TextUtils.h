#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>

namespace pontavo {

// Pure text conversions without state; any thread may call them.

// The agent's Markdown answer as plain text for a phone notification: block markers become
// plain lines or bullets, code fences go, inline markup disappears, runs of blank lines
// shrink to one.
QString condenseMarkdown(const QString& markdown);

// A token count in a short form: "9.999", "10 Tsd.", "1,0 Mio." (German locale).
QString compactCount(qint64 n, const QLocale& locale = QLocale());

// The local time of day of `now` as "HH:mm:ss" with ASCII digits, whatever the locale:
// "14:03:12".
QString timeOfDay(const QDateTime& now);

// A model identifier as a display name: "claude-opus-4-1" gives "Opus 4.1".
QString modelDisplayName(const QString& identifier);

} // namespace pontavo
