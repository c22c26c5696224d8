#include "platform/FolderWatch.h"

#include <QFile>

#include <atomic>
#include <cerrno>

#include <sys/inotify.h>
#include <unistd.h>

namespace pontavo {

namespace {
// Writes count, not reads: the host reads these files itself. IN_CLOSE_WRITE catches a file
// changed through a mapping, which reports no IN_MODIFY.
constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                             IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kEntryReplaced = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t kWatchGone = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

std::atomic<bool> available{true};
} // namespace

void FolderWatch::setAvailable(bool on) { available = on; }

FolderWatch::FolderWatch() : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

void FolderWatch::refresh() {
    const std::lock_guard lock(m_mutex);
    if (!m_fd.isOpen()) return;
    alignas(inotify_event) char buffer[16384];
    bool heard = false;
    for (;;) {
        const ssize_t n = ::read(m_fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Everything heard now is later than every mark given so far.
        if (!heard) ++m_now;
        heard = true;
        takeEvents(buffer, n);
    }
}

void FolderWatch::takeEvents(const char* buffer, qsizetype size) {
    for (qsizetype at = 0; at < size;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += qsizetype(sizeof(inotify_event)) + event->len;
        if (event->mask & IN_Q_OVERFLOW) {
            for (Watched& watched : m_paths) watched.changed = m_now;
            m_lastChange = m_now;
        } else if (event->mask & kWatchGone) {
            dropWatch(event->wd);
        } else {
            changed(event->wd, event->len > 0 && (event->mask & kEntryReplaced) ? event->name : nullptr);
        }
    }
}

void FolderWatch::changed(int wd, const char* name) {
    const auto paths = m_pathsOf.constFind(wd);
    if (paths == m_pathsOf.cend()) return;
    m_lastChange = m_now;
    for (const QString& path : *paths) {
        if (const auto it = m_paths.find(path); it != m_paths.end()) it->changed = m_now;
        if (!name) continue;
        if (const auto entry = m_paths.find(path + u'/' + QFile::decodeName(name)); entry != m_paths.end())
            entry->changed = m_now;
    }
}

void FolderWatch::dropWatch(int wd) {
    const auto paths = m_pathsOf.constFind(wd);
    if (paths == m_pathsOf.cend()) return;
    // The folders below a renamed one left their paths with it, and hear nothing of that. A
    // renamed folder's own watch would go on reporting under its new name: it ends too.
    const QStringList gone = *paths;
    for (const QString& path : gone) forgetBelow(path, -1);
}

void FolderWatch::forgetBelow(const QString& path, int keep) {
    const QString below = path + u'/';
    for (auto it = m_paths.begin(); it != m_paths.end();) {
        if (it.key() != path && !it.key().startsWith(below)) {
            ++it;
            continue;
        }
        const auto paths = m_pathsOf.find(it->wd);
        if (paths != m_pathsOf.end()) {
            paths->removeOne(it.key());
            if (paths->isEmpty()) {
                if (it->wd != keep) ::inotify_rm_watch(m_fd.get(), it->wd);
                m_pathsOf.erase(paths);
            }
        }
        it = m_paths.erase(it);
    }
    m_lastChange = ++m_now;
}

std::optional<FolderWatch::Mark> FolderWatch::watch(const QString& path) {
    const std::lock_guard lock(m_mutex);
    if (!m_fd.isOpen() || !available) return std::nullopt;
    const int wd = ::inotify_add_watch(m_fd.get(), QFile::encodeName(path).constData(), kEvents);
    const auto it = m_paths.constFind(path);
    if (it != m_paths.cend() && it->wd == wd) return m_now;
    // Gone, or another folder at the same path: what was kept below it is no longer there.
    if (it != m_paths.cend()) forgetBelow(path, wd);
    if (wd < 0) return std::nullopt;
    m_paths.insert(path, Watched{wd, ++m_now});
    m_pathsOf[wd] << path;
    return m_now;
}

bool FolderWatch::unchangedSince(const QString& path, Mark mark) const {
    const std::lock_guard lock(m_mutex);
    const auto it = m_paths.constFind(path);
    return available && it != m_paths.cend() && it->changed <= mark;
}

bool FolderWatch::quietSince(Mark mark) const {
    const std::lock_guard lock(m_mutex);
    return available && m_fd.isOpen() && m_lastChange <= mark;
}

void FolderWatch::clear() {
    const std::lock_guard lock(m_mutex);
    // Closing the instance ends all its watches at once.
    m_fd = FileDescriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    m_paths.clear();
    m_pathsOf.clear();
    m_lastChange = ++m_now;
}

QStringList watchedNames(const QString& path, FolderWatch::Mark mark, WatchedMemo<QStringList>& kept,
                         FolderMemo<QStringList>& memo) {
    if (auto names = kept.find(path)) return std::move(names->value);
    QStringList names = rememberedNames(Folder(path), memo);
    kept.store(path, mark, names);
    return names;
}

} // namespace pontavo
