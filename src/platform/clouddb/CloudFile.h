#pragma once

#include "platform/clouddb/SqliteConnection.h"

#include <QString>

#include <memory>

namespace pontavo::clouddb {

// Where a container's database lives, and how a connection to it is made ready: folder 0700,
// file 0600 (never through a link), write-ahead log, the current schema.
class CloudFile {
public:
    // $XDG_DATA_HOME/CorvessaHost/cloud/<container>.sqlite. A container name that could
    // leave that folder throws BadContainer.
    static QString pathFor(const QString& container);

    // The folder of the database's asset copies, beside the file.
    static QString assetFolderFor(const QString& filePath);

    // Creates what is missing and opens one connection. Throws CloudError.
    static std::unique_ptr<SqliteConnection> connect(const QString& filePath);

    // Creates `dir` with mode 0700 when missing; refuses a link or another user's folder and
    // narrows a wider mode to 0700.
    static void ensurePrivateFolder(const QString& dir);
};

} // namespace pontavo::clouddb
