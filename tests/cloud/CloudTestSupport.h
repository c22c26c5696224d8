/*
 * Lets tests see which requests a CloudStore sends to its database. The store talks to a
 * CountingDatabase, which notes sizes and counts and passes the call on to a LocalCloudDatabase,
 * so results are those of the real one unless a test asks for saves to fail. The fixture builds
 * this chain over a file below root() and keeps hold of the counter beside the store.
 */
#pragma once

#include "cloud/store/CloudStore.h"
#include "platform/clouddb/LocalCloudDatabase.h"
#include "support/Hermetic.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace pontavo::test {

// The real local database, counted: how many requests of each kind went out and how large
// they were. Can fail the saves of one record type.
class CountingDatabase : public clouddb::CloudDatabase {
public:
    explicit CountingDatabase(std::shared_ptr<clouddb::LocalCloudDatabase> real) : m_real(std::move(real)) {}

    // Access past the counters, for work of the test itself that should not show in the numbers.
    clouddb::LocalCloudDatabase& real() { return *m_real; }

    void saveZone(const clouddb::ZoneID& zone) override {
        ++zoneSaves;
        m_real->saveZone(zone);
    }
    void saveSubscription(const QString& subscriptionID) override {
        ++subscriptionSaves;
        m_real->saveSubscription(subscriptionID);
    }
    clouddb::ModifyResult modifyRecords(const std::vector<clouddb::Record>& toSave,
                                        const std::vector<clouddb::RecordID>& toDelete, clouddb::SavePolicy policy,
                                        bool atomic) override {
        {
            // The lock covers the bookkeeping alone and is released before the real database is
            // called, so a slow request does not block other threads from counting.
            std::lock_guard lock(m_mutex);
            // A call with three saves and no deletions adds 3 to the save sizes and nothing to the
            // delete sizes; one with neither is counted apart.
            if (!toSave.empty()) m_saveSizes.push_back(toSave.size());
            if (!toDelete.empty()) m_deleteSizes.push_back(toDelete.size());
            if (toSave.empty() && toDelete.empty()) ++m_emptyModifies;
            for (const auto& record : toSave) {
                // One record of the failing type rejects the whole call before it reaches the real
                // database, so other records and deletions in it are not applied either. The sizes
                // are already noted by then.
                if (record.recordType() == m_failType) {
                    throw clouddb::CloudError::make(clouddb::CloudErrorCode::ServerRejectedRequest, "rejected");
                }
            }
        }
        return m_real->modifyRecords(toSave, toDelete, policy, atomic);
    }
    std::vector<std::pair<clouddb::RecordID, clouddb::RecordResult>> fetchRecords(
        const std::vector<clouddb::RecordID>& ids, const std::optional<QStringList>& desiredKeys) override {
        {
            std::lock_guard lock(m_mutex);
            m_fetchSizes.push_back(ids.size());
        }
        return m_real->fetchRecords(ids, desiredKeys);
    }
    clouddb::ZoneChangesPage fetchZoneChanges(const clouddb::ZoneID& zone,
                                              const std::optional<clouddb::ChangeToken>& since,
                                              const std::optional<QStringList>& desiredKeys,
                                              std::optional<int> resultsLimit) override {
        ++pageFetches;
        return m_real->fetchZoneChanges(zone, since, desiredKeys, resultsLimit);
    }
    std::vector<clouddb::Record> allRecords(const clouddb::ZoneID& zone) override { return m_real->allRecords(zone); }
    std::unique_ptr<clouddb::PushListener> listenForPushes(std::function<void()> onPush) override {
        return m_real->listenForPushes(std::move(onPush));
    }

    // Stays in force until another type is set.
    void failSavesOfType(const QString& recordType) {
        std::lock_guard lock(m_mutex);
        m_failType = recordType;
    }
    // Returns a copy made under the lock, so a test can read it while requests still run.
    std::vector<std::size_t> saveSizes() {
        std::lock_guard lock(m_mutex);
        return m_saveSizes;
    }
    std::vector<std::size_t> deleteSizes() {
        std::lock_guard lock(m_mutex);
        return m_deleteSizes;
    }
    std::vector<std::size_t> fetchSizes() {
        std::lock_guard lock(m_mutex);
        return m_fetchSizes;
    }
    int emptyModifies() {
        std::lock_guard lock(m_mutex);
        return m_emptyModifies;
    }

    // Atomic because they are counted up without taking the mutex.
    std::atomic<int> zoneSaves{0};
    std::atomic<int> subscriptionSaves{0};
    std::atomic<int> pageFetches{0};

private:
    std::shared_ptr<clouddb::LocalCloudDatabase> m_real;
    // Guards the size lists, the count of empty calls and the failing type.
    std::mutex m_mutex;
    std::vector<std::size_t> m_saveSizes;
    std::vector<std::size_t> m_deleteSizes;
    std::vector<std::size_t> m_fetchSizes;
    int m_emptyModifies = 0;
    QString m_failType;
};

// A store over a fresh database file of this test.
class CloudStoreTest : public HermeticTest {
protected:
    void SetUp() override {
        HermeticTest::SetUp();
        openStore({});
    }

    // The file name is fixed, so a second call within a test opens the same file again, perhaps
    // with other options, while the counters start at zero.
    void openStore(const clouddb::LocalCloudDatabase::Options& options) {
        std::shared_ptr<clouddb::LocalCloudDatabase> real =
            clouddb::LocalCloudDatabase::openFile(root() + QStringLiteral("/cloud/test.sqlite"), options);
        db = std::make_shared<CountingDatabase>(std::move(real));
        store = std::make_unique<CloudStore>(db);
    }

    // The same object the store was given, so its counts are those of the store's requests.
    std::shared_ptr<CountingDatabase> db;
    std::unique_ptr<CloudStore> store;
};

} // namespace pontavo::test
