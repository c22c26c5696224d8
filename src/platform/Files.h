#pragma once

#include "platform/PrivateFiles.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

#include <mutex>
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

// An open folder: its entry names, read once when first asked for, and stamps of paths below
// it looked up from the folder itself instead of from the root each time.
class Folder {
public:
    explicit Folder(const QString& path);
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    const QString& path() const { return m_path; }
    const QStringList& names() const; // empty when it cannot be listed
    // Links followed; absent when the path cannot be read.
    std::optional<FileStamp> stamp(const QString& relativePath) const;
    std::optional<FileStamp> stamp(const QByteArray& nativeRelativePath) const;
    // As above, and `link` tells whether the last part of the path is a link: a change of its
    // target is no change of this folder.
    std::optional<FileStamp> stamp(const QByteArray& nativeRelativePath, bool& link) const;
    // The folder's own stamp, taken when it was opened; absent when it cannot be opened.
    const std::optional<FileStamp>& ownStamp() const { return m_ownStamp; }
    // The wall-clock time just before it was opened, in nanoseconds since the epoch.
    qint64 openedAtNs() const { return m_openedAtNs; }

private:
    QString m_path;
    int m_fd = -1;
    qint64 m_openedAtNs = 0;
    std::optional<FileStamp> m_ownStamp;
    mutable std::optional<QStringList> m_names;
};

// What a caller made of a folder's listing, kept by folder path together with the folder's
// own stamp: adding, removing or renaming an entry changes the stamp, so a value kept at the
// current stamp is what the same listing would give again. A folder changed shortly before it
// was opened might change again within its file system's time granularity without a new
// stamp, and is not kept. Thread-safe; bounded (a host with more folders only lists more often).
template<class T>
class FolderMemo {
public:
    struct Kept {
        T value;
        bool current = false; // kept at the folder's current stamp
    };
    std::optional<Kept> find(const Folder& folder) {
        if (!folder.ownStamp()) return std::nullopt;
        const std::lock_guard lock(m_mutex);
        const auto it = m_entries.constFind(folder.path());
        if (it == m_entries.cend()) return std::nullopt;
        return Kept{it->value, it->stamp == *folder.ownStamp()};
    }
    void store(const Folder& folder, T value) {
        const auto& stamp = folder.ownStamp();
        if (!stamp || stamp->modifiedNs > folder.openedAtNs() - kSettledNs) return;
        const std::lock_guard lock(m_mutex);
        if (m_entries.size() >= 50'000) m_entries.clear();
        m_entries.insert(folder.path(), Entry{*stamp, std::move(value)});
    }
    void clear() {
        const std::lock_guard lock(m_mutex);
        m_entries.clear();
    }

private:
    // Coarser than any local file system's timestamps.
    static constexpr qint64 kSettledNs = 2'000'000'000;
    struct Entry {
        FileStamp stamp;
        T value;
    };
    std::mutex m_mutex;
    QHash<QString, Entry> m_entries;
};

// The folder's entry names, listed only when it changed since they were kept in `memo`.
QStringList rememberedNames(const Folder& folder, FolderMemo<QStringList>& memo);

// Items made of a folder's entries (each with the entry's `name`), kept in `memo` while the
// folder is unchanged. After a change the new listing's entries keep their earlier items by
// name, and `make(name)` gives the others (nullopt: an entry of no interest). The caller
// brings the items up to date and stores them back where they are not the kept ones.
template<class Item>
struct RememberedItems {
    QList<Item> items; // shared with the memo until changed
    bool kept = false;  // the kept items, unchanged so far
};

template<class Item, class Make>
RememberedItems<Item> rememberedItems(const Folder& folder, FolderMemo<QList<Item>>& memo, Make make) {
    auto kept = memo.find(folder);
    if (kept && kept->current) return {std::move(kept->value), true};
    QHash<QString, Item> earlier;
    if (kept)
        for (const Item& item : std::as_const(kept->value)) earlier.insert(item.name, item);
    QList<Item> items;
    for (const QString& name : folder.names()) {
        if (const auto it = earlier.constFind(name); it != earlier.cend()) items << *it;
        else if (auto item = make(name)) items << std::move(*item);
    }
    items.squeeze(); // kept for as long as the folder does not change
    return {std::move(items), false};
}

// A file name split at its last dot, as the platform reads extensions: a name that only
// starts with a dot (".md") has none.
struct NameParts {
    QString stem;
    QString extension;
};
NameParts splitExtension(const QString& fileName);

// `path` opened for reading when it is a regular file (links followed unless refused), with its
// status in `st`; not open otherwise. Opened without blocking, so a FIFO or a device at the path
// never stalls the caller or feeds it without end.
enum class Links { Follow, Refuse };
FileDescriptor openRegularFile(const QString& path, struct stat& st, Links links = Links::Follow);

// The file's text; absent unless it is a regular file (links followed) that reads completely
// and is valid UTF-8.
std::optional<QString> readUtf8File(const QString& path);

// The string under `key` at the top of a property list (XML or binary) whose root is a
// dictionary; absent when the file cannot be read or holds no such string.
std::optional<QString> propertyListString(const QString& path, const char* key);

} // namespace pontavo
