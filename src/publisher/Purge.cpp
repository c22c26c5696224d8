#include "publisher/CloudPublisher.h"

#include "cloud/store/CloudStore.h"
#include "cloud/records/ZRMessage.h"
#include "platform/Bus.h"
#include "publisher/WakeSignals.h"

#include <algorithm>

namespace pontavo {

Task<void> CloudPublisher::purge(QString sessionID) {
    // Marked before the first wait, so a pass that starts meanwhile leaves the session out.
    SessionSummary::markPurged(sessionID);
    recountPurged();

    // A pass under way finishes first; its cursor then covers what it saved.
    Task<AsyncMutex::Guard> locking = m_purgeGate.lock();
    AsyncMutex::Guard gate = co_await std::move(locking);

    std::vector<clouddb::RecordID> ids;
    const auto cursor = m_cursors->constFind(sessionID);
    if (cursor != m_cursors->cend()) {
        const qint64 last = cursor->nextPosition + 39;
        ids.reserve(std::size_t(last + 2));
        for (qint64 position = 0; position <= last; ++position) ids.push_back(ZRMessage::recordID(sessionID, position));
    } else {
        // Looked up by name, so that the cost follows the session and not the zone. A name
        // with more after the position belongs to a session whose identifier only begins so.
        const QString prefix = QStringLiteral("msg-") + sessionID + u'-';
        Task<std::vector<clouddb::RecordID>> looking = m_store.recordIDsWithPrefix(prefix);
        std::vector<clouddb::RecordID> named = co_await std::move(looking);
        for (clouddb::RecordID& id : named) {
            const QStringView position = QStringView(id.recordName).mid(prefix.size());
            const bool decimal = !position.isEmpty() &&
                std::all_of(position.begin(), position.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
            if (decimal) ids.push_back(std::move(id));
        }
    }
    ids.push_back(ZRConversation::recordID(sessionID));
    co_await m_store.deleteRecords(std::move(ids));

    m_cursors.edit([&](auto& cursors) { cursors.remove(sessionID); });
    m_publishedEnds.edit([&](auto& ends) { ends.remove(sessionID); });
    storePublishedEnds();
    m_publishedConversations.edit([&](auto& conversations) { conversations.remove(sessionID); });
    m_previousStatuses.edit([&](auto& statuses) { statuses.remove(sessionID); });
    m_lastAssistantTexts.edit([&](auto& texts) { texts.remove(sessionID); });
    forgetLastPass();
    gate.release();
    Bus::shared().post(publishRequested);
}

} // namespace pontavo
