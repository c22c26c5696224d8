#include "platform/async/Spawn.h"

#include <QDebug>

#include <mutex>

namespace pontavo {

namespace {
std::mutex g_reporterMutex;
std::function<void(const QString&)> g_reporter;
} // namespace

void setTaskErrorReporter(std::function<void(const QString&)> reporter) {
    std::lock_guard lock(g_reporterMutex);
    g_reporter = std::move(reporter);
}

void reportTaskError(const QString& text) {
    std::function<void(const QString&)> reporter;
    {
        std::lock_guard lock(g_reporterMutex);
        reporter = g_reporter;
    }
    const QString line = QStringLiteral("Fehler in einer Hintergrundaufgabe: ") + text;
    if (reporter) {
        reporter(line);
    } else {
        qWarning().noquote() << line;
    }
}

} // namespace pontavo
