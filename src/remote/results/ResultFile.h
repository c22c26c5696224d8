#pragma once

#include "cloud/store/CloudStore.h"
#include "cloud/records/ZRAttachment.h"
#include "cloud/records/ZRCommand.h"
#include "platform/PrivateFiles.h"
#include "platform/async/Task.h"

#include <QByteArrayView>
#include <QString>

namespace pontavo {

// A file that carries one result to the phone as a record's asset. It is made anew in the
// per-user temporary folder and never outlives its owner: whoever ends up holding it, on
// whatever path, the file is removed when it goes.
class ResultFile {
public:
    // A new, empty file "<UUID><extension>" in the temporary folder, created exclusively
    // (no existing file or link is reused) with mode 0600. Throws Error.
    static ResultFile create(const QString& extension);

    ResultFile(ResultFile&& other) noexcept = default;
    ResultFile& operator=(ResultFile&& other) noexcept;
    ResultFile(const ResultFile&) = delete;
    ResultFile& operator=(const ResultFile&) = delete;
    ~ResultFile();

    const QString& path() const { return m_path; }

    // Appends every byte. Throws Error when the file cannot be written.
    void write(QByteArrayView bytes);
    // Closes the file and removes it; a failed removal is ignored.
    void remove();

private:
    ResultFile(QString path, FileDescriptor fd) : m_path(std::move(path)), m_fd(std::move(fd)) {}

    QString m_path;
    FileDescriptor m_fd;
};

// A result file holding `bytes`, written in full.
ResultFile writeResultFile(const QString& extension, QByteArrayView bytes);

// Saves the attachment's record with `file` as its asset, writing all keys so a record of the
// same name is replaced, then removes the file whether or not the save went through; the
// save's error is rethrown.
Task<void> sendResult(CloudStore& store, ZRAttachment attachment, ResultFile file);

// Sends a text to the phone as the command's one text attachment ("att-" + command id), with
// the given file name and byte count.
Task<void> publishText(CloudStore& store, QString text, QString fileName, qint64 byteCount, const ZRCommand& command);

} // namespace pontavo
