#pragma once

#include "platform/PrivateFiles.h"

#include <QByteArray>
#include <QString>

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

// Watches one notice file through inotify on its folder. Not valid where inotify is
// unavailable (or its limits are reached); the caller then looks at intervals.
class ChangeNoticeWatch {
public:
    explicit ChangeNoticeWatch(const QString& noticePath);

    bool isValid() const { return m_fd.isOpen() && m_watching; }
    // Readable when events are waiting.
    int fd() const { return m_fd.get(); }
    // Reads every waiting event; true when one concerned the notice file (or events were lost).
    // After the folder went away the watch is no longer valid.
    bool drain();

private:
    FileDescriptor m_fd;
    QByteArray m_name;
    bool m_watching = false;
};

} // namespace pontavo::clouddb
