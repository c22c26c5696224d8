#pragma once

#include "cloud/records/ZRAttachment.h"
#include "remote/boundary/ProjectBoundary.h"
#include "remote/results/ResultFile.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace pontavo::ProjectFileReader {

// What one browse sends: the result file and what the attachment says about it.
struct Result {
    ResultFile file;
    QString fileName;       // last component of the path read, links resolved
    ZRAttachment::Kind kind = ZRAttachment::Kind::file;
    qint64 byteCount = 0;   // folder: top-level entries; file: its size on disk
};

inline constexpr qsizetype kTopLevelLimit = 600;
inline constexpr qsizetype kSubListingLimit = 150;
inline constexpr qsizetype kExpandedFolders = 60;
inline constexpr qint64 kTextLimit = 400000;
// Larger images are refused unread: the whole file is held while it is decoded.
inline constexpr qint64 kImageLimit = 64 * 1024 * 1024;

// Left out of every listing (exact names).
extern const QSet<QString> skippedNames;
// Extensions read as images, in lower case.
extern const QSet<QString> imageExtensions;

// Reads `path` inside the shared `root` (see ProjectBoundary): a folder as a JSON listing, an
// image as a downscaled JPEG, text as text, anything else as an empty file of kind file.
// Throws RemoteCommandError (notShared, outsideProject, fileMissing), Error for an image above
// kImageLimit, and the system's errors of reading and writing. Blocking: background only.
Result read(const QString& root, const QString& path, const SharedProjects& shared);

// The entries of a folder's direct children ("n", "d", "s"), skipped names dropped, at most
// `limit` in listing order: folders first, then names as a file manager orders them (numbers
// by value); nothing when the folder cannot be listed. A link is never a folder here, so no
// listing reaches through one.
std::optional<QJsonArray> listing(const QString& folder, qsizetype limit);

} // namespace pontavo::ProjectFileReader
