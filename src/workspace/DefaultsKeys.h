#pragma once

#include <QString>

namespace pontavo {

// The user-defaults keys the workspace reads or writes (see agent/DefaultsKeys.h).

// Seconds an unanswered tool call waits before the transcript reader guesses that it awaits
// approval; read as an integer, 0 turns the guess off.
inline const QString kPermissionGuessDelayKey = QStringLiteral("permissionGuessDelay");

// Sessions the user removed from the list, and sessions the host started itself.
inline const QString kPurgedSessionIDsKey = QStringLiteral("purgedSessionIDs");
inline const QString kHostCreatedSessionIDsKey = QStringLiteral("hostCreatedSessionIDs");

} // namespace pontavo
