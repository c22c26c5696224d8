#pragma once

#include "platform/PrivateFiles.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

struct stat;

namespace pontavo {

// Reading other programs' folders, where an unreadable folder or file simply holds nothing.
// Discovery lists the same folders every few seconds, so these stay at one system call per
// folder and per file.

// The names of a folder's entries in the file system's own order, hidden ones included;
// empty when the folder cannot be listed.
QStringList folderEntryNames(const QString& folder);

// What identifies one version of a file: a file rewritten or appended to gets another stamp.
struct FileStamp {
    qint64 size = 0;
    qint64 modifiedNs = 0; // content modification, nanoseconds since the epoch
    quint64 device = 0;
    quint64 inode = 0;

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
    QDateTime modified() const; // UTC, to the millisecond
};

// An open folder: its entry names, read once, and stamps of paths below it looked up from
// the folder itself instead of from the root each time.
class Folder {
public:
    explicit Folder(const QString& path);
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    const QString& path() const { return m_path; }
    const QStringList& names() const { return m_names; } // empty when it cannot be listed
    // Links followed; absent when the path cannot be read.
    std::optional<FileStamp> stamp(const QString& relativePath) const;

private:
    QString m_path;
    int m_fd = -1;
    QStringList m_names;
};

// A file name split at its last dot, as the platform reads extensions: a name that only
// starts with a dot (".md") has none.
struct NameParts {
    QString stem;
    QString extension;
};
NameParts splitExtension(const QString& fileName);

// `path` opened for reading when it is a regular file (links followed), with its status in
// `st`; not open otherwise. Opened without blocking, so a FIFO or a device at the path never
// stalls the caller or feeds it without end.
FileDescriptor openRegularFile(const QString& path, struct stat& st);

// The file's text; absent unless it is a regular file (links followed) that reads completely
// and is valid UTF-8.
std::optional<QString> readUtf8File(const QString& path);

// The string under `key` at the top of a property list (XML or binary) whose root is a
// dictionary; absent when the file cannot be read or holds no such string.
std::optional<QString> propertyListString(const QString& path, const char* key);

} // namespace pontavo
