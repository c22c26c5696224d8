#include "platform/clouddb/CloudDatabase.h"
#include "platform/clouddb/RequestRules.h"

#include <algorithm>

namespace pontavo::clouddb {

PushListener::~PushListener() = default;
CloudDatabase::~CloudDatabase() = default;
KeyValueStore::~KeyValueStore() = default;

SaveFailures CloudDatabase::saveRecords(const std::vector<Record>& toSave, SavePolicy policy, bool atomic) {
    SaveFailures failures;
    ModifyResult result = modifyRecords(toSave, {}, policy, atomic);
    for (auto& [id, outcome] : result.saveResults) {
        if (auto* error = std::get_if<CloudError>(&outcome)) failures.emplace_back(std::move(id), std::move(*error));
    }
    return failures;
}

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

ZoneChangesPage CloudDatabase::fetchZoneChangesOfType(const ZoneID& zone, const std::optional<ChangeToken>& since,
                                                      const QString& recordType, std::optional<int> resultsLimit) {
    ZoneChangesPage page = fetchZoneChanges(zone, since, QStringList(), resultsLimit);
    std::vector<RecordID> ids;
    for (const auto& [id, outcome] : page.changed) {
        const auto* record = std::get_if<Record>(&outcome);
        if (record && record->recordType() == recordType) ids.push_back(id);
    }
    std::erase_if(page.deleted, [&](const auto& deleted) { return deleted.second != recordType; });
    page.changed.clear();
    constexpr auto kFetchLimit = std::size_t(kMaxItemsPerRequest);
    for (std::size_t at = 0; at < ids.size(); at += kFetchLimit) {
        const std::vector<RecordID> slice(ids.begin() + std::ptrdiff_t(at),
                                          ids.begin() + std::ptrdiff_t(std::min(ids.size(), at + kFetchLimit)));
        for (auto& [id, outcome] : fetchRecords(slice, std::nullopt)) {
            // Deleted since the listing: the next listing reports the deletion.
            const auto* error = std::get_if<CloudError>(&outcome);
            if (error && error->code() == CloudErrorCode::UnknownItem) continue;
            page.changed.emplace_back(id, std::move(outcome));
        }
    }
    return page;
}

} // namespace pontavo::clouddb
