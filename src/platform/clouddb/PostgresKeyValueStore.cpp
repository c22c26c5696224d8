/*
 * Reads, replaces and deletes whole dictionaries in the server table kv, one row per key. Each
 * call holds the mutex from start to end, so threads take turns on the one link. The work runs as
 * a transaction body handed to that link, and a std::exception leaving it ends here as a warning;
 * a caller therefore can't tell a failed read from a missing key.
 */
#include "platform/clouddb/PostgresKeyValueStore.h"

#include "platform/clouddb/FieldCodec.h"

#include <QtDebug>

namespace pontavo::clouddb {

std::unique_ptr<PostgresKeyValueStore> PostgresKeyValueStore::open(const QString& uri) {
    return std::unique_ptr<PostgresKeyValueStore>(new PostgresKeyValueStore(ServerAddress::parse(uri)));
}

PostgresKeyValueStore::~PostgresKeyValueStore() = default;

std::optional<QVariantMap> PostgresKeyValueStore::dictionary(const QString& key) const {
    std::lock_guard lock(m_mutex);
    try {
        return m_link.transaction("BEGIN READ ONLY", [&](PgConnection& db) -> std::optional<QVariantMap> {
            const PgResult r = db.exec("SELECT value FROM kv WHERE key = $1", PgParams().add(key));
            if (r.rows() == 0) return std::nullopt;
            return decodeDictionary(r.bytes(0, 0));
        });
    } catch (const std::exception& e) {
        qWarning("key-value store: reading failed: %s", e.what());
        return std::nullopt;
    }
}

void PostgresKeyValueStore::setDictionary(const QString& key, const QVariantMap& value) {
    std::lock_guard lock(m_mutex);
    try {
        m_link.transaction("BEGIN", [&](PgConnection& db) {
            // Inserts or overwrites in one statement. The dictionary is replaced, not merged:
            // writing {b: 2} over {a: 1} leaves only b.
            db.exec("INSERT INTO kv(key, value) VALUES ($1, $2) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                    PgParams().add(key).add(encodeDictionary(value)));
            PgLink::commit(db);
            return 0;
        });
    } catch (const std::exception& e) {
        qWarning("key-value store: writing failed: %s", e.what());
    }
}

void PostgresKeyValueStore::remove(const QString& key) {
    std::lock_guard lock(m_mutex);
    try {
        m_link.transaction("BEGIN", [&](PgConnection& db) {
            // A missing key matches no row, which is no error.
            db.exec("DELETE FROM kv WHERE key = $1", PgParams().add(key));
            PgLink::commit(db);
            return 0;
        });
    } catch (const std::exception& e) {
        qWarning("key-value store: removing failed: %s", e.what());
    }
}

} // namespace pontavo::clouddb
