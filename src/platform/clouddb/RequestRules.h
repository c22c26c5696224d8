#pragma once

#include "platform/clouddb/CloudError.h"
#include "platform/clouddb/CloudRecord.h"

#include <QSet>

#include <optional>
#include <vector>

namespace pontavo::clouddb {

// The rules every backend applies to a request before and while it runs.

inline constexpr int kMaxItemsPerRequest = 400;

// "name in zone zone/owner", for diagnostic texts.
QString describe(const RecordID& id);

// More than kMaxItemsPerRequest items throw LimitExceeded; the same record twice throws
// InvalidArguments.
void checkRequestShape(const std::vector<Record>& toSave, const std::vector<RecordID>& toDelete);
void checkFetchShape(const std::vector<RecordID>& ids);

// Why a save of `record` under `policy` is refused against what the database holds (`live`:
// a record, not a tombstone or nothing, with change tag `storedTag`); nullopt: it may go ahead.
std::optional<CloudError> saveRefusal(const Record& record, SavePolicy policy, bool live, const QString& storedTag);

std::optional<QSet<QString>> desiredSet(const std::optional<QStringList>& keys);

CloudError noZoneFor(const RecordID& id);
// What the other items of a failed atomic request come to.
CloudError batchFailed();

// A record's row as a backend stores it: times in milliseconds, fields encoded.
struct StoredRecord {
    QString type;
    QString tag;
    qint64 created = 0;
    qint64 modified = 0;
    qint64 seq = 0;
    bool deleted = false;
    QByteArray fields;
};

} // namespace pontavo::clouddb
