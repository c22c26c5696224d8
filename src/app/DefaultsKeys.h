#pragma once

#include <QString>

namespace pontavo {

// The user-defaults keys the app shell reads or writes (see agent/DefaultsKeys.h).

// The "Mac wach halten" switch.
inline const QString kKeepMacAwakeKey = QStringLiteral("keepMacAwake");

// The cloud database's server as a libpq connection URI; absent or empty: the local file. The
// variable PONTAVO_CLOUD_SERVER comes first.
inline const QString kCloudServerKey = QStringLiteral("cloudServer");

// An update manifest address in place of the built-in one.
inline const QString kUpdateManifestURLKey = QStringLiteral("updateManifestURL");

} // namespace pontavo
