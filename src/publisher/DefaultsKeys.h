#pragma once

#include <QString>

namespace pontavo {

// The user-defaults keys the publisher reads or writes (see agent/DefaultsKeys.h).

// Publishing is paused.
inline const QString kPublishingPausedKey = QStringLiteral("publishingPaused");

// The projects shared one by one, and the folders shared with every project below them.
inline const QString kSharedProjectPathsKey = QStringLiteral("sharedProjectPaths");
inline const QString kSharedFolderPathsKey = QStringLiteral("sharedFolderPaths");

// Per session, the position after the last message saved (session identifier to integer).
inline const QString kPublishedEndsKey = QStringLiteral("publishedEnds");

// Whether this host has saved messages under the current numbering of transcript items.
inline const QString kNumberingWithThinkingKey = QStringLiteral("numberingWithThinking");

// Per session whose status comes from this host's agents, the transcript's length when the last
// of them was gone (session identifier to integer, -1 before it was measured).
inline const QString kHostDrivenSessionsKey = QStringLiteral("hostDrivenSessions");

} // namespace pontavo
