#pragma once

#include <QString>

namespace pontavo {

// The file's SHA-256 in lower-case hexadecimal, read in pieces of 1 MiB. Throws Error.
QString sha256Hex(const QString& path);

// Extracts a release archive (.tar.gz) into the empty folder `destination`, its one top
// folder stripped, so `destination` holds that folder's contents. Only regular files and
// folders are written; an absolute path, a "..", a link of any kind or an entry outside the
// top folder rejects the whole archive. Throws UpdateError::rejected; what was written is then
// left for the caller to remove.
void extractReleaseArchive(const QString& archive, const QString& destination);

} // namespace pontavo
