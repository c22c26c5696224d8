/*
 * Keeps per-session settings in two dictionaries, one in the cloud key-value store and one in the
 * user defaults, each mapping session identifiers to text. Reads prefer the key-value store and
 * fall back to the defaults; writes go to both. Failures of the key-value store are swallowed
 * here, so callers see only a setting or none.
 */
#include "cloud/settings/SessionSettings.h"

#include "cloud/records/RecordZone.h"
#include "platform/Defaults.h"
#include "platform/clouddb/LocalKeyValueStore.h"

#include <mutex>

namespace pontavo {

namespace {

// Guards the g_store pointer only. Callers get their own shared_ptr and use the store after the
// lock is released, so replacing it meanwhile does not destroy the one in use.
std::mutex g_storeLock;
std::shared_ptr<clouddb::KeyValueStore> g_store;

// None when the container's store cannot be opened; the next call tries again.
std::shared_ptr<clouddb::KeyValueStore> keyValueStore() {
    std::lock_guard lock(g_storeLock);
    if (!g_store) {
        try {
            g_store = clouddb::LocalKeyValueStore::open(QString::fromLatin1(kCloudContainerID));
        } catch (const std::exception&) {
            return nullptr;
        }
    }
    return g_store;
}

std::optional<QVariantMap> textDictionary(const std::optional<QVariantMap>& stored) {
    // None and an empty dictionary stay distinct here, though both give no value for a session.
    if (!stored) return std::nullopt;
    for (auto it = stored->cbegin(); it != stored->cend(); ++it) {
        // A single value of another type discards the whole dictionary, not just its entry.
        if (it->typeId() != QMetaType::QString) return std::nullopt;
    }
    return stored;
}

std::optional<QVariantMap> keyValueDictionary(const QString& key) {
    auto store = keyValueStore();
    if (!store) return std::nullopt;
    try {
        return textDictionary(store->dictionary(key));
    } catch (const std::exception&) {
        // A store that fails while reading counts as having no dictionary, which sends look-ups on
        // to the defaults.
        return std::nullopt;
    }
}

std::optional<QVariantMap> defaultsDictionary(const QString& key) {
    return textDictionary(Defaults::shared().dictionary(key));
}

} // namespace

void setSharedKeyValueStore(std::shared_ptr<clouddb::KeyValueStore> store) {
    std::lock_guard lock(g_storeLock);
    g_store = std::move(store);
}

std::optional<QString> sessionSetting(const QString& key, const QString& sessionID) {
    return SessionSettingTable::read(key).value(sessionID);
}

SessionSettingTable SessionSettingTable::read(const QString& key) {
    SessionSettingTable table;
    table.m_keyValue = keyValueDictionary(key);
    table.m_defaults = defaultsDictionary(key);
    return table;
}

std::optional<QString> SessionSettingTable::value(const QString& sessionID) const {
    // The order of this list is the precedence. Pointers avoid copying the two maps.
    for (const auto* dictionary : {&m_keyValue, &m_defaults}) {
        // Testing contains() first lets an entry with an empty text count as a setting: it still
        // hides the defaults' entry.
        if (*dictionary && (*dictionary)->contains(sessionID)) return (*dictionary)->value(sessionID).toString();
    }
    return std::nullopt;
}

void storeSessionSetting(const QString& key, const QString& value, const QString& sessionID) {
    if (auto store = keyValueStore()) {
        QVariantMap dictionary = keyValueDictionary(key).value_or(QVariantMap());
        dictionary.insert(sessionID, value);
        try {
            store->setDictionary(key, dictionary);
        } catch (const std::exception&) {
            // The defaults below still keep the setting on this Mac.
        }
    }
    // Read separately, not copied from the dictionary above, so entries that only one side holds
    // stay on that side.
    QVariantMap dictionary = defaultsDictionary(key).value_or(QVariantMap());
    dictionary.insert(sessionID, value);
    Defaults::shared().set(key, dictionary);
}

} // namespace pontavo
