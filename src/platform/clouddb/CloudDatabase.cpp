/*
 * Builds the default versions of four convenience operations on top of the calls a backend must
 * supply. Saving alone goes through modifyRecords, the prefix search pages through
 * fetchZoneChanges, and the listing by type combines fetchZoneChanges with fetchRecords. No state
 * is kept between calls: a listing's place lives only in the change token passed from page to
 * page. Failures of a whole request leave these functions as exceptions, while failures of single
 * records travel in the results.
 */
#include "platform/clouddb/CloudDatabase.h"
#include "platform/clouddb/RequestRules.h"

#include <QSet>

#include <algorithm>

namespace pontavo::clouddb {

PushListener::~PushListener() = default;
CloudDatabase::~CloudDatabase() = default;
KeyValueStore::~KeyValueStore() = default;

SaveFailures CloudDatabase::saveRecords(const std::vector<Record>& toSave, SavePolicy policy, bool atomic) {
    SaveFailures failures;
    ModifyResult result = modifyRecords(toSave, {}, policy, atomic);
    // The result is local, so IDs and errors can be moved out of it. Order is kept, since failures
    // are appended as they are met.
    for (auto& [id, outcome] : result.saveResults) {
        if (auto* error = std::get_if<CloudError>(&outcome)) failures.emplace_back(std::move(id), std::move(*error));
    }
    return failures;
}

std::vector<RecordID> CloudDatabase::recordIDsWithPrefixes(const ZoneID& zone, const QStringList& prefixes) {
    // A name begins with one of the prefixes when its first n characters are one, for one of
    // the few lengths n the prefixes have.
    const QSet<QString> wanted(prefixes.begin(), prefixes.end());
    std::vector<qsizetype> lengths;
    for (const QString& prefix : wanted) lengths.push_back(prefix.size());
    std::sort(lengths.begin(), lengths.end());
    lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
    auto matches = [&](const QString& name) {
        // For the prefixes "ab" and "xyz" the lengths are 2 and 3. The name "abq" matches at n =
        // 2; "a" is shorter than both and is never cut. An empty prefix has length 0 and matches
        // every name.
        return std::any_of(lengths.begin(), lengths.end(),
                           [&](qsizetype n) { return n <= name.size() && wanted.contains(name.first(n)); });
    };
    std::vector<RecordID> ids;
    // Without prefixes nothing can match, so the zone is not paged through at all.
    if (wanted.isEmpty()) return ids;
    std::optional<ChangeToken> since;
    while (true) {
        const ZoneChangesPage page = fetchZoneChanges(zone, since, QStringList(), std::nullopt);
        for (const auto& [id, outcome] : page.changed) {
            if (std::holds_alternative<Record>(outcome) && matches(id.recordName)) ids.push_back(id);
        }
        if (!page.moreComing) return ids;
        // The next page must start from this page's token; with the old one the loop would fetch
        // the same page again.
        since = page.token;
    }
}

QStringList CloudDatabase::outermostPrefixes(QStringList prefixes) {
    // Sorted, the names that begin with a prefix follow it directly.
    std::sort(prefixes.begin(), prefixes.end());
    // Each name is compared with the last one kept, not with its neighbour: "a", "ab", "abc", "b"
    // becomes "a", "b". An exact duplicate goes too, as it begins with itself.
    prefixes.erase(std::unique(prefixes.begin(), prefixes.end(),
                               [](const QString& kept, const QString& next) { return next.startsWith(kept); }),
                   prefixes.end());
    return prefixes;
}

ZoneChangesPage CloudDatabase::fetchZoneChangesOfType(const ZoneID& zone, const std::optional<ChangeToken>& since,
                                                      const QString& recordType, std::optional<int> resultsLimit) {
    // The limit counts records of all types, so a page can come back empty with moreComing set.
    // Callers must go by moreComing, not by the number of entries.
    ZoneChangesPage page = fetchZoneChanges(zone, since, QStringList(), resultsLimit);
    std::vector<RecordID> ids;
    for (const auto& [id, outcome] : page.changed) {
        const auto* record = std::get_if<Record>(&outcome);
        if (record && record->recordType() == recordType) ids.push_back(id);
    }
    std::erase_if(page.deleted, [&](const auto& deleted) { return deleted.second != recordType; });
    page.changed.clear();
    constexpr auto kFetchLimit = std::size_t(kMaxItemsPerRequest);
    // With a limit of 400, 900 IDs are fetched as 400, 400 and 100, because a larger request would
    // throw LimitExceeded. No IDs means no request.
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
