#pragma once

#include "platform/Files.h"
#include "platform/PrivateFiles.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <mutex>
#include <optional>

namespace pontavo {

// Which folders changed since a caller last looked at them, as the file system tells it
// (inotify). Events wait in the kernel until `refresh` reads them without blocking, so a file
// written many times a second wakes nobody. A change counts for the folder whose entries
// changed (added, removed, renamed, written to, given new times), not for those above it; an
// entry replaced under its name counts for that entry's own watch too.
//
// Where a folder cannot be watched (no inotify, its limits reached, not a folder) `watch`
// gives nothing and the caller looks at the folder every time, as without a watch. Lost
// events (the queue overflowed) count as a change of every folder; a folder removed or
// renamed loses its watch. Thread-safe.
class FolderWatch {
public:
    // Orders what the watch has heard. A result made after `watch` gave a mark is current
    // while `unchangedSince(path, mark)` holds.
    using Mark = quint64;

    FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Takes in the events that came so far, without waiting for any.
    void refresh();
    // Watches the folder `path` (links followed) from now on and gives the mark of now: to be
    // called before the folder is looked at, so that no change in between is missed. When the
    // path now names another folder than before, it and everything below it count as changed.
    std::optional<Mark> watch(const QString& path);
    // Whether `path` was watched all along and had no change after `mark`.
    bool unchangedSince(const QString& path, Mark mark) const;
    // Whether no folder had a change, and no watch was lost, after `mark`.
    bool quietSince(Mark mark) const;
    // Stops watching every folder.
    void clear();

    // For tests and benchmarks: no folder can be watched, as on a system without inotify,
    // while `available` is false. The watches stay and count again once it is true.
    static void setAvailable(bool available);

private:
    struct Watched {
        int wd = -1;
        Mark changed = 0;
    };
    void takeEvents(const char* buffer, qsizetype size);
    void changed(int wd, const char* name);
    void dropWatch(int wd);
    void forgetBelow(const QString& path, int keep);

    mutable std::mutex m_mutex;
    FileDescriptor m_fd;
    Mark m_now = 0;        // the latest mark given or change heard
    Mark m_lastChange = 0; // of any folder, or a lost watch
    QHash<QString, Watched> m_paths;
    QHash<int, QStringList> m_pathsOf; // a folder reached by links has several paths
};

// What callers made of folders, handed back while their watch hears no change. Thread-safe;
// bounded (a host with more folders only looks at them more often).
template<class T>
class WatchedMemo {
public:
    struct Kept {
        FolderWatch::Mark mark;
        T value;
    };
    explicit WatchedMemo(FolderWatch& watch) : m_watch(watch) {}

    // What was made of the folder at `path`, while the folder had no change since.
    std::optional<Kept> find(const QString& path) const {
        std::optional<Kept> kept = entry(path);
        if (kept && !m_watch.unchangedSince(path, kept->mark)) return std::nullopt;
        return kept;
    }
    // What was made of the folders at and below `path`, while none of the watch's folders
    // had a change since.
    std::optional<Kept> findIfQuiet(const QString& path) const {
        std::optional<Kept> kept = entry(path);
        if (kept && !m_watch.quietSince(kept->mark)) return std::nullopt;
        return kept;
    }
    // `value` was made after the watch gave `mark`. It does not replace what a later look made.
    void store(const QString& path, FolderWatch::Mark mark, T value) {
        const std::lock_guard lock(m_mutex);
        if (m_entries.size() >= 50'000) m_entries.clear();
        if (const auto it = m_entries.constFind(path); it != m_entries.cend() && it->mark > mark) return;
        m_entries.insert(path, Kept{mark, std::move(value)});
    }
    void clear() {
        const std::lock_guard lock(m_mutex);
        m_entries.clear();
    }

private:
    std::optional<Kept> entry(const QString& path) const {
        const std::lock_guard lock(m_mutex);
        const auto it = m_entries.constFind(path);
        if (it == m_entries.cend()) return std::nullopt;
        return *it;
    }
    FolderWatch& m_watch;
    mutable std::mutex m_mutex;
    QHash<QString, Kept> m_entries;
};

// The entry names of the folder at `path`, which `watch` gave `mark` just before: the kept
// ones while the folder had no change, else listed as `rememberedNames` does.
QStringList watchedNames(const QString& path, FolderWatch::Mark mark, WatchedMemo<QStringList>& kept,
                         FolderMemo<QStringList>& memo);

} // namespace pontavo
