/*
 * Decides whether a path lies inside the shared projects and folders. A root first passes a plain
 * string test, then is resolved through the file system and compared with the resolved shared
 * paths; the root this returns is what later paths are tested against. Every refusal is thrown as
 * a RemoteCommandError.
 */
#include "remote/boundary/ProjectBoundary.h"

#include "remote/executor/RemoteCommandError.h"


#include <QDir>
#include <QFile>

#include <climits>
#include <cstdlib>

namespace pontavo {

namespace {

// "." and ".." taken out by the letter; only for the part of a path that does not exist.
QString lexicallyNormal(const QStringList& parts) {
    QStringList kept;
    for (const QString& part : parts) {
        if (part.isEmpty() || part == u'.') continue;
        if (part == QLatin1String("..")) {
            // At the top, ".." has nothing to remove and stays at "/".
            if (!kept.isEmpty()) kept.removeLast();
            continue;
        }
        kept.append(part);
    }
    return u'/' + kept.join(u'/');
}

QString joined(const QString& folder, const QString& name) {
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

} // namespace

ResolvedPath resolvePath(const QString& input) {
    const QString path = input.startsWith(u'/') ? input : QDir::currentPath() + u'/' + input;
    const QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
    QString current = QStringLiteral("/");
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (parts[i] == u'.') continue;
        // Each step through the kernel's own resolution, so a link, and ".." after a link,
        // mean what they mean when the path is opened.
        char buffer[PATH_MAX];
        if (::realpath(QFile::encodeName(joined(current, parts[i])).constData(), buffer)) {
            current = QFile::decodeName(buffer);
            continue;
        }
        // Resolution ends at the first component that fails; it and the rest are appended by the
        // letter. With "/a" present and "/a/x" missing, "/a/x/../b" gives "/a/b" with `exists`
        // false, even if "/a/b" is there.
        QStringList rest = current.split(u'/', Qt::SkipEmptyParts);
        rest += parts.mid(i);
        return {lexicallyNormal(rest), false};
    }
    return {current, true};
}

bool isWithin(const QString& path, const QString& root) {
    if (path == root) return true;
    // The added slash keeps "/a/app2" out of "/a/app"; the root "/" already ends in one.
    return path.startsWith(root.endsWith(u'/') ? root : root + u'/');
}

namespace ProjectBoundary {

bool isSharedRootString(const QString& root, const SharedProjects& shared) {
    return shared.projects.contains(root) || isInSharedFolder(root, shared.folders);
}

QString sharedRoot(const QJsonObject& payload, const SharedProjects& shared) {
    const QJsonValue root = payload.value(QLatin1String("root"));
    // A missing "root" is not a string either, so it gets the same error as an unshared one.
    if (!root.isString() || !isSharedRootString(root.toString(), shared)) {
        throw RemoteCommandError(RemoteCommandError::Code::notShared);
    }
    return root.toString();
}

QString resolveRoot(const QString& root, const SharedProjects& shared) {
    for (const QString& part : root.split(u'/')) {
        if (part == u'.' || part == QLatin1String("..")) throw RemoteCommandError(RemoteCommandError::Code::notShared);
    }
    const QString resolved = resolvePath(root).path;
    QStringList candidates(shared.projects.begin(), shared.projects.end());
    candidates += shared.folders;
    // The candidates are resolved as well, since a shared folder may itself be reached through a
    // link and would otherwise not match.
    for (const QString& candidate : candidates) {
        if (isWithin(resolved, resolvePath(candidate).path)) return resolved;
    }
    throw RemoteCommandError(RemoteCommandError::Code::notShared);
}

QString resolveInside(const QString& resolvedRoot, const QString& path) {
    const ResolvedPath target = resolvePath(path);
    // Tested before existence, so a missing path outside the root is reported as outside, not as
    // missing.
    if (!isWithin(target.path, resolvedRoot)) throw RemoteCommandError(RemoteCommandError::Code::outsideProject);
    if (!target.exists) throw RemoteCommandError(RemoteCommandError::Code::fileMissing);
    return target.path;
}

} // namespace ProjectBoundary

} // namespace pontavo
