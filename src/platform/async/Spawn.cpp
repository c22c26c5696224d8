/*
 * Sends an error line to the log, or to Qt's warning output when logIfEnabled returns false.
 */
#include "platform/async/Spawn.h"

#include "platform/DebugLog.h"

#include <QDebug>

namespace pontavo {

void reportTaskError(const QString& text) {
    const QString line = QStringLiteral("Fehler in einer Hintergrundaufgabe: ") + text;
    if (!DebugLog::shared().logIfEnabled(QStringLiteral("log"), line)) qWarning().noquote() << line;
}

} // namespace pontavo
