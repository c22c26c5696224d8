#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace pontavo::test {

// A message bus of the test's own (a dbus-daemon child), so fake system services can run
// without touching the machine's buses. Connections made here end with the bus.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();

    bool isRunning() const { return !m_address.isEmpty(); }
    QString address() const { return m_address; }
    // A new connection to the bus under a fresh name.
    QDBusConnection connect();

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
    QStringList m_connections;
};

// A service on a private bus that answers every method call through `handler`. The handler
// returns false for calls it does not know (they get an UnknownMethod error); it may keep the
// message and answer later with `connection().send(message.createReply(...))`.
class FakeService : public QDBusVirtualObject {
public:
    using Handler = std::function<bool(const QDBusMessage&)>;

    FakeService(QDBusConnection connection, const QString& serviceName, Handler handler);
    ~FakeService() override;

    QDBusConnection connection() const { return m_connection; }

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    QDBusConnection m_connection;
    QString m_serviceName;
    Handler m_handler;
};

} // namespace pontavo::test
