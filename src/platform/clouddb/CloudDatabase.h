#pragma once

#include "platform/clouddb/CloudError.h"
#include "platform/clouddb/CloudRecord.h"

#include <QVariantMap>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace pontavo {
class Clock;
}

namespace pontavo::clouddb {

// How a database instance keeps time and history; the same for every backend.
struct DatabaseOptions {
    Clock* clock = nullptr; // creation and modification dates, tombstone age; default: system
    // Deletions are remembered this long; a change token from before a forgotten
    // deletion has expired.
    std::chrono::seconds tombstoneLifetime = std::chrono::hours(24 * 30);
    int pageSize = 400; // zone-change records per page when the caller sets no limit
    // The local file's push listeners are woken by the file system on each write of another
    // instance; while the database's files are being written they also look this often (for
    // writers that leave no notice), and once the files have settled they wait for the next
    // write. Where the folder cannot be watched (or with `watchFiles` off) they look every 200 ms.
    std::chrono::milliseconds pushLookInterval = std::chrono::seconds(1);
    bool watchFiles = true;
    // The local file's write-ahead log is copied back into the file by a thread of the instance
    // once it holds this many pages, off the writer's way.
    int logCheckpointPages = 1000;
};

// What one record of a request came to: the record (saved or fetched) or its own error.
using RecordResult = std::variant<Record, CloudError>;

struct ModifyResult {
    std::vector<std::pair<RecordID, RecordResult>> saveResults;
    std::vector<std::pair<RecordID, std::optional<CloudError>>> deleteResults;
};

// The records of a save that were not saved, each with its error, in request order; empty when
// every record was saved.
using SaveFailures = std::vector<std::pair<RecordID, CloudError>>;

struct ZoneChangesPage {
    std::vector<std::pair<RecordID, RecordResult>> changed; // one entry per changed record
    std::vector<std::pair<RecordID, QString>> deleted;      // deleted IDs with their record types
    ChangeToken token;                                      // the position after this page
    bool moreComing = false;
};

// Ends a push subscription when destroyed.
class PushListener {
public:
    virtual ~PushListener();
};

// The operations the cloud store needs, with CloudKit's semantics. Blocking and thread-safe:
// callers run them on background threads. A request that fails as a whole throws CloudError;
// per-record outcomes come back in the results.
class CloudDatabase {
public:
    virtual ~CloudDatabase();

    // Saving a zone or a subscription that exists already is not an error.
    virtual void saveZone(const ZoneID& zone) = 0;
    virtual void saveSubscription(const QString& subscriptionID) = 0;

    // Saves and deletes in one request. With `atomic`, either every item succeeds or none is
    // applied (the others then fail with BatchRequestFailed). More than 400 items in one request
    // throw LimitExceeded; the same record twice in one request throws InvalidArguments.
    // Results come in request order; a saved record comes back as the server now holds it.
    // Deleting a record that does not exist (any more) succeeds. A record in a zone that was
    // never saved fails with ZoneNotFound. A fetched record (with a change tag) that the server
    // no longer has fails with UnknownItem unless the policy writes all keys.
    virtual ModifyResult modifyRecords(const std::vector<Record>& toSave, const std::vector<RecordID>& toDelete,
                                       SavePolicy policy, bool atomic) = 0;

    // `modifyRecords` of saves alone, for a caller that needs only what failed: the saved
    // records are not handed back. This default asks `modifyRecords` and drops them; a backend
    // that can leave them unmade does so.
    virtual SaveFailures saveRecords(const std::vector<Record>& toSave, SavePolicy policy, bool atomic);

    // One result per ID, in order; a missing record is UnknownItem. `desiredKeys` absent means
    // all keys. More than 400 IDs throw LimitExceeded.
    virtual std::vector<std::pair<RecordID, RecordResult>> fetchRecords(
        const std::vector<RecordID>& ids, const std::optional<QStringList>& desiredKeys) = 0;

    // The changes of a zone since `since` (none: from the beginning). A record changed several
    // times appears once, at its latest state. An empty `desiredKeys` list returns records with
    // ID and type only. A foreign, garbled or too old token throws ChangeTokenExpired. From no
    // token, the first page holds no deletions; later pages may report records deleted before
    // the listing began. No `resultsLimit` (or one below 1): the database's own page size.
    virtual ZoneChangesPage fetchZoneChanges(const ZoneID& zone, const std::optional<ChangeToken>& since,
                                             const std::optional<QStringList>& desiredKeys,
                                             std::optional<int> resultsLimit) = 0;

    // `fetchZoneChanges` of the records of one type only, with all their keys: the changes and
    // deletions of other types are passed over, and the token moves past them all the same. This
    // default lists the zone without fields and then fetches the type's records; a backend that
    // can filter by type in its query does so.
    virtual ZoneChangesPage fetchZoneChangesOfType(const ZoneID& zone, const std::optional<ChangeToken>& since,
                                                   const QString& recordType, std::optional<int> resultsLimit);

    // Every current record of a zone.
    virtual std::vector<Record> allRecords(const ZoneID& zone) = 0;

    // The IDs of the zone's current records whose names begin with any of `prefixes`
    // (case-sensitive), each once. This default pages through the zone once without fields; a
    // backend that keeps its records by name looks up only those.
    virtual std::vector<RecordID> recordIDsWithPrefixes(const ZoneID& zone, const QStringList& prefixes);
    // The prefixes sorted, without those that begin with another one: they find no name it
    // does not, so a name found by one of the rest is found once.
    static QStringList outermostPrefixes(QStringList prefixes);
    std::vector<RecordID> recordIDsWithPrefix(const ZoneID& zone, const QString& prefix) {
        return recordIDsWithPrefixes(zone, QStringList{prefix});
    }

    // Calls `onPush` (on any thread) within a second of a change made by another process of the
    // user, for as long as the listener lives. Only changes after this call count; several
    // changes close together may come as one push. `onPush` must not destroy the listener.
    virtual std::unique_ptr<PushListener> listenForPushes(std::function<void()> onPush) = 0;
};

// The per-user cloud key-value store: named dictionaries.
class KeyValueStore {
public:
    virtual ~KeyValueStore();
    virtual std::optional<QVariantMap> dictionary(const QString& key) const = 0;
    virtual void setDictionary(const QString& key, const QVariantMap& value) = 0;
    virtual void remove(const QString& key) = 0;
};

} // namespace pontavo::clouddb
