#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace pontavo {

// Files and folders only this user may read: the host log, the unhandled-requests file, the
// cloud database and the temporary folder all go through these, so each gets the same checks.

// Owns one open file descriptor and closes it once.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }
    int release();

private:
    int m_fd = -1;
};

// Writes every byte, going on after interrupted and short writes; false on any other failure.
bool writeAll(int fd, const char* data, qsizetype size);
inline bool writeAll(int fd, const QByteArray& bytes) { return writeAll(fd, bytes.constData(), bytes.size()); }

// Opens a private file of this user with `flags` (O_RDWR, O_WRONLY | O_APPEND, ...): created
// with mode 0600 when missing, never through a link, never blocking on a FIFO or device, and
// kept only when it is a regular file the user owns, its mode then set to 0600. Not open when
// refused; errno then tells why (ELOOP for a link, EPERM for another user's file, EINVAL for
// one that is not a regular file).
FileDescriptor openPrivateFile(const QString& path, int flags);

// Appends `bytes` to the private file at `path` in one go. A file that would grow past `cap`
// is emptied first. False when the file was refused or not completely written.
bool appendPrivate(const QString& path, const QByteArray& bytes, std::optional<qint64> cap = std::nullopt);

// Why a folder could not be made private.
struct PrivateFolderFault {
    enum class Kind {
        NotCreated, // mkdir failed
        NotPrivate, // a link, not a folder, or another user's
    };
    Kind kind;
    QString debug; // path and reason, for the log
};

// Makes `dir` a private folder of this user: created with mode 0700 when missing (with
// `parents`, missing parents first with the usual mode), never a link, owned by the user,
// its mode then set to 0700. Nothing when that holds.
std::optional<PrivateFolderFault> makePrivateFolder(const QString& dir, bool parents = false);

} // namespace pontavo
