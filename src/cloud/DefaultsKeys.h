#pragma once

#include <QString>

namespace pontavo {

// The user-defaults keys the cloud layer reads or writes (see agent/DefaultsKeys.h).

// This host's identifier, made once and kept.
inline const QString kHostIdentifierKey = QStringLiteral("hostIdentifier");

// The two per-session settings dictionaries (session identifier to value), kept in the cloud
// key-value store under the same keys.
inline const QString kModelSettingsKey = QStringLiteral("hostModelSettings");
inline const QString kModeSettingsKey = QStringLiteral("hostModeSettings");

} // namespace pontavo
