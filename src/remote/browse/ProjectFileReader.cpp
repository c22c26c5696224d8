/*
 * Turns one path inside a shared project into a result file: a folder becomes a JSON listing up to
 * two levels deep, an image a smaller JPEG, other content text or an empty file. The path is
 * resolved against the project root first, and the later steps work on that resolved target.
 * Folder contents come from one helper that takes over an open descriptor, then filters, sorts and
 * cuts the entries. Failures leave read as exceptions, while listing answers an unreadable folder
 * with nothing.
 */
#include "remote/browse/ProjectFileReader.h"

#include "platform/PrivateFiles.h"
#include "remote/executor/RemoteCommandError.h"
#include "remote/image/ImageFetch.h"
#include "workspace/images/ImageUtils.h"

#include <QCollator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocale>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pontavo::ProjectFileReader {

// Consulted while a folder is being listed, for files and folders alike, so a skipped folder is
// neither shown nor expanded. The match is case sensitive: "pods" stays in the listing.
const QSet<QString> skippedNames{
    QStringLiteral(".git"),        QStringLiteral(".DS_Store"),    QStringLiteral(".build"), QStringLiteral("DerivedData"),
    QStringLiteral("xcuserdata"),  QStringLiteral("node_modules"), QStringLiteral("Pods"),
};

const QSet<QString> imageExtensions{
    QStringLiteral("png"), QStringLiteral("jpg"),  QStringLiteral("jpeg"), QStringLiteral("heic"),
    QStringLiteral("gif"), QStringLiteral("webp"), QStringLiteral("tiff"),
};

namespace {

using Code = RemoteCommandError::Code;

// The error number comes in as an argument because the string work here could overwrite errno
// before it is read.
[[noreturn]] void systemError(const QString& what, const QString& path, int error) {
    throw Error(QStringLiteral("Die Datei konnte nicht gelesen werden."),
                QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(error))));
}

// A name cut into runs of digits and runs of other characters, so that numbers inside names
// compare by value ("2" before "10") and the rest as the user's locale orders text, without
// regard to case. The platform's collator alone does neither in every locale.
class NameKey {
public:
    // Splits the name at each change between digit and non-digit: "file10b" gives the runs "file",
    // 10 and "b". An empty name gives no runs and so sorts before the others. The keys are made
    // once per name, which keeps the many comparisons of a sort cheap.
    NameKey(const QString& name, const QCollator& collator) {
        qsizetype i = 0;
        while (i < name.size()) {
            const bool digits = name[i].isDigit();
            qsizetype j = i;
            while (j < name.size() && name[j].isDigit() == digits) ++j;
            const QString run = name.mid(i, j - i);
            if (digits) {
                // Stops before the last digit, so "007" becomes "7" and "000" becomes "0" rather
                // than an empty value.
                qsizetype zeros = 0;
                while (zeros + 1 < run.size() && run[zeros] == u'0') ++zeros;
                // A number carries a collation key too, because compare falls back to the keys
                // when a number meets a text run at the same position.
                m_runs.push_back(Run{true, run.mid(zeros), collator.sortKey(run)});
            } else {
                m_runs.push_back(Run{false, QString(), collator.sortKey(run.toCaseFolded())});
            }
            i = j;
        }
    }

    // Compares run by run until one pair differs. For "img2" and "img10" the first runs are equal,
    // then the value "2" has one digit against two, so "img2" comes first.
    int compare(const NameKey& other) const {
        const std::size_t common = std::min(m_runs.size(), other.m_runs.size());
        for (std::size_t k = 0; k < common; ++k) {
            const Run& a = m_runs[k];
            const Run& b = other.m_runs[k];
            if (a.isNumber && b.isNumber) {
                // Without leading zeros the longer number is the larger one, and equal lengths
                // compare digit by digit. Nothing is converted to an integer, so a very long
                // number cannot overflow.
                if (a.value.size() != b.value.size()) return a.value.size() < b.value.size() ? -1 : 1;
                if (const int c = a.value.compare(b.value); c != 0) return c;
                continue;
            }
            if (const int c = a.key.compare(b.key); c != 0) return c;
        }
        // One name is the beginning of the other here, and the shorter one comes first: "a" before
        // "a1".
        if (m_runs.size() != other.m_runs.size()) return m_runs.size() < other.m_runs.size() ? -1 : 1;
        return 0;
    }

private:
    struct Run {
        bool isNumber;
        QString value; // digits without leading zeros
        QCollatorSortKey key;
    };
    std::vector<Run> m_runs;
};

struct Entry {
    QString name;
    bool isFolder = false;
    qint64 size = 0;
    NameKey key;
};

QCollator listingCollator() { return QCollator(QLocale::system()); }

// The entries of the open folder `dirFd` (which this takes over), sorted, at most `limit`.
std::optional<std::vector<Entry>> entriesOf(int dirFd, qsizetype limit) {
    // From here the stream owns the descriptor and closedir closes it; when fdopendir fails,
    // ownership has not passed and it must be closed by hand.
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return std::nullopt;
    }
    const QCollator collator = listingCollator();
    std::vector<Entry> entries;
    while (dirent* d = ::readdir(dir)) {
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        QString name = QFile::decodeName(d->d_name);
        if (skippedNames.contains(name)) continue;
        // These defaults stay when fstatat fails, for instance because the entry vanished after
        // readdir: it is then listed as a file of size 0.
        bool isFolder = false;
        qint64 size = 0;
        struct stat st {};
        // The link itself, never what it points to.
        if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            isFolder = S_ISDIR(st.st_mode);
            size = isFolder ? 0 : qint64(st.st_size);
        }
        // Must be built before the name is moved into the entry on the next line.
        NameKey key(name, collator);
        entries.push_back(Entry{std::move(name), isFolder, size, std::move(key)});
    }
    ::closedir(dir);
    // Names that differ in case alone, or "7" and "007", have equal keys. The plain comparison at
    // the end gives them a fixed order, so the cut at the limit does not depend on the order
    // readdir delivers.
    auto before = [](const Entry& a, const Entry& b) {
        if (a.isFolder != b.isFolder) return a.isFolder;
        const int order = a.key.compare(b.key);
        return order != 0 ? order < 0 : a.name < b.name;
    };
    // A negative limit counts as 0, and the result never exceeds the number of entries, which
    // keeps the iterators below in range.
    const auto kept = std::min<std::size_t>(entries.size(), static_cast<std::size_t>(std::max<qsizetype>(limit, 0)));
    // Puts the first `kept` entries in their final order and leaves the rest unsorted, since they
    // are dropped next.
    std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end(), before);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
    return entries;
}

QJsonObject entryObject(const Entry& entry) {
    return QJsonObject{{QStringLiteral("n"), entry.name},
                       {QStringLiteral("d"), entry.isFolder},
                       {QStringLiteral("s"), double(entry.size)}};
}

QJsonArray entryArray(const std::vector<Entry>& entries) {
    QJsonArray array;
    for (const Entry& entry : entries) array.append(entryObject(entry));
    return array;
}

Result readFolder(const QString& folder) {
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw RemoteCommandError(Code::fileMissing);
    // entriesOf closes the descriptor it gets, so a duplicate is kept for opening the subfolders
    // relative to this same folder. Whether dup worked is checked after entriesOf, when the first
    // descriptor is already closed.
    const FileDescriptor parent(::dup(fd));
    const auto entries = entriesOf(fd, kTopLevelLimit);
    if (!entries || !parent.isOpen()) throw RemoteCommandError(Code::fileMissing);

    QJsonArray top;
    // Folders sort first, so the leading 60 are the ones expanded. With the limits of 600 and 150
    // a listing holds at most 600 + 60 * 150 = 9600 entries.
    qsizetype expanded = 0;
    for (const Entry& entry : *entries) {
        QJsonObject object = entryObject(entry);
        if (entry.isFolder && expanded < kExpandedFolders) {
            // Counted before the open, so a subfolder that cannot be opened uses up one of the
            // places as well.
            ++expanded;
            // Opened below the listed folder without following a link that replaced it meanwhile.
            const int sub = ::openat(parent.get(), QFile::encodeName(entry.name).constData(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                // An empty subfolder gets an empty "c", while one that was not expanded or could
                // not be listed has no "c" at all.
                if (auto children = entriesOf(sub, kSubListingLimit)) object.insert(QStringLiteral("c"), entryArray(*children));
            }
        }
        top.append(object);
    }
    const QByteArray json = QJsonDocument(top).toJson(QJsonDocument::Compact);
    return {writeResultFile(QStringLiteral(".json"), json), QFileInfo(folder).fileName(), ZRAttachment::Kind::folder,
            qint64(entries->size())};
}

// The longest prefix of `bytes` (dropping at most four bytes of a character cut at the end)
// that is valid UTF-8.
std::optional<QByteArrayView> utf8Prefix(QByteArrayView bytes) {
    // If "ä" (two bytes) is cut after its first byte, dropping nothing fails and dropping one byte
    // succeeds. Invalid bytes further forward make every try fail, and the caller then treats the
    // data as not being text. Empty input is valid at once.
    for (qsizetype drop = 0; drop <= 4 && drop <= bytes.size(); ++drop) {
        const QByteArrayView prefix = bytes.first(bytes.size() - drop);
        if (prefix.isValidUtf8()) return prefix;
    }
    return std::nullopt;
}

Result readImage(const QString& file, const QString& name, qint64 size) {
    if (size > kImageLimit) {
        throw Error(QStringLiteral("Das Bild ist größer als %1 MB und wird nicht gezeigt.").arg(kImageLimit / (1024 * 1024)),
                    QStringLiteral("image of %1 bytes above the browse limit: %2").arg(size).arg(file));
    }
    // Read, not mapped: a file that shrinks while it is decoded would end the host with SIGBUS.
    QFile source(file);
    if (!source.open(QIODevice::ReadOnly)) throw RemoteCommandError(Code::fileMissing);
    const QByteArray bytes = source.readAll();
    // readAll returns what it got even after a read error, so the error state has to be asked for
    // separately.
    if (source.error() != QFileDevice::NoError) throw RemoteCommandError(Code::fileMissing);
    const std::optional<QByteArray> jpeg = jpegThumbnail(bytes, kPhoneImageMaxPixels, kPhoneImageQuality);
    if (!jpeg) throw RemoteCommandError(Code::fileMissing);
    return {writeResultFile(QStringLiteral(".jpg"), *jpeg), name, ZRAttachment::Kind::image, size};
}

Result readFile(const QString& file, const struct stat& st) {
    const QString name = QFileInfo(file).fileName();
    const qint64 size = qint64(st.st_size);
    // Only regular files are opened: a pipe or a device would block the read for ever.
    if (!S_ISREG(st.st_mode)) return {writeResultFile(QStringLiteral(".txt"), {}), name, ZRAttachment::Kind::file, size};
    // The extension alone decides. An image that cannot be decoded fails in readImage and is not
    // tried as text.
    if (imageExtensions.contains(QFileInfo(file).suffix().toLower())) return readImage(file, name, size);

    // The type check above used an earlier stat. O_NOFOLLOW refuses a link put in the file's place
    // since then, and O_NONBLOCK keeps the open from hanging on a pipe.
    const FileDescriptor fd(::open(QFile::encodeName(file).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.isOpen()) systemError(QStringLiteral("open"), file, errno);
    QByteArray data(kTextLimit, Qt::Uninitialized);
    qsizetype filled = 0;
    // A single read may deliver less than was asked for, so the loop runs until the buffer is full
    // or the file ends.
    while (filled < data.size()) {
        const ssize_t n = ::read(fd.get(), data.data() + filled, static_cast<size_t>(data.size() - filled));
        if (n < 0) {
            if (errno == EINTR) continue;
            systemError(QStringLiteral("read"), file, errno);
        }
        if (n == 0) break;
        filled += n;
    }
    // Cuts off the uninitialized rest of the buffer, which must not reach the checks or the
    // result.
    data.truncate(filled);
    const auto text = utf8Prefix(data);
    // A zero byte is valid UTF-8, so it needs its own test to keep binary data out. The size
    // reported is that of the file on disk and can exceed the text, which ends at kTextLimit.
    if (text && !data.contains('\0')) return {writeResultFile(QStringLiteral(".txt"), *text), name, ZRAttachment::Kind::text, size};
    return {writeResultFile(QStringLiteral(".txt"), {}), name, ZRAttachment::Kind::file, size};
}

} // namespace

std::optional<QJsonArray> listing(const QString& folder, qsizetype limit) {
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const auto entries = entriesOf(fd, limit);
    if (!entries) return std::nullopt;
    return entryArray(*entries);
}

// The root must be resolved before the path, which is then resolved inside it. The stat result
// taken here decides between folder and file and is passed on, so readFile relies on it for type
// and size.
Result read(const QString& root, const QString& path, const SharedProjects& shared) {
    const QString resolvedRoot = ProjectBoundary::resolveRoot(root, shared);
    const QString target = ProjectBoundary::resolveInside(resolvedRoot, path);
    struct stat st {};
    if (::stat(QFile::encodeName(target).constData(), &st) != 0) throw RemoteCommandError(Code::fileMissing);
    if (S_ISDIR(st.st_mode)) return readFolder(target);
    return readFile(target, st);
}

} // namespace pontavo::ProjectFileReader
