/*
 * Opens, creates and checks files and folders that belong to this user alone. The checks follow
 * one pattern: open without following a link, look at what was opened through its descriptor, then
 * correct the mode through that same descriptor, so the path is not looked up again in between.
 * Appending builds on the checked open and on the complete write.
 */
#include "platform/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pontavo {

FileDescriptor::~FileDescriptor() {
    if (m_fd >= 0) ::close(m_fd);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed first; the self-assignment test above keeps it from
        // being closed and then lost.
        if (m_fd >= 0) ::close(m_fd);
        m_fd = other.release();
    }
    return *this;
}

int FileDescriptor::release() { return std::exchange(m_fd, -1); }

bool writeAll(int fd, const char* data, qsizetype size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as a failure, since repeating it might never end. Part of
        // the data may already be written when this returns false.
        if (n <= 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

FileDescriptor openPrivateFile(const QString& path, int flags) {
    const QByteArray native = QFile::encodeName(path);
    // Non-blocking so that a FIFO put in the file's place cannot stall the open.
    FileDescriptor fd(::open(native.constData(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd.isOpen()) return fd;
    // Asks the open descriptor, not the path, so the answer holds for the very file that will be
    // used.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return {};
    if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
        errno = S_ISREG(st.st_mode) ? EPERM : EINVAL;
        return {};
    }
    // The mask 07777 also covers the set-id and sticky bits, so a file with one of them gets its
    // mode reset.
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return {};
    // The non-blocking flag served only the open; it is taken off again unless the caller asked
    // for it.
    if (!(flags & O_NONBLOCK)) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool appendPrivate(const QString& path, const QByteArray& bytes, std::optional<qint64> cap) {
    const FileDescriptor fd = openPrivateFile(path, O_WRONLY | O_APPEND);
    if (!fd.isOpen()) return false;
    if (cap) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return false;
        // With a cap of 1000, a file of 900 bytes and 200 new ones, 1100 is too much: the file is
        // emptied and then holds 200. Bytes longer than the cap are still written whole.
        if (st.st_size + bytes.size() > *cap && ::ftruncate(fd.get(), 0) != 0) return false;
    }
    return writeAll(fd.get(), bytes);
}

std::optional<PrivateFolderFault> makePrivateFolder(const QString& dir, bool parents) {
    using Kind = PrivateFolderFault::Kind;
    const QByteArray native = QFile::encodeName(dir);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        int error = errno;
        if (error == ENOENT && parents) {
            QDir().mkpath(QFileInfo(dir).absolutePath());
            // Now that the parents exist, the second call finds the folder and checks it. It
            // passes `parents` as false, so this goes only one level deep.
            if (::mkdir(native.constData(), 0700) == 0 || errno == EEXIST) return makePrivateFolder(dir, false);
            error = errno;
        }
        return PrivateFolderFault{Kind::NotCreated,
                                  QStringLiteral("mkdir %1: %2").arg(dir, QString::fromLocal8Bit(std::strerror(error)))};
    }
    // Checked and changed through the open folder itself, so a link swapped in cannot redirect it.
    const FileDescriptor fd(::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.isOpen() || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        return PrivateFolderFault{Kind::NotPrivate, QStringLiteral("%1 is not a folder of this user").arg(dir)};
    }
    // The umask may have taken bits from a new folder and an existing one may be open to others;
    // both end at 0700.
    if ((st.st_mode & 0777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
        return PrivateFolderFault{Kind::NotPrivate,
                                  QStringLiteral("chmod %1: %2").arg(dir, QString::fromLocal8Bit(std::strerror(errno)))};
    }
    return std::nullopt;
}

} // namespace pontavo
