#pragma once

#include "platform/clouddb/CloudDatabase.h"
#include "platform/clouddb/PgSchema.h"

#include <memory>
#include <mutex>

namespace pontavo::clouddb {

class PostgresModify;

// The cloud database on a PostgreSQL server, for a phone that is not on this machine. Chosen
// by a libpq connection URI; the user's records live in the schema of the user's role. Each
// instance is its own client with one connection for requests (opened on first use and again
// after a loss) and one per push listener: pushes reach every other instance, never the one
// that made the change. Assets are kept on the server; fetched ones are handed out as files
// in a private folder of this machine.
class PostgresCloudDatabase : public CloudDatabase {
public:
    using Options = DatabaseOptions;

    // Checks the URI (TLS off this machine) but connects only when first used. Throws
    // CloudError for an unusable URI.
    static std::unique_ptr<PostgresCloudDatabase> open(const QString& uri);
    static std::unique_ptr<PostgresCloudDatabase> open(const QString& uri, const Options& options);
    ~PostgresCloudDatabase() override;

    // The server as logs and the panel may show it: never with a password.
    QString serverName() const { return m_link.address().display(); }
    // Where fetched assets are kept on this machine.
    QString assetFolder() const { return m_assetFolder; }

    void saveZone(const ZoneID& zone) override;
    void saveSubscription(const QString& subscriptionID) override;
    ModifyResult modifyRecords(const std::vector<Record>& toSave, const std::vector<RecordID>& toDelete,
                               SavePolicy policy, bool atomic) override;
    SaveFailures saveRecords(const std::vector<Record>& toSave, SavePolicy policy, bool atomic) override;
    std::vector<std::pair<RecordID, RecordResult>> fetchRecords(const std::vector<RecordID>& ids,
                                                                const std::optional<QStringList>& desiredKeys) override;
    ZoneChangesPage fetchZoneChanges(const ZoneID& zone, const std::optional<ChangeToken>& since,
                                     const std::optional<QStringList>& desiredKeys,
                                     std::optional<int> resultsLimit) override;
    // Filtered in the query: the other types' records are never sent.
    ZoneChangesPage fetchZoneChangesOfType(const ZoneID& zone, const std::optional<ChangeToken>& since,
                                           const QString& recordType, std::optional<int> resultsLimit) override;
    std::vector<Record> allRecords(const ZoneID& zone) override;
    // One scan of the zone on the server per length of prefix: the names' order depends on
    // the server's collation, so no range of the index stands for a prefix.
    std::vector<RecordID> recordIDsWithPrefixes(const ZoneID& zone, const QStringList& prefixes) override;
    // The listener reopens a lost connection with back-off (1 s doubling to 30 s) and counts
    // a reconnect as a push, since changes may have come meanwhile.
    std::unique_ptr<PushListener> listenForPushes(std::function<void()> onPush) override;

private:
    PostgresCloudDatabase(ServerAddress address, const Options& options);
    // The request connection, the identity read and old tombstones dropped after each new one.
    PgConnection& ready();
    QDateTime now() const;
    void pruneForgotten(PgConnection& db);
    // One request of saves and deletions in a write transaction; `work(request)` runs it and
    // makes the outcome.
    template<typename Work>
    auto inRequest(const std::vector<Record>& toSave, const std::vector<RecordID>& toDelete, SavePolicy policy,
                   Work work);
    ZoneChangesPage listChanges(const ZoneID& zone, const std::optional<ChangeToken>& since,
                                const std::optional<QStringList>& desiredKeys, const QString* recordType,
                                std::optional<int> resultsLimit);

    PgLink m_link;
    const Options m_options;
    const QString m_assetFolder;
    const qint64 m_origin; // tags this instance's changes, so its own pushes are not echoed
    std::mutex m_mutex;    // guards m_link and m_identity
    PgSchema::Identity m_identity;
};

} // namespace pontavo::clouddb
