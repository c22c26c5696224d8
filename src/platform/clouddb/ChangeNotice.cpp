#include "platform/clouddb/ChangeNotice.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>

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

FolderFileWatch::FolderFileWatch(const QString& folder, std::vector<QByteArray> names, uint32_t events) :
    m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), m_names(std::move(names)) {
    if (!m_fd.isOpen()) return;
    // The folder, not the files: they may not exist yet, and no descriptor of the database's
    // own files is ever opened here (closing one would drop this process's locks on them).
    m_watching = ::inotify_add_watch(m_fd.get(), QFile::encodeName(folder).constData(), events | IN_ONLYDIR) >= 0;
}

bool FolderFileWatch::drain() {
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
            if (event->len > 0 && std::find(m_names.begin(), m_names.end(), event->name) != m_names.end()) touched = true;
            at += ssize_t(sizeof(inotify_event)) + event->len;
        }
    }
    return touched || !m_watching;
}

// No IN_MODIFY: the notice is only touched or made, and every write to the database's log
// would wake the listener for nothing.
ChangeNoticeWatch::ChangeNoticeWatch(const QString& noticePath) :
    FolderFileWatch(QFileInfo(noticePath).absolutePath(), {QFile::encodeName(QFileInfo(noticePath).fileName())},
                    IN_ATTRIB | IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO) {}

// Writes through a mapping of the file are not seen; the database writes both files with write().
DatabaseWriteWatch::DatabaseWriteWatch(const QString& databasePath) :
    FolderFileWatch(QFileInfo(databasePath).absolutePath(),
                    {QFile::encodeName(QFileInfo(databasePath).fileName()),
                     QFile::encodeName(QFileInfo(databasePath).fileName() + QStringLiteral("-wal"))},
                    IN_MODIFY) {}

} // namespace pontavo::clouddb
