/*
 * Starts a dbus-daemon with a generated configuration and reads the address it prints, which
 * connect() then uses for each new connection. FakeService claims a name on such a connection and
 * receives the method calls sent to it, at whatever object path. If start-up fails, the
 * constructor returns without an error and the address stays empty, so tests must check
 * isRunning() first.
 */
#include "support/PrivateBus.h"

#include <QFile>
#include <QUuid>

namespace pontavo::test {

PrivateBus::PrivateBus() {
    const QString config = m_dir.path() + QStringLiteral("/bus.conf");
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                              "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                              "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                   .arg(m_dir.path())
                   .toUtf8());
    file.close();
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                    QStringLiteral("--config-file=") + config});
    if (!m_daemon.waitForStarted(10'000)) return;
    // Output may arrive in pieces, so this waits for a whole line; it gives up when the daemon
    // ends or stays silent for 10 seconds.
    while (!m_daemon.canReadLine() && m_daemon.waitForReadyRead(10'000)) {
    }
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
}

PrivateBus::~PrivateBus() {
    for (const QString& name : m_connections) QDBusConnection::disconnectFromBus(name);
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.kill();
        // Waits so that the child is gone before the QProcess and the folder with the socket are
        // destroyed.
        m_daemon.waitForFinished(5'000);
    }
}

QDBusConnection PrivateBus::connect() {
    // Qt hands back the existing connection when a name is reused, so a unique name is what makes
    // the connection a new one.
    const QString name = QStringLiteral("test-bus-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_connections << name;
    return QDBusConnection::connectToBus(m_address, name);
}

FakeService::FakeService(QDBusConnection connection, const QString& serviceName, Handler handler)
    : m_connection(std::move(connection)), m_serviceName(serviceName), m_handler(std::move(handler)) {
    // SubPath at "/" also covers the paths below it. Registered before the service name, so the
    // object is there once callers can find the service.
    m_connection.registerVirtualObject(QStringLiteral("/"), this, QDBusConnection::SubPath);
    m_connection.registerService(serviceName);
}

FakeService::~FakeService() {
    m_connection.unregisterService(m_serviceName);
    m_connection.unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
}

QString FakeService::introspect(const QString&) const { return {}; }

bool FakeService::handleMessage(const QDBusMessage& message, const QDBusConnection&) {
    // Signals and replies are left to Qt; only method calls get an answer here.
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    if (m_handler(message)) return true;
    m_connection.send(message.createErrorReply(QDBusError::UnknownMethod, QStringLiteral("unknown")));
    // True in this case too, because the error reply already answers the call.
    return true;
}

} // namespace pontavo::test
