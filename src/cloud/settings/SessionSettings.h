#pragma once

#include "cloud/DefaultsKeys.h"
#include "platform/clouddb/CloudDatabase.h"

#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace pontavo {

// The two per-session settings dictionaries (kModelSettingsKey, kModeSettingsKey) are kept
// both in the cloud key-value store (shared with the user's other Macs) and in the user defaults.

// The setting of a session: the key-value store's entry wins over the defaults' one. A
// dictionary with any value that is not a text counts as absent.
std::optional<QString> sessionSetting(const QString& key, const QString& sessionID);

// Both dictionaries of `key` read once, for callers that look up many sessions in a row.
class SessionSettingTable {
public:
    static SessionSettingTable read(const QString& key);
    // As `sessionSetting` gives it at the time of the read.
    std::optional<QString> value(const QString& sessionID) const;

    friend bool operator==(const SessionSettingTable&, const SessionSettingTable&) = default;

private:
    std::optional<QVariantMap> m_keyValue;
    std::optional<QVariantMap> m_defaults;
};
// Sets the session's entry in both dictionaries; never removes one.
void storeSessionSetting(const QString& key, const QString& value, const QString& sessionID);

// The key-value store these use: the container's own, opened on first use, unless one was set.
// Passing nullptr goes back to the container's store.
void setSharedKeyValueStore(std::shared_ptr<clouddb::KeyValueStore> store);

} // namespace pontavo
