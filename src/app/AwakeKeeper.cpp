/*
 * Takes or drops a sleep hold to match the stored switch, and posts on the shared Bus when the
 * host can be reached again. The constructor loads the switch and applies it before it starts the
 * network monitor; later changes come through setKeepsAwake. Both ways end in apply, which alone
 * touches the hold.
 */
#include "app/AwakeKeeper.h"

#include "app/DefaultsKeys.h"
#include "platform/Bus.h"
#include "platform/Defaults.h"
#include "platform/desktop/NetworkPathMonitor.h"
#include "platform/desktop/WakeMonitor.h"
#include "publisher/WakeSignals.h"

namespace pontavo {

namespace {

// A Boolean, or a number where 0 is off; anything else (a string too) keeps the machine awake.
bool storedKeepsAwake() {
    // A stored 0 or 0.0 gives false and 2 gives true, while the text "0" falls through to true.
    const QVariant value = Defaults::shared().value(kKeepMacAwakeKey);
    if (value.typeId() == QMetaType::Bool) return value.toBool();
    if (isIntegerVariant(value) || value.typeId() == QMetaType::Double) return value.toDouble() != 0;
    return true;
}

} // namespace

AwakeKeeper::AwakeKeeper(SleepInhibitor& inhibitor, WakeMonitor& wake, std::unique_ptr<NetworkPathMonitor> monitor,
                         QObject* parent)
    : QObject(parent),
      m_inhibitor(inhibitor),
      m_keepsAwake([this] { emit keepsAwakeChanged(); }, storedKeepsAwake()),
      m_activity([this] { emit activityChanged(); }),
      m_monitor(std::move(monitor)),
      m_wasOnline([this] { emit wasOnlineChanged(); }, true) {
    apply();
    connect(&wake, &WakeMonitor::didWake, this, [] { Bus::shared().post(hostBecameReachable); });
    connect(m_monitor.get(), &NetworkPathMonitor::pathUpdated, this, &AwakeKeeper::pathUpdated);
    m_monitor->start();
}

AwakeKeeper::~AwakeKeeper() = default;

void AwakeKeeper::setKeepsAwake(bool keepsAwake) {
    m_keepsAwake.set(keepsAwake);
    Defaults::shared().set(kKeepMacAwakeKey, keepsAwake);
    apply();
}

void AwakeKeeper::apply() {
    // Acts only when switch and hold disagree, so setting the same value twice takes no second
    // hold. Storing null destroys the hold object.
    if (m_keepsAwake && !m_activity.get()) {
        m_activity.set(m_inhibitor.hold(kReason));
    } else if (!m_keepsAwake && m_activity.get()) {
        m_activity.set(nullptr);
    }
}

void AwakeKeeper::pathUpdated(bool satisfied) {
    // Tested before the update below, since it needs the previous state. That state starts as
    // true, so a first report of a usable path posts nothing; false followed by true posts once.
    if (satisfied && !m_wasOnline) Bus::shared().post(hostBecameReachable);
    m_wasOnline.set(satisfied);
}

} // namespace pontavo
