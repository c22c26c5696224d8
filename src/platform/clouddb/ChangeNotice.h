#pragma once

#include "platform/PrivateFiles.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

namespace pontavo::clouddb {

// A small file beside the database whose time stamp every committed write moves on, so other
// processes can be woken by the file system instead of looking at fixed intervals. The
// database's own log files change before a commit is visible to readers; this file changes
// only after it.
class ChangeNotice {
public:
    // <database file>-push.
    static QString pathFor(const QString& databasePath);

    // Moves the file's time stamp on, creating it (0600) when missing. Failures are ignored:
    // the readers' look at intervals still finds the change.
    static void announce(const QString& noticePath);
};

// Watches files of one folder by name through inotify. Not valid where inotify is unavailable
// (or its limits are reached); the caller then looks at intervals.
class FolderFileWatch {
public:
    bool isValid() const { return m_fd.isOpen() && m_watching; }
    // Readable when events are waiting.
    int fd() const { return m_fd.get(); }
    // Reads every waiting event; true when one concerned a watched file (or events were lost).
    // After the folder went away the watch is no longer valid.
    bool drain();

protected:
    FolderFileWatch(const QString& folder, std::vector<QByteArray> names, uint32_t events);

private:
    FileDescriptor m_fd;
    std::vector<QByteArray> m_names;
    bool m_watching = false;
};

// Wakes when the notice file is touched or made.
class ChangeNoticeWatch : public FolderFileWatch {
public:
    explicit ChangeNoticeWatch(const QString& noticePath);
};

// Wakes on writes to a database file or its log, by any writer, also one that leaves no notice.
class DatabaseWriteWatch : public FolderFileWatch {
public:
    explicit DatabaseWriteWatch(const QString& databasePath);
};

} // namespace pontavo::clouddb
