#pragma once

#include "platform/clouddb/CloudDatabase.h"
#include "platform/clouddb/PgSchema.h"

#include <memory>
#include <mutex>

namespace pontavo::clouddb {

// The per-user cloud key-value store on the PostgreSQL server: a table in the user's schema,
// with values that keep their types. As the local store, its calls never throw: a failed
// read gives no dictionary, a failed write is reported on the Qt warning channel and changes
// nothing.
class PostgresKeyValueStore : public KeyValueStore {
public:
    // Checks the URI but connects only when first used; throws CloudError for an unusable URI.
    static std::unique_ptr<PostgresKeyValueStore> open(const QString& uri);
    ~PostgresKeyValueStore() override;

    std::optional<QVariantMap> dictionary(const QString& key) const override;
    void setDictionary(const QString& key, const QVariantMap& value) override;
    void remove(const QString& key) override;

private:
    explicit PostgresKeyValueStore(ServerAddress address) : m_link(std::move(address)) {}
    mutable std::mutex m_mutex;
    mutable PgLink m_link;
};

} // namespace pontavo::clouddb
