#include "platform/clouddb/RequestRules.h"

#include <QHashFunctions>

#include <algorithm>

namespace pontavo::clouddb {

QString describe(const RecordID& id) {
    return QStringLiteral("%1 in zone %2/%3").arg(id.recordName, id.zone.zoneName, id.zone.ownerName);
}

namespace {

// The record a request names a second time first, in request order; null when none is.
const RecordID* firstRepeated(const std::vector<const RecordID*>& ids) {
    // Sorted by hash, only IDs of equal hash are compared: no tree, no string order. The name
    // alone is hashed: a request's records mostly share one zone.
    std::vector<std::pair<size_t, size_t>> byHash; // hash, position in the request
    byHash.reserve(ids.size());
    for (size_t at = 0; at < ids.size(); ++at) byHash.emplace_back(qHash(ids[at]->recordName), at);
    std::sort(byHash.begin(), byHash.end());
    size_t first = ids.size();
    for (size_t end, begin = 0; begin < byHash.size(); begin = end) {
        for (end = begin + 1; end < byHash.size() && byHash[end].first == byHash[begin].first;) ++end;
        for (size_t later = begin + 1; later < end; ++later)
            for (size_t earlier = begin; earlier < later; ++earlier)
                if (*ids[byHash[earlier].second] == *ids[byHash[later].second])
                    first = std::min(first, byHash[later].second);
    }
    return first == ids.size() ? nullptr : ids[first];
}

} // namespace

void checkRequestShape(const std::vector<Record>& toSave, const std::vector<RecordID>& toDelete) {
    if (toSave.size() + toDelete.size() > static_cast<size_t>(kMaxItemsPerRequest)) {
        throw CloudError::make(CloudErrorCode::LimitExceeded,
                               QStringLiteral("%1 items in one request, at most %2")
                                   .arg(toSave.size() + toDelete.size())
                                   .arg(kMaxItemsPerRequest));
    }
    std::vector<const RecordID*> ids;
    ids.reserve(toSave.size() + toDelete.size());
    for (const Record& r : toSave) ids.push_back(&r.recordID());
    for (const RecordID& id : toDelete) ids.push_back(&id);
    if (const RecordID* twice = firstRepeated(ids)) {
        throw CloudError::make(CloudErrorCode::InvalidArguments,
                               QStringLiteral("record %1 twice in one request").arg(describe(*twice)));
    }
}

void checkFetchShape(const std::vector<RecordID>& ids) {
    if (ids.size() > static_cast<size_t>(kMaxItemsPerRequest)) {
        throw CloudError::make(
            CloudErrorCode::LimitExceeded,
            QStringLiteral("%1 records in one fetch, at most %2").arg(ids.size()).arg(kMaxItemsPerRequest));
    }
}

std::optional<CloudError> saveRefusal(const Record& record, SavePolicy policy, bool live, const QString& storedTag) {
    const RecordID& id = record.recordID();
    // A fetched record (it carries a change tag) that is gone from the server is made again
    // only by a write of all its keys: one of changed keys would leave a stub.
    if (!live && !record.changeTag().isEmpty() && policy != SavePolicy::AllKeys) {
        return CloudError::make(CloudErrorCode::UnknownItem,
                                QStringLiteral("%1 was deleted on the server").arg(describe(id)));
    }
    if (policy == SavePolicy::IfServerRecordUnchanged && live && storedTag != record.changeTag()) {
        return CloudError::make(CloudErrorCode::ServerRecordChanged,
                                QStringLiteral("%1: change tag \"%2\", the server has \"%3\"")
                                    .arg(describe(id), record.changeTag(), storedTag));
    }
    return std::nullopt;
}

std::optional<QSet<QString>> desiredSet(const std::optional<QStringList>& keys) {
    if (!keys) return std::nullopt;
    return QSet<QString>(keys->begin(), keys->end());
}

CloudError noZoneFor(const RecordID& id) {
    return CloudError::make(CloudErrorCode::ZoneNotFound, QStringLiteral("no zone for ") + describe(id));
}

CloudError batchFailed() {
    return CloudError::make(CloudErrorCode::BatchRequestFailed,
                            QStringLiteral("another item of the atomic request failed"));
}

} // namespace pontavo::clouddb
