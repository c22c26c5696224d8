#pragma once

// Stand-ins for the desktop capabilities, driven by the tests.

#include "platform/Error.h"
#include "platform/desktop/LoginItem.h"
#include "platform/desktop/NetworkPathMonitor.h"
#include "platform/desktop/SleepInhibitor.h"
#include "platform/desktop/WakeMonitor.h"

#include <QStringList>

#include <memory>

namespace pontavo::test {

// Counts the inhibitions that are held right now and every reason asked for.
class FakeSleepInhibitor : public SleepInhibitor {
public:
    std::unique_ptr<Hold> hold(const QString& reason) override {
        reasons << reason;
        return std::make_unique<CountedHold>(m_active);
    }
    int active() const { return *m_active; }
    QStringList reasons;

private:
    class CountedHold : public Hold {
    public:
        explicit CountedHold(std::shared_ptr<int> active) : m_active(std::move(active)) { ++*m_active; }
        ~CountedHold() override { --*m_active; }

    private:
        std::shared_ptr<int> m_active;
    };
    std::shared_ptr<int> m_active = std::make_shared<int>(0);
};

class FakeWakeMonitor : public WakeMonitor {
public:
    void wake() { emit didWake(); }
};

class FakeNetworkPathMonitor : public NetworkPathMonitor {
public:
    void start() override { started = true; }
    void report(bool satisfied) { emit pathUpdated(satisfied); }
    bool started = false;
};

class FakeLoginItem : public LoginItem {
public:
    bool isEnabled() const override { return enabled; }
    void setEnabled(bool on) override {
        if (failNext) {
            failNext = false;
            throw Error(QStringLiteral("Der Start beim Anmelden ließ sich nicht einschalten."));
        }
        enabled = on;
    }
    bool enabled = false;
    bool failNext = false;
};

} // namespace pontavo::test
