/*
 * Gives coroutine access to one record zone of a cloud database whose calls block. Most operations
 * first await prepare(), which creates the zone and subscription once, then run the database call
 * as a background job; saves and deletes go through m_writer. Large sets are cut into slices of
 * kSliceSize, and changes are read page by page, each page's token starting the next. A CloudError
 * passes through noteFailure() on its way out, so that a lost zone is set up again by a later
 * call.
 */
#include "cloud/store/CloudStore.h"

#include "cloud/records/RecordZone.h"
#include "cloud/records/ZRCommand.h"
#include "platform/Defaults.h"
#include "platform/async/Background.h"
#include "platform/clouddb/LocalCloudDatabase.h"

#include <algorithm>
#include <functional>
#include <iterator>

namespace pontavo {

using namespace clouddb;

namespace {

// The next slice of `items` from `start`, its items moved out. Taken one at a time, so a pass
// that hands over hundreds of thousands of IDs never holds a second array of them.
template<typename T>
std::vector<T> takeSlice(std::vector<T>& items, std::size_t start, std::size_t size) {
    const std::size_t end = std::min(items.size(), start + size);
    // The moved-from items stay in the vector, so its size and the caller's offsets remain valid.
    // With 5 items, start 4 and size 2, end is 5 and the slice holds one item.
    return std::vector<T>(std::make_move_iterator(items.begin() + start), std::make_move_iterator(items.begin() + end));
}

// In an atomic request every record but the failing one reports only that the batch failed;
// the caller needs the cause.
std::optional<CloudError> firstSaveFailure(const SaveFailures& failures) {
    std::optional<CloudError> first;
    for (const auto& [id, error] : failures) {
        // The first error with a code of its own is returned at once; a batch failure is only kept
        // as the fallback. No failures at all gives none, which the caller reads as success.
        if (error.code() != CloudErrorCode::BatchRequestFailed) return error;
        if (!first) first = error;
    }
    return first;
}

// Hands `records` to `saveSlice` a slice at a time until it returns false. Freeing a slice's
// records takes a while; the pool does it, and the writer goes on with the next one meanwhile.
void saveInSlices(std::vector<Record>& records, const std::function<bool(const std::vector<Record>&)>& saveSlice) {
    for (std::size_t start = 0; start < records.size(); start += CloudStore::kSliceSize) {
        std::vector<Record> slice = takeSlice(records, start, CloudStore::kSliceSize);
        // The answer is kept until the slice has been handed to the pool, so the last slice is
        // freed there too. saveSlice must not hold on to the reference it gets, because the
        // records are moved away right after it returns.
        const bool goOn = saveSlice(slice);
        runInPool([freed = std::move(slice)] {});
        if (!goOn) return;
    }
}

// Entries that hold an error instead of a record are left out, so the result can be shorter than
// the list of IDs asked for.
std::vector<Record> successes(const std::vector<std::pair<RecordID, RecordResult>>& results) {
    std::vector<Record> records;
    for (const auto& [id, outcome] : results) {
        if (const auto* record = std::get_if<Record>(&outcome)) records.push_back(*record);
    }
    return records;
}

std::vector<RecordID> deletedIDs(const ZoneChangesPage& page) {
    std::vector<RecordID> ids;
    ids.reserve(page.deleted.size());
    for (const auto& [id, type] : page.deleted) ids.push_back(id);
    return ids;
}

} // namespace

CloudStore::CloudStore(std::shared_ptr<CloudDatabase> database) : m_database(std::move(database)) {}

CloudStore& CloudStore::shared() {
    // A database that cannot be opened throws here; the next call tries again.
    static CloudStore store(std::shared_ptr<CloudDatabase>(LocalCloudDatabase::open(QString::fromLatin1(kCloudContainerID))));
    return store;
}

void CloudStore::setUp(CloudDatabase& database) {
    database.saveZone(recordZoneID());
    database.saveSubscription(QString::fromLatin1(kSubscriptionID));
}

// Has three cases: already set up, a set-up under way that this caller joins, or a new attempt
// that this caller runs. Everyone who joined an attempt gets the same outcome, including its
// exception.
Task<void> CloudStore::prepare() {
    if (m_isPrepared) co_return;
    // The local copy keeps the attempt alive while waiting, even if m_prepareTask is reset
    // meanwhile.
    if (std::shared_ptr<SetUp> running = m_prepareTask) {
        co_await running->done;
        if (running->error) std::rethrow_exception(running->error);
        co_return;
    }
    auto attempt = std::make_shared<SetUp>();
    // Published before the first co_await, so a call arriving while the job runs joins this
    // attempt and does not start a second one.
    m_prepareTask = attempt;
    try {
        // The job holds the database itself and calls a static function, so it does not depend on
        // this object while it runs.
        auto job = [database = m_database] { setUp(*database); };
        co_await inBackground(std::move(job));
    } catch (...) {
        attempt->error = std::current_exception();
    }
    // The error must be stored before this, because waiters look at it as soon as they wake.
    attempt->done.set();
    if (attempt->error) {
        // A waiter woken by done may already have begun a new attempt; the comparison keeps that
        // one in place. Clearing the failed attempt lets the next call try again.
        if (m_prepareTask == attempt) m_prepareTask.reset();
        std::rethrow_exception(attempt->error);
    }
    m_isPrepared = true;
}

// Only a missing zone undoes the set-up; after other errors the zone is taken to be still there.
// The finished attempt has to go as well, since prepare() would otherwise find it, return at once
// and never recreate the zone.
void CloudStore::noteFailure(const CloudError& error) {
    if (error.code() != CloudErrorCode::ZoneNotFound && error.code() != CloudErrorCode::UserDeletedZone) return;
    m_isPrepared = false;
    // A set-up still running is left to finish; a finished one is forgotten.
    if (m_prepareTask && m_prepareTask->done.isSet()) m_prepareTask.reset();
}

// Atomic within a slice only: when a later slice fails, the slices before it stay saved. The
// caller gets the cause as a thrown CloudError.
Task<void> CloudStore::save(std::vector<Record> records, SavePolicy policy) {
    try {
        co_await prepare();
        // Slice by slice, each its own request; the first that fails ends the save. Named first:
        // GCC 12 and co_await temporaries (CONTRIBUTING.md).
        auto job = [database = m_database, records = std::move(records), policy]() mutable {
            std::optional<CloudError> failure;
            // The slice callback returns true while there is no failure, so the first failing
            // slice also stops the loop.
            saveInSlices(records, [&](const std::vector<Record>& slice) {
                failure = firstSaveFailure(database->saveRecords(slice, policy, true));
                return !failure;
            });
            return failure;
        };
        const std::optional<CloudError> failure = co_await m_writer.run(std::move(job));
        // The job returns the failure as a value; throwing it here sends it through the same
        // handler as errors thrown by the database.
        if (failure) throw *failure;
    } catch (const CloudError& error) {
        noteFailure(error);
        throw;
    }
}

// Unlike save(), a refused record holds back neither its neighbours nor later slices. Refusals are
// returned with their IDs, and only an error of a whole request is thrown.
Task<SaveFailures> CloudStore::saveEach(std::vector<Record> records, SavePolicy policy) {
    try {
        co_await prepare();
        auto job = [database = m_database, records = std::move(records), policy]() mutable {
            SaveFailures failures;
            saveInSlices(records, [&](const std::vector<Record>& slice) {
                SaveFailures refused = database->saveRecords(slice, policy, false);
                std::move(refused.begin(), refused.end(), std::back_inserter(failures));
                // Goes on whatever was refused, so each slice gets its turn.
                return true;
            });
            return failures;
        };
        SaveFailures failures = co_await m_writer.run(std::move(job));
        // A zone that is gone fails its records one by one here.
        for (const auto& [id, error] : failures) noteFailure(error);
        co_return failures;
    } catch (const CloudError& error) {
        noteFailure(error);
        throw;
    }
}

// Slices are fetched one after another, each in its own background job, and what was found is
// appended. An empty list of IDs makes no request beyond the set-up.
Task<std::vector<Record>> CloudStore::fetch(std::vector<RecordID> ids) {
    try {
        co_await prepare();
        std::vector<Record> records;
        for (std::size_t start = 0; start < ids.size(); start += kSliceSize) {
            // The slice is moved into the job, which then owns its IDs and needs nothing from this
            // loop.
            auto job = [database = m_database, slice = takeSlice(ids, start, kSliceSize)] {
                return database->fetchRecords(slice, std::nullopt);
            };
            const auto results = co_await inBackground(std::move(job));
            std::vector<Record> found = successes(results);
            std::move(found.begin(), found.end(), std::back_inserter(records));
        }
        co_return records;
    } catch (const CloudError& error) {
        noteFailure(error);
        throw;
    }
}

// Not a coroutine itself: it passes on the other method's task, whose by-value parameter keeps the
// prefix alive until the task has run.
Task<std::vector<RecordID>> CloudStore::recordIDsWithPrefix(QString prefix) {
    return recordIDsWithPrefixes(QStringList{std::move(prefix)});
}

Task<std::vector<RecordID>> CloudStore::recordIDsWithPrefixes(QStringList prefixes) {
    try {
        co_await prepare();
        auto job = [database = m_database, prefixes = std::move(prefixes)] {
            return database->recordIDsWithPrefixes(recordZoneID(), prefixes);
        };
        std::vector<RecordID> ids = co_await inBackground(std::move(job));
        co_return ids;
    } catch (const CloudError& error) {
        noteFailure(error);
        throw;
    }
}

// Does not await prepare(), so deleting never creates the zone. Slices are separate requests, and
// an exception from one ends the loop with the earlier slices already deleted.
Task<void> CloudStore::deleteRecords(std::vector<RecordID> ids) {
    try {
        auto job = [database = m_database, ids = std::move(ids)] {
            for (std::size_t start = 0; start < ids.size(); start += kSliceSize) {
                // Copied, not moved: ids is const inside this job.
                const std::vector<RecordID> slice(ids.begin() + std::ptrdiff_t(start),
                                                  ids.begin() + std::ptrdiff_t(std::min(ids.size(), start + kSliceSize)));
                database->modifyRecords({}, slice, SavePolicy::IfServerRecordUnchanged, true);
            }
        };
        co_await m_writer.run(std::move(job));
    } catch (const CloudError& error) {
        noteFailure(error);
        throw;
    }
}

// Neither prepares nor notes failures; the callers do both around their loops. For desiredKeys, an
// empty list asks for no fields, while none sets no restriction.
Task<ZoneChangesPage> CloudStore::fetchPage(std::optional<ChangeToken> since, std::optional<QStringList> desiredKeys) {
    auto job = [database = m_database, since = std::move(since), desiredKeys = std::move(desiredKeys)] {
        return database->fetchZoneChanges(recordZoneID(), since, desiredKeys, std::nullopt);
    };
    ZoneChangesPage page = co_await inBackground(std::move(job));
    co_return page;
}

// Delivers changes page by page and returns the token of the last page. Only one page is held at a
// time, unlike in fetchAllChanges().
Task<ChangeToken> CloudStore::fetchChanges(ChangeToken token, PageHandler handler, std::optional<QString> recordType) {
    try {
        co_await prepare();
        std::optional<ChangeToken> since = std::move(token);
        while (true) {
            // Of one type, the database passes over the others' changes without reading them.
            auto job = [database = m_database, since, recordType] {
                return recordType ? database->fetchZoneChangesOfType(recordZoneID(), since, *recordType, std::nullopt)
                                  : database->fetchZoneChanges(recordZoneID(), since, std::nullopt, std::nullopt);
            };
            ZoneChangesPage page = co_await inBackground(std::move(job));
            std::vector<Record> records = successes(page.changed);
            std::vector<RecordID> deleted = deletedIDs(page);
            // The next page is requested only after the handler has finished, so pages arrive in
            // order. The handler also gets the page's token, with which it can record how far it
            // has come; if it throws, no further page is read.
            co_await handler(std::move(records), std::move(deleted), page.token);
            if (!page.moreComing) co_return page.token;
            since = page.token;
        }
    } catch (const CloudError& error) {
        noteFailure(error);
        throw;
    }
}

// Works in two passes: list the whole zone without fields, then fetch the records of the wanted
// types. Deletions are not collected, because the listing starts from no token and describes what
// exists now.
Task<CloudStore::Changes> CloudStore::fetchRecordsOfTypes(QSet<QString> types) {
    try {
        co_await prepare();
        std::vector<RecordID> wanted;
        std::optional<ChangeToken> since;
        ChangeToken last;
        while (true) {
            // No keys: only IDs and types come down, fields only for the records below.
            ZoneChangesPage page = co_await fetchPage(since, QStringList());
            for (const auto& [id, outcome] : page.changed) {
                const auto* record = std::get_if<Record>(&outcome);
                // An entry that holds an error has no type to test and is passed over.
                if (record && types.contains(record->recordType())) wanted.push_back(record->recordID());
            }
            last = page.token;
            if (!page.moreComing) break;
            since = page.token;
        }
        // The token dates from the listing, before the fields are fetched. A record changed in
        // between is reported again to whoever continues from this token, so the change is not
        // missed.
        Changes found{.token = last};
        found.records = co_await fetch(std::move(wanted));
        co_return found;
    } catch (const CloudError& error) {
        noteFailure(error);
        throw;
    }
}

Task<CloudStore::Changes> CloudStore::fetchCommandSnapshot() {
    // The task is named before it is awaited, for the reason given in save().
    Task<Changes> fetching = fetchRecordsOfTypes({ZRCommand::recordType});
    co_return co_await std::move(fetching);
}

// Collects all pages in memory before returning. Without a token it starts from the beginning of
// the zone; with one it gives only what came after.
Task<CloudStore::Changes> CloudStore::fetchAllChanges(std::optional<ChangeToken> token) {
    try {
        co_await prepare();
        Changes all;
        std::optional<ChangeToken> since = std::move(token);
        while (true) {
            ZoneChangesPage page = co_await fetchPage(since, std::nullopt);
            std::vector<Record> records = successes(page.changed);
            std::move(records.begin(), records.end(), std::back_inserter(all.records));
            std::vector<RecordID> deleted = deletedIDs(page); // named: no range-for over a temporary here
            std::move(deleted.begin(), deleted.end(), std::back_inserter(all.deleted));
            // Overwritten on each page, so the caller ends up with the token of the last one and
            // can continue from there.
            all.token = page.token;
            if (!page.moreComing) break;
            since = page.token;
        }
        co_return all;
    } catch (const CloudError& error) {
        noteFailure(error);
        throw;
    }
}

// The token's own bytes stand in for an archived token object.
std::optional<ChangeToken> loadChangeToken(const QString& key) {
    const auto bytes = Defaults::shared().data(key);
    // Empty bytes count as no token, matching storeChangeToken(), which does not store an empty
    // one.
    if (!bytes || bytes->isEmpty()) return std::nullopt;
    return ChangeToken{*bytes};
}

void storeChangeToken(const std::optional<ChangeToken>& token, const QString& key) {
    // Storing none or an empty token removes the key, so the next load gives none and a fetch
    // starts from the beginning.
    if (!token || token->data.isEmpty()) {
        Defaults::shared().remove(key);
        return;
    }
    Defaults::shared().set(key, token->data);
}

} // namespace pontavo
