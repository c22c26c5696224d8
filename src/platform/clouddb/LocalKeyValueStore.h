#pragma once

#include "platform/clouddb/CloudDatabase.h"
#include "platform/clouddb/LogCheckpointer.h"

#include <map>
#include <memory>
#include <mutex>

namespace pontavo::clouddb {

class SqliteConnection;

// The per-user cloud key-value store: a table in the container's database file, shared by
// every process of the user. Values keep their types (a number stays a number).
// Its calls never throw: a failed read gives no dictionary, a failed write is reported on
// the Qt warning channel and changes nothing.
class LocalKeyValueStore : public KeyValueStore {
public:
    static std::unique_ptr<LocalKeyValueStore> open(const QString& container); // throws CloudError
    static std::unique_ptr<LocalKeyValueStore> openFile(const QString& filePath); // throws CloudError
    ~LocalKeyValueStore() override;

    std::optional<QVariantMap> dictionary(const QString& key) const override;
    void setDictionary(const QString& key, const QVariantMap& value) override;
    void remove(const QString& key) override;

private:
    // A key's dictionary as last read, with the database's data version at the read: while
    // no other connection has committed since, the stored value is the same.
    struct Read {
        qint64 version = 0;
        std::optional<QVariantMap> value;
    };

    LocalKeyValueStore(const QString& path, std::unique_ptr<SqliteConnection> db);
    mutable std::mutex m_mutex;
    std::unique_ptr<SqliteConnection> m_db;
    mutable std::map<QString, Read> m_reads;
    // The log is shared with the records' writes: where one of this store's writes finds it
    // long, a thread copies it back too. Stopped before the connection closes.
    LogCheckpointer m_checkpointer;
};

} // namespace pontavo::clouddb
