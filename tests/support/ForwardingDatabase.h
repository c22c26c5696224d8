/*
 * Each override passes its arguments on unchanged and returns what the wrapped database returns;
 * nothing is cached, checked or caught here, so exceptions reach the caller too. A subclass
 * replaces single calls and can still reach the real database through the base method, such as
 * ForwardingDatabase::modifyRecords. Calls that the wrapped object makes on itself don't come back
 * through this wrapper.
 */
#pragma once

// A cloud database that hands every call to a real one; tests override the calls they watch or
// make fail.

#include "platform/clouddb/CloudDatabase.h"

#include <memory>
#include <utility>

namespace pontavo::test {

class ForwardingDatabase : public clouddb::CloudDatabase {
public:
    // `real` must not be null: the methods dereference it without a check.
    explicit ForwardingDatabase(std::shared_ptr<clouddb::CloudDatabase> real) : m_real(std::move(real)) {}

    void saveZone(const clouddb::ZoneID& zone) override { m_real->saveZone(zone); }
    void saveSubscription(const QString& id) override { m_real->saveSubscription(id); }
    clouddb::ModifyResult modifyRecords(const std::vector<clouddb::Record>& toSave,
                                        const std::vector<clouddb::RecordID>& toDelete, clouddb::SavePolicy policy,
                                        bool atomic) override {
        return m_real->modifyRecords(toSave, toDelete, policy, atomic);
    }
    std::vector<std::pair<clouddb::RecordID, clouddb::RecordResult>> fetchRecords(
        const std::vector<clouddb::RecordID>& ids, const std::optional<QStringList>& keys) override {
        return m_real->fetchRecords(ids, keys);
    }
    clouddb::ZoneChangesPage fetchZoneChanges(const clouddb::ZoneID& zone, const std::optional<clouddb::ChangeToken>& since,
                                              const std::optional<QStringList>& keys, std::optional<int> limit) override {
        return m_real->fetchZoneChanges(zone, since, keys, limit);
    }
    // Goes straight to its own counterpart, so a subclass that overrides only fetchZoneChanges
    // does not see these calls.
    clouddb::ZoneChangesPage fetchZoneChangesOfType(const clouddb::ZoneID& zone,
                                                    const std::optional<clouddb::ChangeToken>& since,
                                                    const QString& type, std::optional<int> limit) override {
        return m_real->fetchZoneChangesOfType(zone, since, type, limit);
    }
    std::vector<clouddb::Record> allRecords(const clouddb::ZoneID& zone) override { return m_real->allRecords(zone); }
    std::vector<clouddb::RecordID> recordIDsWithPrefixes(const clouddb::ZoneID& zone, const QStringList& prefixes) override {
        return m_real->recordIDsWithPrefixes(zone, prefixes);
    }
    // The listener comes from the real database and belongs to the caller; pushes reach `onPush`
    // without passing through this class.
    std::unique_ptr<clouddb::PushListener> listenForPushes(std::function<void()> onPush) override {
        return m_real->listenForPushes(std::move(onPush));
    }

private:
    // Shared, so a test can keep its own handle and look at the real state behind the wrapper.
    std::shared_ptr<clouddb::CloudDatabase> m_real;
};

} // namespace pontavo::test
