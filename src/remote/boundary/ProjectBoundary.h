#pragma once

#include "remote/executor/RemoteCommandError.h"

#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

namespace pontavo {

// What the user shares with the phone, copied from the publisher on the main thread so the
// file-system checks can run in the background.
struct SharedRoots {
    QSet<QString> projects; // shared one by one
    QStringList folders;    // shared with everything below them
};

// A path after links were followed: the longest existing prefix resolved, the rest appended
// with "." and ".." taken out. `exists` is false when some component was missing.
struct ResolvedPath {
    QString path;
    bool exists = false;
};
ResolvedPath resolvePath(const QString& path);

// Whether `path` equals `root` or lies below it; a sibling whose name merely begins with the
// root's name is not below it.
bool isWithin(const QString& path, const QString& root);

// The one boundary of everything the phone may reach: browse, git and Xcode all pass through
// here. The root string is tested as the phone sent it; then it must hold no "." or ".."
// component and, with links followed, still lie inside a resolved shared project or folder.
namespace ProjectBoundary {

// The string test, as the sharing settings read: an exact shared project, or a path inside a
// shared folder. Main thread.
bool isSharedRootString(const QString& root, const SharedRoots& shared);

// The payload's "root" when it is a string that passes the string test; throws
// RemoteCommandError notShared otherwise.
QString sharedRoot(const QJsonObject& payload, const SharedRoots& shared);

// The root resolved, after the string test passed. Throws notShared for a root with "." or
// ".." components or one that resolves outside every resolved shared project and folder.
// Touches the file system: background.
QString resolveRoot(const QString& root, const SharedRoots& shared);

// A path inside the resolved root, resolved. Throws outsideProject when it resolves outside
// the root and fileMissing when nothing is there. Background.
QString resolveInside(const QString& resolvedRoot, const QString& path);

} // namespace ProjectBoundary

} // namespace pontavo
