#pragma once

#include <QDBusConnection>
#include <QString>

#include <memory>

namespace pontavo {

// Keeps the machine out of idle system sleep. The screen may still turn off: nothing here
// touches the screen saver.
class SleepInhibitor {
public:
    // One inhibition; destroying it releases it. A release while the service has not yet
    // answered takes effect as soon as the answer arrives, so no inhibition outlives its hold.
    class Hold {
    public:
        virtual ~Hold();
    };

    virtual ~SleepInhibitor();

    // Asks for an inhibition with the reason shown to the user by the system. Never fails: a
    // machine without any inhibitor service simply stays unheld.
    virtual std::unique_ptr<Hold> hold(const QString& reason) = 0;
};

// The desktop portal's Inhibit with the suspend flag on the session bus; where the portal is
// missing or refuses, logind's Inhibit("idle:sleep", ..., "block") on the system bus, holding
// the returned descriptor (close-on-exec, so no child keeps the machine awake).
class DbusSleepInhibitor : public SleepInhibitor {
public:
    DbusSleepInhibitor(QDBusConnection session, QDBusConnection system);
    std::unique_ptr<Hold> hold(const QString& reason) override;

    struct State;

private:
    QDBusConnection m_session;
    QDBusConnection m_system;
};

} // namespace pontavo
