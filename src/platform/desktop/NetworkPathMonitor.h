#pragma once

#include <QByteArray>
#include <QObject>

#include <memory>

class QSocketNotifier;

namespace pontavo {

// Watches whether the machine has a usable network path. After `start` it reports the current
// state soon (through the event queue, never inline) and then every change. Signals arrive on
// the main thread.
class NetworkPathMonitor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~NetworkPathMonitor() override;

    virtual void start() = 0;

signals:
    void pathUpdated(bool satisfied);
};

// Counts the usable default routes in the replies to one RTM_GETROUTE dump. Fed the bytes as
// they are received; `done` once the dump's end (or an error) has arrived.
class DefaultRouteDump {
public:
    void feed(const QByteArray& bytes);
    bool done() const { return m_done; }
    bool failed() const { return m_failed; }
    int defaultRoutes() const { return m_defaultRoutes; }

private:
    int m_defaultRoutes = 0;
    bool m_done = false;
    bool m_failed = false;
};

// NetworkManager through QNetworkInformation where it runs. Elsewhere the default routes are
// watched over rtnetlink: Qt's other backend reports the first state but no later change.
class LinuxNetworkPathMonitor : public NetworkPathMonitor {
    Q_OBJECT
public:
    explicit LinuxNetworkPathMonitor(QObject* parent = nullptr);
    ~LinuxNetworkPathMonitor() override;

    void start() override;

private:
    void startNetlink();
    void requestDump();
    void readEvents();
    void readDump();
    void report(bool satisfied);

    int m_events = -1;
    int m_dumpSocket = -1;
    QSocketNotifier* m_eventNotifier = nullptr;
    QSocketNotifier* m_dumpNotifier = nullptr;
    std::unique_ptr<DefaultRouteDump> m_dump; // the dump in flight
    bool m_dumpAgain = false;                 // something changed while a dump was in flight
    unsigned m_sequence = 0;
    int m_last = -1; // last reported state: -1 none yet
};

} // namespace pontavo
