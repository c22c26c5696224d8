/*
 * Puts a result into a private temporary file and saves it to the cloud store as an attachment's
 * asset. A text passes from publishing to writing to sending, while other callers may write the
 * file themselves and start at sending. Ownership moves along with the file object, and an empty
 * path marks an object that owns nothing.
 */
#include "remote/results/ResultFile.h"

#include "platform/Error.h"
#include "platform/Paths.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <exception>

#include <fcntl.h>
#include <unistd.h>

namespace pontavo {

namespace {

[[noreturn]] void fail(const QString& what, const QString& path, int error) {
    throw Error(QStringLiteral("Die Ergebnisdatei konnte nicht geschrieben werden."),
                QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(error))));
}

} // namespace

ResultFile ResultFile::create(const QString& extension) {
    const QString path = paths::tempFilePath(QString(), extension);
    FileDescriptor fd(::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.isOpen()) fail(QStringLiteral("create"), path, errno);
    return ResultFile(path, std::move(fd));
}

// The file held so far is removed first, or it would stay on disk without an owner. The source is
// left with an empty path, so its destructor unlinks nothing; without the self check an object
// would delete its own file.
ResultFile& ResultFile::operator=(ResultFile&& other) noexcept {
    if (this != &other) {
        remove();
        m_path = std::exchange(other.m_path, QString());
        m_fd = std::move(other.m_fd);
    }
    return *this;
}

ResultFile::~ResultFile() { remove(); }

void ResultFile::write(QByteArrayView bytes) {
    if (!writeAll(m_fd.get(), bytes.data(), bytes.size())) fail(QStringLiteral("write"), m_path, errno);
}

// Clearing the path makes a second call harmless, such as the destructor's after an explicit
// removal.
void ResultFile::remove() {
    m_fd = FileDescriptor();
    if (!m_path.isEmpty()) ::unlink(QFile::encodeName(m_path).constData());
    m_path.clear();
}

ResultFile writeResultFile(const QString& extension, QByteArrayView bytes) {
    // If the write throws, the destructor of `file` removes the partly written file.
    ResultFile file = ResultFile::create(extension);
    file.write(bytes);
    return file;
}

Task<void> sendResult(CloudStore& store, ZRAttachment attachment, ResultFile file) {
    std::vector<clouddb::Record> records{attachment.toRecord(file.path())};
    // The error is held back so that the file is gone before the caller hears of it.
    std::exception_ptr failure;
    try {
        co_await store.save(std::move(records), clouddb::SavePolicy::AllKeys);
    } catch (...) {
        failure = std::current_exception();
    }
    file.remove();
    if (failure) std::rethrow_exception(failure);
}

// `command` is a reference, so the caller must keep it alive until this task has ended.
Task<void> publishText(CloudStore& store, QString text, QString fileName, qint64 byteCount, const ZRCommand& command) {
    ResultFile file = writeResultFile(QStringLiteral(".txt"), text.toUtf8());
    ZRAttachment attachment{
        .id = command.id,
        .sessionID = command.sessionID,
        .fileName = std::move(fileName),
        .kind = ZRAttachment::Kind::text,
        .byteCount = byteCount,
    };
    co_await sendResult(store, std::move(attachment), std::move(file));
}

} // namespace pontavo
