/*
 * Copies received files into sub-folders of one folder on disk, and lists, counts and deletes what
 * lies there. A copy makes its folders first, cleans the label and the file name, tries stamped
 * names until one is free, and then moves the bytes through two descriptors. Listing reads the
 * disk afresh for both counting and deleting. The two cached counters are the only changing state
 * in memory. Copying leaves them alone, so a refresh must follow it before the summary takes in
 * the new file; deleting refreshes by itself.
 */
#include "remote/attachments/AttachmentStore.h"

#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "workspace/discovery/ProjectDiscovery.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pontavo {

namespace {

// Both limits are needed, because a character can take several bytes in UTF-8 and file systems
// commonly limit a name to 255 bytes.
constexpr qsizetype kMaxCharacters = 80;
constexpr qsizetype kMaxBytes = 255;

const QString kFallbackName = QStringLiteral("Datei");

// The longest start of `text` within both limits, cut between characters.
QString cutToFit(const QString& text, qsizetype maxCharacters, qsizetype maxBytes) {
    // The character limit comes first, then one character at a time goes until the UTF-8 form
    // fits. Eighty characters of four bytes are 320 bytes; with a limit of 255 the loop stops at
    // 63 characters, 252 bytes.
    QString cut = firstCharacters(text, maxCharacters);
    qsizetype count = characterCount(cut);
    while (count > 0 && cut.toUtf8().size() > maxBytes) cut = firstCharacters(cut, --count);
    return cut;
}

// Makes `path` as a folder with mode 0700 unless it exists; the parents as usual.
void makeOwnFolder(const QString& path) {
    // A folder already there keeps the mode it has, and a link to a folder counts as one.
    if (QFileInfo(path).isDir()) return;
    const QString parent = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(parent)) {
        throw Error(QStringLiteral("Der Ordner „%1“ konnte nicht angelegt werden.").arg(parent),
                    QStringLiteral("mkpath failed: ") + parent);
    }
    // EEXIST is accepted because another thread may have made the folder since the check above.
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno != EEXIST) {
        // Kept at once, since building the message could change errno.
        const int error = errno;
        throw Error(QStringLiteral("Der Ordner „%1“ konnte nicht angelegt werden.").arg(path),
                    QStringLiteral("mkdir %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))));
    }
}

// Copies `source` to the new file `target` when it is a regular file: a link in its place is
// not followed (its target could be any file of the user) and a FIFO is not waited on. Nothing
// is left at `target` on failure; the reason, for the log, is returned.
std::optional<QString> copyRegularFile(const QString& source, const QString& target) {
    struct stat st {};
    const FileDescriptor in = openRegularFile(source, st, Links::Refuse);
    if (!in.isOpen()) return QStringLiteral("not a regular file, or a link");
    const QByteArray targetPath = QFile::encodeName(target);
    // O_EXCL makes the open fail when anything already has this name, so an existing file is never
    // overwritten.
    const FileDescriptor out(::open(targetPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.isOpen()) return QString::fromLocal8Bit(std::strerror(errno));
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    while (true) {
        const ssize_t n = ::read(in.get(), buffer.data(), size_t(buffer.size()));
        // A signal interrupted the read before it delivered data; try again.
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes mean the end of the file, and no value means success. An empty source
        // therefore gives an empty copy.
        if (n == 0) return std::nullopt;
        if (n < 0 || !writeAll(out.get(), buffer.constData(), n)) {
            // Saved before unlink, which may set errno itself.
            const int error = errno;
            ::unlink(targetPath.constData());
            return QString::fromLocal8Bit(std::strerror(error));
        }
    }
}

// A copy's creation: the birth time where the file system keeps one, else its last change.
QDateTime creationDate(const QFileInfo& info) {
    // deleteFiles compares this date with its cut-off, so each fallback has to yield a valid one.
    QDateTime created = info.birthTime();
    if (!created.isValid()) created = info.lastModified();
    if (!created.isValid()) created = SessionSummary::distantPast();
    return created;
}

} // namespace

AttachmentStore::AttachmentStore(Clock& clock, QObject* parent) : QObject(parent), m_clock(clock) {}

QString AttachmentStore::folderURL() { return paths::appSupport() + QStringLiteral("/Anhänge"); }

void AttachmentStore::prepareFolder() { makeOwnFolder(folderURL()); }

QString AttachmentStore::sanitizedName(const QString& name) {
    QString cleaned;
    cleaned.reserve(name.size());
    for (const QChar c : name) {
        if (c == u'/' || c == u':') cleaned.append(u'-');
        else if (c.category() != QChar::Other_Control) cleaned.append(c);
    }
    // Trimmed after the loop, because a dropped control character may have hidden a space at the
    // end. The test for empty and dot names must follow in turn, since trimming can produce them.
    cleaned = cleaned.trimmed();
    // As a path component, ".." would lead out of the folder and "." would add no level. "../x"
    // needs no such care: the loop has made it "..-x", a plain name.
    if (cleaned.isEmpty() || cleaned == u"." || cleaned == u"..") return kFallbackName;
    return cutToFit(cleaned, kMaxCharacters, kMaxBytes);
}

QString AttachmentStore::stampedName(const QDateTime& stamp, int counter, const QString& sanitized) {
    const QDateTime local = stamp.toLocalTime();
    const QDate d = local.date();
    const QTime t = local.time();
    QString prefix = QString::asprintf("%04d-%02d-%02d_%02d%02d%02d", d.year(), d.month(), d.day(), t.hour(),
                                       t.minute(), t.second());
    // The first try carries no number. The stamp has 17 characters, so with its underscore 237
    // bytes remain for the name; "-2" takes two more and leaves 235.
    if (counter > 1) prefix += u'-' + QString::number(counter);
    prefix += u'_';
    // The name keeps its own 80 characters; together they stay a file name the system takes.
    // The stamp is ASCII: one byte per letter.
    return prefix + cutToFit(sanitized, kMaxCharacters, kMaxBytes - prefix.size());
}

QString AttachmentStore::store(const QString& source, const QString& fileName, const QString& label,
                               const QDateTime& now) {
    prepareFolder();
    // The label is cleaned like a file name, so it stays a single folder level; an empty one
    // becomes "Datei".
    const QString labelFolder = folderURL() + u'/' + sanitizedName(label);
    makeOwnFolder(labelFolder);
    const QString name = sanitizedName(fileName);
    QString candidate;
    // Files of the same name stored within one second get the counters 2, 3 and so on. The link
    // test is needed because exists() follows links and reports false for one whose target is
    // gone. If the name is taken between this check and the copy, the copy fails and store throws.
    for (int counter = 1;; ++counter) {
        candidate = labelFolder + u'/' + stampedName(now, counter, name);
        if (!QFileInfo::exists(candidate) && !QFileInfo(candidate).isSymLink()) break;
    }
    if (const std::optional<QString> fault = copyRegularFile(source, candidate)) {
        throw Error(QStringLiteral("Der Anhang „%1“ konnte nicht gespeichert werden.").arg(fileName),
                    QStringLiteral("copy %1 -> %2: %3").arg(source, candidate, *fault));
    }
    return candidate;
}

std::vector<AttachmentStore::FileEntry> AttachmentStore::listFiles() const {
    std::vector<FileEntry> files;
    if (!QFileInfo(folderURL()).isDir()) return files;
    QDirIterator it(folderURL(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // Links are left out even when they point to a file, so they neither count towards the
        // size nor get deleted by deleteFiles.
        if (info.isSymLink() || !info.isFile()) continue;
        files.push_back(FileEntry{.path = info.filePath(), .size = info.size(), .created = creationDate(info)});
    }
    return files;
}

void AttachmentStore::refresh() {
    // Count and size are compared separately: a file replaced by one of another size changes only
    // the total.
    const std::vector<FileEntry> files = listFiles();
    qint64 total = 0;
    for (const FileEntry& f : files) total += f.size;
    const auto count = static_cast<qint64>(files.size());
    if (count != m_fileCount) {
        m_fileCount = count;
        emit fileCountChanged();
    }
    if (total != m_totalBytes) {
        m_totalBytes = total;
        emit totalBytesChanged();
    }
}

QString AttachmentStore::summary() const {
    if (m_fileCount == 0) return QStringLiteral("Keine Anhänge");
    return QString::number(m_fileCount) + QStringLiteral(" Dateien, ") + fileByteCount(m_totalBytes);
}

void AttachmentStore::revealInFinder(const std::function<void(const QString& folder)>& open) const {
    try {
        prepareFolder();
    } catch (const Error&) {
        // Opening shows the user what is wrong, if anything.
    }
    open(folderURL());
}

void AttachmentStore::deleteFiles(std::optional<qint64> ageSeconds) {
    std::optional<QDateTime> cutOff;
    // With an age of 3600, files created more than an hour ago go; one created exactly at the
    // cut-off stays.
    if (ageSeconds) cutOff = m_clock.now().addSecs(-*ageSeconds);
    const std::vector<FileEntry> files = listFiles();
    for (const FileEntry& f : files) {
        if (!cutOff || f.created < *cutOff) QFile::remove(f.path);
    }
    const QDir root(folderURL());
    // Listed after the files are removed, so a folder emptied by this very call goes too.
    const QStringList children = root.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& child : children) {
        // rmdir removes only empty folders, never a file or a link.
        ::rmdir(QFile::encodeName(root.filePath(child)).constData());
    }
    refresh();
}

QString fileByteCount(qint64 bytes, const QLocale& locale) {
    if (bytes == 0) return QStringLiteral("Null KB");
    if (bytes < 1000) return QString::number(bytes) + QStringLiteral(" Byte");
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000.0;
    int unit = 0;
    // The threshold is 999.5 rather than 1000 because whole kilobytes would round up to "1000 KB".
    // So 999500 bytes become 0.9995 MB, shown as 1.0 MB in the locale's style. The unit bound
    // keeps the index within the table.
    while (value >= 999.5 && unit < 5) {
        value /= 1000.0;
        ++unit;
    }
    // Kilobytes whole, megabytes with one decimal, larger units with two.
    const int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    return locale.toString(value, 'f', decimals) + u' ' + QLatin1String(units[unit]);
}

} // namespace pontavo
