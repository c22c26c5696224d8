/*
 * Subscribes to logind's sleep signal on the system bus and turns it into didWake: the signal's
 * argument is true before a suspend and false afterwards, so only false is passed on.
 */
#include "platform/desktop/WakeMonitor.h"

namespace pontavo {

WakeMonitor::~WakeMonitor() = default;

LogindWakeMonitor::LogindWakeMonitor(QDBusConnection system, QObject* parent) : WakeMonitor(parent) {
    system.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                   QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                   SLOT(prepareForSleep(bool)));
}

void LogindWakeMonitor::prepareForSleep(bool starting) {
    if (!starting) emit didWake();
}

} // namespace pontavo
