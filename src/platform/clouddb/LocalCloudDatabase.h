#pragma once

#include "platform/clouddb/CloudDatabase.h"
#include "platform/clouddb/LogCheckpointer.h"

#include <memory>
#include <mutex>
#include <optional>

namespace pontavo::clouddb {

class SqliteConnection;
class LocalModify;

// The cloud database as one SQLite file shared by every process of the user. Each open
// instance is its own client: pushes reach every other instance (in practice, every other
// process), never the one that made the change.
class LocalCloudDatabase : public CloudDatabase {
public:
    using Options = DatabaseOptions;

    // The container's file: $XDG_DATA_HOME/CorvessaHost/cloud/<container>.sqlite.
    static std::unique_ptr<LocalCloudDatabase> open(const QString& container);
    static std::unique_ptr<LocalCloudDatabase> open(const QString& container, const Options& options);
    // Any file path; its folder is made private (0700).
    static std::unique_ptr<LocalCloudDatabase> openFile(const QString& filePath);
    static std::unique_ptr<LocalCloudDatabase> openFile(const QString& filePath, const Options& options);
    ~LocalCloudDatabase() override;

    QString filePath() const { return m_path; }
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
    // Filtered in the query: the other types' records are never read out.
    ZoneChangesPage fetchZoneChangesOfType(const ZoneID& zone, const std::optional<ChangeToken>& since,
                                           const QString& recordType, std::optional<int> resultsLimit) override;
    std::vector<Record> allRecords(const ZoneID& zone) override;
    // A range of the name index.
    std::vector<RecordID> recordIDsWithPrefixes(const ZoneID& zone, const QStringList& prefixes) override;
    std::unique_ptr<PushListener> listenForPushes(std::function<void()> onPush) override;

    // Test hook: the next `count` operations of this instance (any of the above but
    // listenForPushes) throw `code` with the given retry-after hint, without touching the file.
    void failNextOperations(int count, CloudErrorCode code, std::optional<double> retryAfterSeconds = std::nullopt);

    static constexpr int kMaxItemsPerRequest = 400;

private:
    LocalCloudDatabase(QString path, std::unique_ptr<SqliteConnection> db, const Options& options);
    void checkFault();
    // Decides and writes `request` in one write transaction, handing the outcomes to `handOut`
    // where given. True when an atomic request failed as a whole and nothing was written.
    bool apply(LocalModify& request, bool atomic, ModifyResult* handOut);
    void pruneForgotten();
    ZoneChangesPage listChanges(const ZoneID& zone, const std::optional<ChangeToken>& since,
                                const std::optional<QStringList>& desiredKeys, const QString* recordType,
                                std::optional<int> resultsLimit);
    QDateTime now() const;

    struct Fault {
        int remaining = 0;
        CloudErrorCode code = CloudErrorCode::InternalError;
        std::optional<double> retryAfter;
    };

    const QString m_path;
    const QString m_assetFolder;
    const Options m_options;
    const qint64 m_origin; // tags this instance's changes, so its own pushes are not echoed
    std::mutex m_mutex;    // guards m_db and m_fault
    std::unique_ptr<SqliteConnection> m_db;
    QByteArray m_databaseID;
    QByteArray m_tokenSecret;
    Fault m_fault;
    // Stopped before the writer's connection closes, so that a close leaves the file as a
    // lone connection does.
    LogCheckpointer m_checkpointer;
};

} // namespace pontavo::clouddb
