#include "platform/clouddb/CloudDatabase.h"

namespace pontavo::clouddb {

PushListener::~PushListener() = default;
CloudDatabase::~CloudDatabase() = default;
KeyValueStore::~KeyValueStore() = default;

std::vector<RecordID> CloudDatabase::recordIDsWithPrefix(const ZoneID& zone, const QString& prefix) {
    std::vector<RecordID> ids;
    std::optional<ChangeToken> since;
    while (true) {
        const ZoneChangesPage page = fetchZoneChanges(zone, since, QStringList(), std::nullopt);
        for (const auto& [id, outcome] : page.changed) {
            if (std::holds_alternative<Record>(outcome) && id.recordName.startsWith(prefix)) ids.push_back(id);
        }
        if (!page.moreComing) return ids;
        since = page.token;
    }
}

} // namespace pontavo::clouddb
