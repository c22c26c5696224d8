#pragma once

#include "publisher/CloudPublisher.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace pontavo {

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
// shared folder. The projects and folders are a copy of the publisher's, taken on the main
// thread, so the checks below can run in the background.
bool isSharedRootString(const QString& root, const SharedProjects& shared);

// The payload's "root" when it is a string that passes the string test; throws
// RemoteCommandError notShared otherwise.
QString sharedRoot(const QJsonObject& payload, const SharedProjects& shared);

// The root resolved, after the string test passed. Throws notShared for a root with "." or
// ".." components or one that resolves outside every resolved shared project and folder.
// Touches the file system: background.
QString resolveRoot(const QString& root, const SharedProjects& shared);

// A path inside the resolved root, resolved. Throws outsideProject when it resolves outside
// the root and fileMissing when nothing is there. Background.
QString resolveInside(const QString& resolvedRoot, const QString& path);

} // namespace ProjectBoundary

} // namespace pontavo
