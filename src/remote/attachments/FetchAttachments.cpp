/*
 * Turns a command's attachment identifiers into local copies: it fetches the records, copies each
 * file in the background, deletes the records and then refreshes the store's counters. The order
 * matters, as records are deleted only once every copy has succeeded.
 */
#include "remote/executor/RemoteCommandExecutor.h"

#include "cloud/store/CloudStore.h"
#include "cloud/records/ZRAttachment.h"
#include "platform/async/Background.h"
#include "platform/async/Clock.h"
#include "remote/attachments/AttachmentStore.h"
#include "remote/executor/RemoteCommandError.h"

#include <QFileInfo>
#include <QHash>

namespace pontavo {

Task<std::vector<StoredAttachment>> RemoteCommandExecutor::fetchAttachments(ZRCommand command, Controller controller) {
    std::vector<StoredAttachment> stored;
    if (command.attachmentIDs.isEmpty()) co_return stored;
    std::vector<clouddb::RecordID> ids;
    for (const QString& id : command.attachmentIDs) ids.push_back(ZRAttachment::recordID(id));

    Task<std::vector<clouddb::Record>> fetching = m_store.fetch(ids);
    const std::vector<clouddb::Record> records = co_await std::move(fetching);
    struct Received {
        ZRAttachment attachment;
        std::optional<clouddb::Asset> asset;
    };
    // Keyed by identifier, so the result follows the command's order whatever order the fetch
    // returned, and an absent record is noticed.
    QHash<QString, Received> byID;
    for (const clouddb::Record& record : records) {
        if (std::optional<ZRAttachment> attachment = ZRAttachment::fromRecord(record)) {
            byID.insert(attachment->id, Received{*attachment, record.asset(QStringLiteral("asset"))});
        }
    }

    // The project folder's last component names the sub-folder: "/work/app" gives "app".
    const QString label = QFileInfo(controller->projectPath()).fileName();
    for (const QString& id : command.attachmentIDs) {
        const auto found = byID.constFind(id);
        // A missing record, asset or file path fails the whole command, and the deletion below is
        // not reached.
        if (found == byID.constEnd() || !found->asset || found->asset->filePath.isEmpty()) {
            throw RemoteCommandError(RemoteCommandError::Code::attachmentMissing);
        }
        const ZRAttachment attachment = found->attachment;
        // Captured by value, with the time read here, so the background work does not touch this
        // object.
        auto copy = [source = found->asset->filePath, name = attachment.fileName, label, now = m_clock.now()] {
            return AttachmentStore::store(source, name, label, now);
        };
        const QString url = co_await inBackground(std::move(copy));
        stored.push_back(StoredAttachment{.fileName = attachment.fileName, .kind = attachment.kind, .url = url});
    }

    try {
        Task<void> deleting = m_store.deleteRecords(ids);
        co_await std::move(deleting);
    } catch (const std::exception&) {
        // The copies are what matters; records left behind go with the daily clean-up.
    }
    // Storing does not update the counters, so they are brought up to date once here, even if the
    // deletion failed.
    m_attachmentStore.refresh();
    co_return stored;
}

} // namespace pontavo
