#pragma once

#include "cloud/CloudTestSupport.h"
#include "cloud/records/ZRAttachment.h"
#include "cloud/records/ZRCommand.h"
#include "platform/Paths.h"
#include "remote/boundary/ProjectBoundary.h"
#include "remote/executor/RemoteCommandError.h"
#include "support/Async.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>

#include <optional>

namespace pontavo::test {

// A result attachment as the phone finds it: the record's fields and its asset's bytes.
struct SentAttachment {
    ZRAttachment attachment;
    QByteArray content;
    QString changeTag;
};

inline ZRCommand phoneCommand(ZRCommand::Kind kind, const QJsonObject& payload, const QString& text = {},
                              const QString& id = QStringLiteral("cmd1")) {
    return ZRCommand{.id = id,
                     .sessionID = QStringLiteral("sess1"),
                     .kind = kind,
                     .text = text,
                     .answerJSON = QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact)),
                     .createdAt = QDateTime::currentDateTimeUtc()};
}

inline std::optional<SentAttachment> sentAttachment(CloudStore& store, const QString& id) {
    std::vector<clouddb::RecordID> ids{ZRAttachment::recordID(id)};
    const std::vector<clouddb::Record> records = runTask(store.fetch(std::move(ids)));
    if (records.empty()) return std::nullopt;
    auto attachment = ZRAttachment::fromRecord(records.front());
    if (!attachment) return std::nullopt;
    QByteArray content;
    if (auto asset = records.front().asset(QStringLiteral("asset"))) {
        QFile file(asset->filePath);
        if (file.open(QIODevice::ReadOnly)) content = file.readAll();
    }
    return SentAttachment{*attachment, content, records.front().changeTag()};
}

// A PNG of one colour.
inline QByteArray pngBytes(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// What is left in the per-user temporary folder: nothing, after every command.
inline QStringList temporaryFiles() {
    return QDir(paths::tempDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

// The error code a task fails with; none when it succeeds or fails otherwise.
template<typename T>
std::optional<RemoteCommandError::Code> remoteError(Task<T> task) {
    try {
        runTask(std::move(task));
    } catch (const RemoteCommandError& e) {
        return e.code();
    } catch (...) {
    }
    return std::nullopt;
}

// The localized text a task fails with; empty when it succeeds.
template<typename T>
QString failureText(Task<T> task) {
    try {
        runTask(std::move(task));
    } catch (const std::exception& e) {
        return localizedText(e);
    }
    return {};
}

// Phone commands against the real local cloud database of the test.
class RemoteCommandTest : public CloudStoreTest {
protected:
    static ZRCommand command(ZRCommand::Kind kind, const QJsonObject& payload, const QString& text = {},
                             const QString& id = QStringLiteral("cmd1")) {
        return phoneCommand(kind, payload, text, id);
    }
    std::optional<SentAttachment> sent(const QString& id) { return sentAttachment(*store, id); }
};

} // namespace pontavo::test
