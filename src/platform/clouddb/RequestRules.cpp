#include "platform/clouddb/RequestRules.h"

#include <set>

namespace pontavo::clouddb {

QString describe(const RecordID& id) {
    return QStringLiteral("%1 in zone %2/%3").arg(id.recordName, id.zone.zoneName, id.zone.ownerName);
}

void checkRequestShape(const std::vector<Record>& toSave, const std::vector<RecordID>& toDelete) {
    if (toSave.size() + toDelete.size() > static_cast<size_t>(kMaxItemsPerRequest)) {
        throw CloudError::make(CloudErrorCode::LimitExceeded,
                               QStringLiteral("%1 items in one request, at most %2")
                                   .arg(toSave.size() + toDelete.size())
                                   .arg(kMaxItemsPerRequest));
    }
    const auto byValue = [](const RecordID* a, const RecordID* b) { return *a < *b; };
    std::set<const RecordID*, decltype(byValue)> seen(byValue);
    const auto twice = [](const RecordID& id) {
        return CloudError::make(CloudErrorCode::InvalidArguments,
                                QStringLiteral("record %1 twice in one request").arg(describe(id)));
    };
    for (const Record& r : toSave)
        if (!seen.insert(&r.recordID()).second) throw twice(r.recordID());
    for (const RecordID& id : toDelete)
        if (!seen.insert(&id).second) throw twice(id);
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
    return CloudError::make(CloudErrorCode::BatchRequestFailed, QStringLiteral("another item of the atomic request failed"));
}

} // namespace pontavo::clouddb
