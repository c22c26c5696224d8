#include "platform/clouddb/CloudFile.h"

#include "platform/Paths.h"
#include "platform/PrivateFiles.h"
#include "platform/clouddb/ChangeTokens.h"
#include "platform/clouddb/CloudError.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pontavo::clouddb {

namespace {

constexpr int kSchemaVersion = 2;

// Records keep their latest state only; a deletion leaves a tombstone (deleted = 1, no fields)
// so that change listings can report it with its type. `seq` is the record's place in the
// database-wide change sequence and unique; each write transaction leaves a `change_log` row
// with its first and last sequence and a random mark; `zones.horizon` is the sequence below which
// tombstones were dropped, so older tokens no longer see every deletion.
constexpr const char* kSchema = R"sql(
CREATE TABLE meta(key TEXT PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID;
CREATE TABLE zones(id INTEGER PRIMARY KEY, name TEXT NOT NULL, owner TEXT NOT NULL,
                   horizon INTEGER NOT NULL DEFAULT 0, UNIQUE(name, owner));
CREATE TABLE subscriptions(id TEXT PRIMARY KEY) WITHOUT ROWID;
CREATE TABLE records(zone INTEGER NOT NULL, name TEXT NOT NULL, type TEXT NOT NULL, tag TEXT NOT NULL,
                     created INTEGER NOT NULL, modified INTEGER NOT NULL, seq INTEGER NOT NULL,
                     deleted INTEGER NOT NULL DEFAULT 0, fields BLOB, PRIMARY KEY(zone, name));
CREATE UNIQUE INDEX records_by_seq ON records(zone, seq);
CREATE INDEX tombstones_by_age ON records(modified) WHERE deleted = 1;
CREATE TABLE assets(blob TEXT PRIMARY KEY) WITHOUT ROWID;
CREATE TABLE change_log(seq INTEGER PRIMARY KEY, origin INTEGER NOT NULL, first INTEGER, mark BLOB);
CREATE TABLE kv(key TEXT PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID;
INSERT INTO zones(name, owner) VALUES ('_defaultZone', '__defaultOwner__');
)sql";

[[noreturn]] void refuse(const QString& debug) {
    throw CloudError(CloudErrorCode::InternalError,
                     QStringLiteral("Der Ordner der Cloud-Datenbank ist nicht sicher."), debug);
}

// Creates the file 0600 when missing; refuses links and other users' files. A file that is
// there is checked by its path, not opened: closing any descriptor of it would drop the locks
// this process's connections hold on it (they belong to the process, not the descriptor), and
// another process closing its connection would then take itself for the last one and remove
// the write-ahead log with this process's later writes. SQLite opens it without following links.
void ensurePrivateFile(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(native.constData(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            throw CloudError::make(
                CloudErrorCode::InternalError,
                QStringLiteral("open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(ELOOP))));
        }
        if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid())
            refuse(QStringLiteral("%1 is not a regular file of this user").arg(path));
        if ((st.st_mode & 07777) != 0600 && ::chmod(native.constData(), 0600) != 0) {
            throw CloudError::make(
                CloudErrorCode::InternalError,
                QStringLiteral("chmod %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        }
        return;
    }
    // Missing: no connection of this process can hold a lock on the file made here.
    if (openPrivateFile(path, O_RDWR).isOpen()) return;
    const int error = errno;
    if (error == EPERM || error == EINVAL) refuse(QStringLiteral("%1 is not a regular file of this user").arg(path));
    throw CloudError::make(CloudErrorCode::InternalError,
                           QStringLiteral("open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))));
}

void createSchema(SqliteConnection& db) {
    SqliteConnection::Transaction tx(db, SqliteConnection::Transaction::Kind::Write);
    qint64 version = 0;
    {
        auto st = db.prepare("PRAGMA user_version");
        if (st.step()) version = st.int64(0);
    }
    if (version > kSchemaVersion) {
        throw CloudError::make(CloudErrorCode::IncompatibleVersion,
                               QStringLiteral("database schema %1 is newer than %2").arg(version).arg(kSchemaVersion));
    }
    if (version == kSchemaVersion) return; // rolled back: nothing was written
    if (version == 0) {
        db.exec(kSchema);
        db.prepare("INSERT INTO meta(key, value) VALUES ('id', ?1)").bind(1, randomBytes(16)).run();
        db.prepare("INSERT INTO meta(key, value) VALUES ('secret', ?1)").bind(1, randomBytes(32)).run();
        db.prepare("INSERT INTO meta(key, value) VALUES ('seq', 0)").run();
    } else {
        // Version 1 kept no history marks; its log rows simply have none.
        db.exec("ALTER TABLE change_log ADD COLUMN first INTEGER; ALTER TABLE change_log ADD COLUMN mark BLOB");
    }
    db.exec("PRAGMA user_version = 2");
    tx.commit();
}

} // namespace

QString CloudFile::pathFor(const QString& container) {
    static const QRegularExpression valid(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,199}$"));
    if (!valid.match(container).hasMatch()) {
        throw CloudError(CloudErrorCode::BadContainer, QStringLiteral("Der Cloud-Container ist ungültig."),
                         QStringLiteral("invalid container name \"%1\"").arg(container));
    }
    return paths::appSupport() + QStringLiteral("/cloud/") + container + QStringLiteral(".sqlite");
}

QString CloudFile::assetFolderFor(const QString& filePath) {
    const QFileInfo info(filePath);
    return info.absolutePath() + u'/' + info.completeBaseName() + QStringLiteral(".assets");
}

void CloudFile::ensurePrivateFolder(const QString& dir) {
    // Parents (the host's own data folder) are created with the usual mode.
    const auto fault = makePrivateFolder(dir, true);
    if (!fault) return;
    if (fault->kind == PrivateFolderFault::Kind::NotPrivate) refuse(fault->debug);
    throw CloudError::make(CloudErrorCode::InternalError, fault->debug);
}

std::unique_ptr<SqliteConnection> CloudFile::connect(const QString& filePath) {
    ensurePrivateFolder(QFileInfo(filePath).absolutePath());
    ensurePrivateFolder(assetFolderFor(filePath));
    ensurePrivateFile(filePath);
    auto db = SqliteConnection::open(filePath);
    // The log and shared-memory files take the database file's mode (0600).
    db->execWaitingForLocks("PRAGMA journal_mode = WAL");
    // A save that returned must survive a power cut, whatever the library's build default.
    db->exec("PRAGMA synchronous = FULL");
    // Pages come back from the system's file cache in microseconds; the library's 2 MiB per
    // connection would stay resident in the host for its whole run.
    db->exec("PRAGMA cache_size = -512");
    createSchema(*db);
    return db;
}

} // namespace pontavo::clouddb
