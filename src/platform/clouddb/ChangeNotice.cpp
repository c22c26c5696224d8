#include "platform/clouddb/ChangeNotice.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pontavo::clouddb {

QString ChangeNotice::pathFor(const QString& databasePath) { return databasePath + QStringLiteral("-push"); }

void ChangeNotice::announce(const QString& noticePath) {
    const QByteArray native = QFile::encodeName(noticePath);
    // A link is never followed: its own time stamp would move, nothing else.
    if (::utimensat(AT_FDCWD, native.constData(), nullptr, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return;
    openPrivateFile(noticePath, O_WRONLY); // its creation is heard as well
}

ChangeNoticeWatch::ChangeNoticeWatch(const QString& noticePath) :
    m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), m_name(QFile::encodeName(QFileInfo(noticePath).fileName())) {
    if (!m_fd.isOpen()) return;
    const QByteArray folder = QFile::encodeName(QFileInfo(noticePath).absolutePath());
    // The folder, not the file: the file may not exist yet, and no descriptor of the database's
    // own files is ever opened here (closing one would drop this process's locks on them).
    // No IN_MODIFY: the notice is only touched or made, and every write to the database's log
    // would wake the listener for nothing.
    constexpr uint32_t kEvents = IN_ATTRIB | IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR;
    m_watching = ::inotify_add_watch(m_fd.get(), folder.constData(), kEvents) >= 0;
}

bool ChangeNoticeWatch::drain() {
    bool touched = false;
    alignas(inotify_event) char buffer[4096];
    while (true) {
        const ssize_t n = ::read(m_fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->mask & IN_Q_OVERFLOW) touched = true;
            if (event->mask & IN_IGNORED) m_watching = false;
            if (event->len > 0 && std::strcmp(event->name, m_name.constData()) == 0) touched = true;
            at += ssize_t(sizeof(inotify_event)) + event->len;
        }
    }
    return touched || !m_watching;
}

} // namespace pontavo::clouddb
