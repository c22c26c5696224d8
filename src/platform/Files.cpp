/*
 * Reads folders and files that may be absent or malformed, and turns failures into empty or absent
 * results. A Folder opens its path once and takes its own stamp then; listing names and looking up
 * relative paths go through that descriptor, so they stay with the opened folder even if another
 * takes its path. rememberedNames uses that stamp to skip a listing, while the file readers return
 * a value only after their checks pass.
 */
#include "platform/Files.h"

#include "platform/PropertyListNesting.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <plist/plist.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <limits>
#include <memory>

namespace pontavo {

namespace {
FileStamp stampOf(const struct stat& st) {
    return FileStamp{qint64(st.st_size), qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     quint64(st.st_dev), quint64(st.st_ino)};
}
} // namespace

Folder::Folder(const QString& path) : m_path(path) {
    // Read before the open, because a later clock reading would make a fresh change look settled
    // to FolderMemo::store. A folder changed at 10 s and opened at 11 s is not kept, since 10 is
    // past 11 - 2 = 9.
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    m_openedAtNs = qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    m_fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0) return;
    struct stat st {};
    if (::fstat(m_fd, &st) == 0) m_ownStamp = stampOf(st);
}

const QStringList& Folder::names() const {
    if (m_names) return *m_names;
    // Set before the failure returns, so a failed listing stays empty for this object's life. A
    // second pass would not start afresh anyway: dup shares its read position with m_fd.
    m_names.emplace();
    if (m_fd < 0) return *m_names;
    // The listing gets a descriptor of its own; closing it must not close the folder's.
    const int listFd = ::dup(m_fd);
    if (listFd < 0) return *m_names;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return *m_names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        *m_names << QFile::decodeName(name);
    }
    ::closedir(dir);
    return *m_names;
}

Folder::~Folder() {
    if (m_fd >= 0) ::close(m_fd);
}

std::optional<FileStamp> Folder::stamp(const QString& relativePath) const {
    return stamp(QFile::encodeName(relativePath));
}

std::optional<FileStamp> Folder::stamp(const QByteArray& nativeRelativePath) const {
    if (m_fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstatat(m_fd, nativeRelativePath.constData(), &st, 0) != 0) return std::nullopt;
    return stampOf(st);
}

std::optional<FileStamp> Folder::stamp(const QByteArray& nativeRelativePath, bool& link) const {
    link = false;
    if (m_fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstatat(m_fd, nativeRelativePath.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (!S_ISLNK(st.st_mode)) return stampOf(st);
    // The stamp must describe the target, so a second lookup follows the link. With a missing
    // target the result is absent while `link` stays true.
    link = true;
    return stamp(nativeRelativePath);
}

QStringList folderEntryNames(const QString& folder) {
    return Folder(folder).names();
}

QStringList rememberedNames(const Folder& folder, FolderMemo<QStringList>& memo) {
    if (auto kept = memo.find(folder); kept && kept->current) return std::move(kept->value);
    const QStringList& names = folder.names();
    memo.store(folder, names);
    return names;
}

QDateTime FileStamp::modified() const {
    return QDateTime::fromMSecsSinceEpoch(modifiedNs / 1'000'000, Qt::UTC);
}

NameParts splitExtension(const QString& fileName) {
    const qsizetype dot = fileName.lastIndexOf(u'.');
    // "a.tar.gz" gives "a.tar" and "gz"; a dot at index 0, or none (-1), leaves the whole name as
    // the stem.
    if (dot <= 0) return {fileName, QString()};
    return {fileName.left(dot), fileName.mid(dot + 1)};
}

FileDescriptor openRegularFile(const QString& path, struct stat& st, Links links) {
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
    FileDescriptor fd(::open(QFile::encodeName(path).constData(), flags));
    // Checking the open descriptor, not the path, ties the type and `st` to the very file that
    // will be read, even if the path is replaced meanwhile.
    if (!fd.isOpen() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return FileDescriptor();
    return fd;
}

std::optional<QString> readUtf8File(const QString& path) {
    if (!QFileInfo(path).isFile()) return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) return std::nullopt;
    // Stateless makes a character cut off at the end of the file count as an error instead of
    // waiting for more input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

std::optional<QString> propertyListString(const QString& path, const char* key) {
    struct stat st {};
    const FileDescriptor fd = openRegularFile(path, st);
    QFile file;
    // The descriptor still belongs to `fd`, which closes it; QFile only borrows it.
    if (!fd.isOpen() || !file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    // The parser takes a 32-bit length: 4294967306 bytes would be cast to 10.
    if (bytes.isEmpty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    // The library recurses once per level: a crafted file nested deep would overflow the stack.
    constexpr int kMaxNesting = 256;
    if (!propertyListNestsWithin(bytes, kMaxNesting)) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.constData(), uint32_t(bytes.size()), &root);
    if (!root) return std::nullopt;
    // Frees the whole tree on every return below; `item` is part of it and is not freed
    // separately.
    const std::unique_ptr<void, decltype(&plist_free)> owner(root, &plist_free);
    if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    plist_t item = plist_dict_get_item(root, key);
    if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(item, &value);
    if (!value) return std::nullopt;
    QString result = QString::fromUtf8(value);
    std::free(value);
    return result;
}

} // namespace pontavo
