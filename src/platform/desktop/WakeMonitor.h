#pragma once

#include <QDBusConnection>
#include <QObject>

namespace pontavo {

// Tells when the machine has woken from sleep. Signals arrive on the main thread.
class WakeMonitor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~WakeMonitor() override;

signals:
    void didWake();
};

// logind's PrepareForSleep(false) on the system bus: the end of a suspend.
class LogindWakeMonitor : public WakeMonitor {
    Q_OBJECT
public:
    explicit LogindWakeMonitor(QDBusConnection system, QObject* parent = nullptr);

private slots:
    void prepareForSleep(bool starting);
};

} // namespace pontavo
