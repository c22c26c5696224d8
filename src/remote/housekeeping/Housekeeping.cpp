/*
 * Deletes outdated command and prompt records from the cloud store. One task loops, making a pass
 * and then sleeping; another clears prompts left from before a given launch time. Both fetch the
 * records by type, gather the IDs that qualify and hand them over in a single deletion. Errors of
 * the fetch and the deletion end in the two helpers, so they do not stop the loop, and since a
 * pass remembers nothing, the next one starts from a fresh fetch.
 */
#include "remote/housekeeping/Housekeeping.h"

#include "cloud/settings/HostIdentity.h"
#include "cloud/records/ZRCommand.h"
#include "cloud/records/ZRPrompt.h"
#include "platform/DebugLog.h"

#include <optional>
#include <vector>

namespace pontavo::Housekeeping {

namespace {

// Strictly older: with a limit of 86'400'000 ms a record aged exactly that stays, and one a
// millisecond older goes. A creation time ahead of `now` gives a negative age and stays.
bool isOlderThan(const QDateTime& createdAt, const QDateTime& now, std::chrono::milliseconds limit) {
    return createdAt.msecsTo(now) > limit.count();
}

bool isForThisMac(const QString& hostID, const QString& thisMac) { return hostID.isEmpty() || hostID == thisMac; }

// The zone's records of these types, or nothing when they cannot be fetched.
Task<std::optional<std::vector<clouddb::Record>>> recordsOf(CloudStore& store, QSet<QString> types) {
    try {
        Task<CloudStore::Changes> fetching = store.fetchRecordsOfTypes(std::move(types));
        CloudStore::Changes changes = co_await std::move(fetching);
        co_return std::move(changes.records);
    } catch (...) {
        co_return std::nullopt;
    }
}

Task<void> deleteQuietly(CloudStore& store, std::vector<clouddb::RecordID> ids) {
    try {
        co_await store.deleteRecords(std::move(ids));
    } catch (...) {
        // Tried again by the next pass.
    }
}

} // namespace

Task<void> runDailyCleanup(CloudStore& store, Clock& clock, StopToken stop) {
    // The pass is not given the token, so a stop does not cut short a pass under way.
    while (!stop.stop_requested()) {
        co_await purgeOldRecords(store, clock);
        co_await sleepFor(kCleanupInterval, clock, stop);
    }
}

Task<void> purgeOldRecords(CloudStore& store, Clock& clock) {
    Task<std::optional<std::vector<clouddb::Record>>> fetching = recordsOf(store, {ZRCommand::recordType, ZRPrompt::recordType});
    std::optional<std::vector<clouddb::Record>> records = co_await std::move(fetching);
    if (!records) co_return;
    const QDateTime now = clock.now();
    const QString thisMac = hostIdentifier();
    std::vector<clouddb::RecordID> ids;
    qsizetype commands = 0;
    for (const clouddb::Record& record : *records) {
        if (auto command = ZRCommand::fromRecord(record)) {
            // A pending command stays however old it is.
            if (command->status != ZRCommand::Status::pending && isOlderThan(command->createdAt, now, kCommandAge) &&
                isForThisMac(command->hostID, thisMac)) {
                ids.push_back(record.recordID());
                // Counted apart for the log: 5 IDs with 3 commands among them mean 2 prompts.
                ++commands;
            }
            // A record read as a command is done with here, kept or not.
            continue;
        }
        if (auto prompt = ZRPrompt::fromRecord(record)) {
            // A prompt still unanswered is kept by this pass whatever its age.
            if (prompt->status == ZRPrompt::Status::answered && isOlderThan(prompt->createdAt, now, kPromptAge)) {
                ids.push_back(record.recordID());
            }
        }
    }
    // Frees the fetched records before the wait for the deletion, which needs just the IDs.
    records.reset();
    if (ids.empty()) co_return;
    hostLog(QStringLiteral("cloud"), [&] {
        return QStringLiteral("Aufräumen: %1 erledigte Befehle, %2 beantwortete Rückfragen")
            .arg(commands)
            .arg(qsizetype(ids.size()) - commands);
    });
    co_await deleteQuietly(store, std::move(ids));
}

Task<void> removeStalePrompts(CloudStore& store, QDateTime launch) {
    Task<std::optional<std::vector<clouddb::Record>>> fetching = recordsOf(store, {ZRPrompt::recordType});
    std::optional<std::vector<clouddb::Record>> records = co_await std::move(fetching);
    if (!records) co_return;
    const QString thisMac = hostIdentifier();
    std::vector<clouddb::RecordID> ids;
    for (const clouddb::Record& record : *records) {
        auto prompt = ZRPrompt::fromRecord(record);
        // A prompt created at `launch` itself or later belongs to the present run and stays.
        if (prompt && prompt->createdAt < launch && isForThisMac(prompt->hostID, thisMac)) ids.push_back(record.recordID());
    }
    records.reset();
    if (!ids.empty()) co_await deleteQuietly(store, std::move(ids));
}

} // namespace pontavo::Housekeeping
