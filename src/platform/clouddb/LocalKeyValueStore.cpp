/*
 * Reads and writes dictionaries as encoded values in the `kv` table, keeping a per-connection
 * memory of what was last read. A read first asks SQLite for its data version and runs the query
 * only when the remembered entry is missing or has another version. Writes drop the key's entry
 * before touching the table. One mutex covers both the connection and the remembered reads.
 */
#include "platform/clouddb/LocalKeyValueStore.h"

#include "platform/clouddb/CloudFile.h"
#include "platform/clouddb/FieldCodec.h"
#include "platform/clouddb/SqliteConnection.h"

#include <QFileInfo>
#include <QtDebug>

namespace pontavo::clouddb {

LocalKeyValueStore::LocalKeyValueStore(const QString& path, std::unique_ptr<SqliteConnection> db)
    : m_db(std::move(db)), m_checkpointer(path, DatabaseOptions{}.logCheckpointPages) {
    m_checkpointer.serve(*m_db);
}
// Defined here, where SqliteConnection is a complete type, as the unique_ptr needs to delete it.
LocalKeyValueStore::~LocalKeyValueStore() = default;

std::unique_ptr<LocalKeyValueStore> LocalKeyValueStore::open(const QString& container) {
    return openFile(CloudFile::pathFor(container));
}

std::unique_ptr<LocalKeyValueStore> LocalKeyValueStore::openFile(const QString& filePath) {
    // Made absolute so that the connection and the checkpointer get the same path, whatever the
    // working directory.
    const QString path = QFileInfo(filePath).absoluteFilePath();
    return std::unique_ptr<LocalKeyValueStore>(new LocalKeyValueStore(path, CloudFile::connect(path)));
}

std::optional<QVariantMap> LocalKeyValueStore::dictionary(const QString& key) const {
    std::lock_guard lock(m_mutex);
    try {
        // Taken before the read: a commit between the two is read again next time.
        auto versioning = m_db->prepare("PRAGMA data_version");
        const qint64 version = versioning.step() ? versioning.int64(0) : 0;
        // The version covers the whole file: an entry read at 7 is served until another connection
        // commits to any table, then 8 no longer matches. A missing key is remembered too, as an
        // empty optional.
        if (const auto read = m_reads.find(key); read != m_reads.end() && read->second.version == version) {
            return read->second.value;
        }
        auto st = m_db->prepare("SELECT value FROM kv WHERE key = ?1");
        st.bind(1, key);
        std::optional<QVariantMap> value;
        if (st.step()) value = decodeDictionary(st.blob(0));
        // Reached only after a successful read and decode, so a failure is never remembered.
        m_reads.insert_or_assign(key, Read{version, value});
        return value;
    } catch (const std::exception& e) {
        qWarning("key-value store: reading failed: %s", e.what());
        return std::nullopt;
    }
}

void LocalKeyValueStore::setDictionary(const QString& key, const QVariantMap& value) {
    std::lock_guard lock(m_mutex);
    // This connection's own commits leave the data version as it is.
    m_reads.erase(key);
    // The entry isn't refilled here: whether or not the write succeeds, the next read takes the
    // value from the table.
    try {
        m_db->prepare("INSERT INTO kv(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value")
            .bind(1, key)
            .bind(2, encodeDictionary(value))
            .run();
    } catch (const std::exception& e) {
        qWarning("key-value store: writing failed: %s", e.what());
    }
}

void LocalKeyValueStore::remove(const QString& key) {
    std::lock_guard lock(m_mutex);
    m_reads.erase(key);
    try {
        // An absent key matches no row, which is not an error.
        m_db->prepare("DELETE FROM kv WHERE key = ?1").bind(1, key).run();
    } catch (const std::exception& e) {
        qWarning("key-value store: removing failed: %s", e.what());
    }
}

} // namespace pontavo::clouddb
