#pragma once

#include "platform/async/AsyncEvent.h"
#include "platform/async/SerialExecutor.h"
#include "platform/async/Task.h"
#include "platform/clouddb/CloudDatabase.h"

#include <QSet>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace pontavo {

// The one way into the cloud database. Its executor is the main thread: operations run there
// one at a time between waits and interleave at every wait for the database (which runs in the
// background) or for a page handler. Errors of the database reach the caller unchanged; the
// store neither logs nor retries.
class CloudStore {
public:
    // One page of zone changes: the changed records, the deleted IDs and the page's token.
    // Awaited before the next page is fetched; must not throw.
    using PageHandler = std::function<Task<void>(std::vector<clouddb::Record> records,
                                                 std::vector<clouddb::RecordID> deleted,
                                                 clouddb::ChangeToken token)>;

    struct Changes {
        std::vector<clouddb::Record> records;
        std::vector<clouddb::RecordID> deleted;
        clouddb::ChangeToken token;
    };

    // Saves, deletes and fetches go out in slices of this many.
    static constexpr std::size_t kSliceSize = 300;

    explicit CloudStore(std::shared_ptr<clouddb::CloudDatabase> database);

    // The host's store over the container's local database, made on first use; throws
    // CloudError when the database cannot be opened.
    static CloudStore& shared();

    clouddb::CloudDatabase& database() const { return *m_database; }
    bool isPrepared() const { return m_isPrepared; }

    // Atomic slices in list order; a failure leaves earlier slices saved and sends no later one.
    Task<void> save(std::vector<clouddb::Record> records, clouddb::SavePolicy policy);
    // Slices in list order, each not atomic: a record the database refuses keeps none of the
    // others from being saved. Returns the refused records with their errors, in list order. A
    // request that fails as a whole throws, as `save` does; earlier slices stay saved.
    Task<clouddb::SaveFailures> saveEach(std::vector<clouddb::Record> records, clouddb::SavePolicy policy);
    // Slices in list order; records that could not be fetched are left out.
    Task<std::vector<clouddb::Record>> fetch(std::vector<clouddb::RecordID> ids);
    // The IDs of the zone's current records whose names begin with `prefix`; a lookup by name,
    // not a listing of the zone.
    Task<std::vector<clouddb::RecordID>> recordIDsWithPrefix(QString prefix);
    // The same for names that begin with any of `prefixes`, each once, in one job.
    Task<std::vector<clouddb::RecordID>> recordIDsWithPrefixes(QStringList prefixes);
    // Does not set up the zone. Per-record outcomes are not reported.
    Task<void> deleteRecords(std::vector<clouddb::RecordID> ids);
    // Pages through the zone's changes since `token`; returns the last page's token. With a
    // `recordType`, only that type's changes and deletions are handed over; the token passes
    // the other types' all the same.
    Task<clouddb::ChangeToken> fetchChanges(clouddb::ChangeToken token, PageHandler handler,
                                            std::optional<QString> recordType = std::nullopt);
    // Every record of the zone of one of `types`, no deletions, and the token to continue
    // from. The zone is listed a page at a time without fields, and only the records asked
    // for are fetched, in slices: the memory follows them, not the zone.
    Task<Changes> fetchRecordsOfTypes(QSet<QString> types);
    // Every command record of the zone, as above.
    Task<Changes> fetchCommandSnapshot();
    // All changes since `token` (none: the whole zone) in one result.
    Task<Changes> fetchAllChanges(std::optional<clouddb::ChangeToken> token);

private:
    struct SetUp {
        AsyncEvent done;
        std::exception_ptr error;
    };

    // Zone, then subscription, once per run; concurrent callers share one attempt and a
    // failed attempt is made again by the next caller.
    Task<void> prepare();
    static void setUp(clouddb::CloudDatabase& database);
    // A zone that is gone must be made again before anything else can succeed.
    void noteFailure(const clouddb::CloudError& error);
    Task<clouddb::ZoneChangesPage> fetchPage(std::optional<clouddb::ChangeToken> since,
                                             std::optional<QStringList> desiredKeys);

    std::shared_ptr<clouddb::CloudDatabase> m_database;
    // Saves and deletions, one request after another on one thread: its caches stay warm from
    // one commit to the next, and a request's slices follow each other without a hop here.
    SerialExecutor m_writer;
    bool m_isPrepared = false;
    std::shared_ptr<SetUp> m_prepareTask;
};

// The change token kept in the user defaults under `key`: none when absent or unreadable.
std::optional<clouddb::ChangeToken> loadChangeToken(const QString& key);
// Stores the token under `key`, or removes the key for none. Never fails.
void storeChangeToken(const std::optional<clouddb::ChangeToken>& token, const QString& key);

} // namespace pontavo
