/*
 * Decides by a file lock, not by the socket, which process is the host; the socket only carries
 * the request to show the panel. acquire() takes the lock first and opens the server only when it
 * has it, so a start that loses merely connects to the socket of the winner.
 */
#include "app/entry/SingleInstance.h"

#include "platform/Error.h"
#include "platform/Paths.h"
#include "platform/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace pontavo {

namespace {
const QByteArray kShowPanel = "show\n";
}

QString SingleInstance::runtimeFolder() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return runtime.isEmpty() ? paths::tempDir() : runtime;
}

SingleInstance::SingleInstance(QString folder, QString dataFolder, QObject* parent)
    : QObject(parent), m_folder(std::move(folder)), m_dataFolder(std::move(dataFolder)) {}

SingleInstance::~SingleInstance() {
    if (m_lock >= 0) ::close(m_lock);
}

bool SingleInstance::acquire() {
    QDir().mkpath(m_dataFolder);
    // Never through a link, and never a FIFO or folder in its place.
    FileDescriptor lock = openPrivateFile(lockPath(), O_RDWR);
    if (!lock.isOpen()) {
        // Copied at once, because building the message can itself change errno.
        const int error = errno;
        throw Error(QStringLiteral("Die Sperrdatei „%1“ lässt sich nicht öffnen; ohne sie könnte ein zweiter Host "
                                   "dieselben Befehle ausführen.")
                        .arg(lockPath()),
                    QStringLiteral("open %1: %2").arg(lockPath(), QString::fromLocal8Bit(std::strerror(error))));
    }
    m_lock = lock.release();
    // LOCK_NB makes a held lock fail at once instead of waiting for the other host to end. The
    // lock goes with its descriptor, also after a crash, so a lock file left behind blocks nobody.
    if (::flock(m_lock, LOCK_EX | LOCK_NB) != 0) {
        ::close(m_lock);
        m_lock = -1;
        askFirstToShowItsPanel();
        return false;
    }
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // Only the holder of the lock gets here, so the socket file removed is not that of a running
    // host over the same data folder.
    QLocalServer::removeServer(socketPath()); // left by a host that did not end cleanly
    m_server->listen(socketPath());
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (socket->readAll().contains(kShowPanel)) emit showPanelRequested();
                socket->disconnectFromServer();
            });
        }
    });
    return true;
}

void SingleInstance::askFirstToShowItsPanel() {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    // Gives up quietly, for example when the first host listens in another runtime folder;
    // acquire() returns false all the same.
    if (!socket.waitForConnected(2000)) return;
    socket.write(kShowPanel);
    socket.waitForBytesWritten(2000);
    socket.disconnectFromServer();
}

} // namespace pontavo
