#pragma once

#include <QString>

namespace pontavo {

// The user-defaults keys the app shell reads or writes (see agent/DefaultsKeys.h).

// The "Mac wach halten" switch.
inline const QString kKeepMacAwakeKey = QStringLiteral("keepMacAwake");

// An update manifest address in place of the built-in one.
inline const QString kUpdateManifestURLKey = QStringLiteral("updateManifestURL");

} // namespace pontavo
