/*
 * Replaces the desktop interfaces with in-memory versions that record what the code under test
 * asks for and let a test play the system's part. Calls from the code land in public fields to be
 * checked, while methods such as wake(), report() and click() emit the signals the system would
 * send. Failures are set beforehand through fields, and nothing here touches the real desktop.
 */
#pragma once

// Stand-ins for the desktop capabilities, driven by the tests.

#include "platform/Error.h"
#include "platform/desktop/FolderChooser.h"
#include "platform/desktop/LoginItem.h"
#include "platform/desktop/NetworkPathMonitor.h"
#include "platform/desktop/Opener.h"
#include "platform/desktop/SleepInhibitor.h"
#include "platform/desktop/TrayIcon.h"
#include "platform/desktop/WakeMonitor.h"

#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

#include <memory>

namespace pontavo::test {

// Counts the inhibitions that are held right now and every reason asked for.
class FakeSleepInhibitor : public SleepInhibitor {
public:
    // The inhibition lasts as long as the returned object. Two holds for the same reason count as
    // two.
    std::unique_ptr<Hold> hold(const QString& reason) override {
        reasons << reason;
        return std::make_unique<CountedHold>(m_active);
    }
    int active() const { return *m_active; }
    QStringList reasons;

private:
    // Shares the counter instead of pointing back at the inhibitor, so a hold that outlives it
    // still has a valid number to lower.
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
    // Emits whether or not start() was called; a test that cares checks the flag.
    void report(bool satisfied) { emit pathUpdated(satisfied); }
    bool started = false;
};

class FakeLoginItem : public LoginItem {
public:
    bool isEnabled() const override { return enabled; }
    void setEnabled(bool on) override {
        // Fails once and before the state changes: after the throw isEnabled() gives the old
        // value, and a second attempt succeeds.
        if (failNext) {
            failNext = false;
            throw Error(QStringLiteral("Der Start beim Anmelden ließ sich nicht einschalten."));
        }
        enabled = on;
    }
    bool enabled = false;
    bool failNext = false;
};

// Keeps each request; the test answers it.
class FakeFolderChooser : public FolderChooser {
public:
    void choose(QWidget* parent, const Request& request, std::function<void(QStringList)> done) override {
        parents.push_back(parent);
        requests.push_back(request);
        // There is room for one callback, so a second request before the answer replaces the
        // first, though both stay recorded.
        m_done = std::move(done);
    }
    void answer(const QStringList& folders) {
        // Taken out and cleared before the call, so the callback sees the chooser closed and may
        // open it again without its new callback being wiped. Needs an open request: calling an
        // empty function throws.
        auto done = std::move(m_done);
        m_done = nullptr;
        done(folders);
    }
    bool isOpen() const { return m_done != nullptr; }

    std::vector<QWidget*> parents;
    std::vector<Request> requests;

private:
    std::function<void(QStringList)> m_done;
};

class FakeOpener : public Opener {
public:
    void open(const QString& path, Failed failed) override {
        opened << path;
        // Reports before open() returns, and keeps failing on later calls until the test resets
        // the field.
        if (failure && failed) failed(*failure);
    }
    QStringList opened;
    std::optional<QString> failure; // what a failed opening says; none: it succeeds
};

// A tray the test clicks, makes appear and go, and whose icon changes it counts.
class FakeTrayIcon : public TrayIcon {
public:
    bool isAvailable() const override { return available; }
    void setIcon(const QIcon&) override { ++iconChanges; }
    void setToolTip(const QString& text) override { toolTip = text; }
    void setContextMenu(QMenu* m) override { menu = m; }
    std::optional<QRect> geometry() const override { return iconGeometry; }

    void click() { emit clicked(); }
    void setAvailable(bool on) {
        // Set before the signal, so a slot that asks isAvailable() gets the new state. The signal
        // also goes out when the value is unchanged.
        available = on;
        emit availableChanged(on);
    }

    bool available = true;
    int iconChanges = 0;
    QString toolTip;
    QMenu* menu = nullptr;
    std::optional<QRect> iconGeometry;
};

} // namespace pontavo::test
