#pragma once

#include "platform/async/Clock.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace pontavo {

// The folder of files received from the phone, one sub-folder per project, and a cache of
// how many files it holds and how large they are. The folder on disk is the truth; the
// counters change only through `refresh` and tell observers only on a real change. Main
// thread, except `folderURL`, `prepareFolder` and `store`, which any thread may call.
class AttachmentStore : public QObject {
    Q_OBJECT
public:
    explicit AttachmentStore(Clock& clock, QObject* parent = nullptr);

    // "Anhänge" in the host's data folder; the same for every caller.
    static QString folderURL();
    // Creates the folder (mode 0700) and its missing parents. Throws Error.
    static void prepareFolder();

    // Copies `source` into the label's sub-folder as stamp + "_" + the sanitised name, with a
    // counter after the stamp when that name is taken. Returns the copy's path; throws Error.
    static QString store(const QString& source, const QString& fileName, const QString& label, const QDateTime& now);

    // A name fit for one path component: no slashes, colons or control characters, trimmed,
    // "Datei" for an empty one or "." and "..", at most 80 characters and 255 bytes.
    static QString sanitizedName(const QString& name);
    // The file name for a copy made at `stamp` with clash counter `counter` (1: none): the
    // stamp, then the sanitised name's first 80 characters, the whole within 255 bytes.
    static QString stampedName(const QDateTime& stamp, int counter, const QString& sanitized);

    struct FileEntry {
        QString path;
        qint64 size = 0;
        QDateTime created;
    };
    // Every regular file below the folder, hidden ones included; empty when it cannot be read.
    std::vector<FileEntry> listFiles() const;

    qint64 fileCount() const { return m_fileCount; }
    qint64 totalBytes() const { return m_totalBytes; }

    void refresh();
    // "Keine Anhänge", or "3 Dateien, 1,2 MB".
    QString summary() const;
    // Creates the folder when needed and hands it to `open` (the desktop's file manager).
    void revealInFinder(const std::function<void(const QString& folder)>& open) const;
    // Removes the files created more than `ageSeconds` ago (every file without an age), then
    // the first-level sub-folders left empty, then refreshes.
    void deleteFiles(std::optional<qint64> ageSeconds);

signals:
    void fileCountChanged();
    void totalBytesChanged();

private:
    Clock& m_clock;
    qint64 m_fileCount = 0;
    qint64 m_totalBytes = 0;
};

// A byte count in the file style of the user's locale: "Null KB", "512 Byte", "12 KB",
// "1,2 MB", "1,23 GB" (units of 1000).
QString fileByteCount(qint64 bytes, const QLocale& locale = QLocale());

} // namespace pontavo
