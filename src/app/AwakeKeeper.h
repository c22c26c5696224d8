#pragma once

#include "platform/Observable.h"
#include "platform/desktop/SleepInhibitor.h"

#include <QObject>

#include <memory>

namespace pontavo {

class NetworkPathMonitor;
class WakeMonitor;

// Keeps the machine out of idle sleep while the "Mac wach halten" switch is on, and posts
// "hostBecameReachable" when the machine wakes and when the network path becomes usable again.
// One per process, made when the panel first needs it; main thread only.
class AwakeKeeper : public QObject {
    Q_OBJECT

public:
    // Reads the stored switch (without writing it back), applies it and starts watching.
    AwakeKeeper(SleepInhibitor& inhibitor, WakeMonitor& wake, std::unique_ptr<NetworkPathMonitor> monitor,
                QObject* parent = nullptr);
    ~AwakeKeeper() override;

    bool keepsAwake() const { return m_keepsAwake; }
    // Stores the value and applies it, also when it is the current one.
    void setKeepsAwake(bool keepsAwake);

    bool isHoldingAwake() const { return m_activity.get() != nullptr; }
    bool wasOnline() const { return m_wasOnline; }

    static inline const QString kReason = QStringLiteral("Befehle vom iPhone entgegennehmen");

signals:
    void keepsAwakeChanged();
    void activityChanged();
    void wasOnlineChanged();

private:
    void apply();
    void pathUpdated(bool satisfied);

    SleepInhibitor& m_inhibitor;
    Observable<bool> m_keepsAwake;
    Observable<std::unique_ptr<SleepInhibitor::Hold>, Tell::Always> m_activity;
    std::unique_ptr<NetworkPathMonitor> m_monitor;
    Observable<bool> m_wasOnline;
};

} // namespace pontavo
