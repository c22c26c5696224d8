#include "platform/clouddb/PgSchema.h"

#include "platform/clouddb/ChangeTokens.h"

#include <QCryptographicHash>
#include <QtEndian>

namespace pontavo::clouddb {

namespace {

// Records keep their latest state only; a deletion leaves a tombstone (deleted, no fields)
// so that change listings can report it with its type. `seq` is the record's place in the
// schema's change sequence; the counter sits in the one row of `mark`, and every writing
// transaction locks that row first, so writers commit in the order of their sequence numbers
// and a reader never sees a later change without the earlier ones. Each writing transaction
// leaves a `change_log` row with its first and last sequence and a random mark;
// `zones.horizon` is the sequence below which tombstones were dropped.
constexpr const char* kTables = R"sql(
CREATE TABLE schema_version(version integer NOT NULL);
CREATE TABLE mark(id boolean PRIMARY KEY DEFAULT true CHECK (id), random bytea NOT NULL, secret bytea NOT NULL,
                  seq bigint NOT NULL DEFAULT 0);
CREATE TABLE zones(id bigserial PRIMARY KEY, name text NOT NULL, owner text NOT NULL,
                   horizon bigint NOT NULL DEFAULT 0, UNIQUE(name, owner));
CREATE TABLE subscriptions(id text PRIMARY KEY);
CREATE TABLE records(zone bigint NOT NULL REFERENCES zones(id), name text NOT NULL, type text NOT NULL,
                     tag text NOT NULL, created bigint NOT NULL, modified bigint NOT NULL, seq bigint NOT NULL,
                     deleted boolean NOT NULL DEFAULT false, fields bytea, PRIMARY KEY(zone, name));
CREATE UNIQUE INDEX records_by_seq ON records(zone, seq);
CREATE INDEX tombstones_by_age ON records(modified) WHERE deleted;
CREATE TABLE assets(name text NOT NULL CHECK (name ~ '^[0-9a-f]{32}$'), part integer NOT NULL, data bytea NOT NULL,
                    PRIMARY KEY(name, part));
CREATE TABLE change_log(seq bigint PRIMARY KEY, first bigint NOT NULL, mark bytea NOT NULL);
CREATE TABLE kv(key text PRIMARY KEY, value bytea NOT NULL);
INSERT INTO zones(name, owner) VALUES ('_defaultZone', '__defaultOwner__');
)sql";

void useOwnSchema(PgConnection& db) {
    // The name comes from the server itself, quoted there.
    db.exec("SELECT set_config('search_path', quote_ident(current_user), false)");
    const PgResult own = db.exec("SELECT count(*)::bigint FROM pg_namespace WHERE nspname = current_user");
    if (own.int64(0, 0) == 0) db.exec("CREATE SCHEMA AUTHORIZATION CURRENT_USER");
}

void migrate(PgConnection& db) {
    db.exec("BEGIN");
    // Two first uses at once: one makes the tables, the other then finds them.
    db.exec("SELECT pg_advisory_xact_lock(hashtext(current_user)::bigint)");
    const PgResult present = db.exec("SELECT (to_regclass('schema_version') IS NOT NULL)::boolean");
    if (present.boolean(0, 0)) {
        const PgResult version = db.exec("SELECT max(version)::bigint FROM schema_version");
        db.exec("COMMIT");
        if (version.int64(0, 0) > PgSchema::kVersion) {
            throw CloudError::make(
                CloudErrorCode::IncompatibleVersion,
                QStringLiteral("server schema %1 is newer than %2").arg(version.int64(0, 0)).arg(PgSchema::kVersion));
        }
        return;
    }
    db.execScript(kTables);
    db.exec("INSERT INTO schema_version(version) VALUES ($1::bigint)", PgParams().add(qint64(PgSchema::kVersion)));
    db.exec("INSERT INTO mark(random, secret) VALUES ($1, $2)", PgParams().add(randomBytes(16)).add(randomBytes(32)));
    db.exec("COMMIT");
}

} // namespace

std::unique_ptr<PgConnection> PgSchema::connect(const ServerAddress& address) {
    auto db = PgConnection::open(address);
    try {
        useOwnSchema(*db);
        migrate(*db);
    } catch (...) {
        if (db->isOpen() && db->inTransaction()) db->exec("ROLLBACK");
        throw;
    }
    return db;
}

PgSchema::Identity PgSchema::identity(PgConnection& db) {
    qint64 systemID = 0;
    try {
        // Readable for privileged roles only; the database name and the mark tell enough apart.
        systemID = db.exec("SELECT system_identifier::bigint FROM pg_control_system()").int64(0, 0);
    } catch (const CloudError& e) {
        if (isConnectionLoss(e)) throw;
    }
    const PgResult mark = db.exec("SELECT random, secret, current_database()::text FROM mark");
    if (mark.rows() != 1)
        throw CloudError::make(CloudErrorCode::BadDatabase, QStringLiteral("no mark row on the server"));
    QByteArray source(8, Qt::Uninitialized);
    qToBigEndian(systemID, source.data());
    source += mark.text(0, 2).toUtf8() + '\0' + mark.bytes(0, 0);
    const PgResult channel = db.exec("SELECT ('pontavo_' || md5(current_user))::text");
    return Identity{QCryptographicHash::hash(source, QCryptographicHash::Sha256).left(16), mark.bytes(0, 1),
                    channel.text(0, 0)};
}

void PgSchema::listen(PgConnection& db) {
    // LISTEN takes no parameters; the channel's name is made and quoted by the server.
    db.exec("DO $$ BEGIN EXECUTE format('LISTEN %I', 'pontavo_' || md5(current_user)); END $$");
}

PgConnection& PgLink::connection() {
    m_fresh = false;
    if (m_db && !m_db->isOpen()) m_db.reset();
    if (!m_db) {
        m_db = PgSchema::connect(m_address);
        m_fresh = true;
    }
    return *m_db;
}

void PgLink::commit(PgConnection& db) {
    try {
        db.exec("COMMIT");
    } catch (const CloudError& e) {
        if (!isConnectionLoss(e)) throw;
        throw CloudError(CloudErrorCode::ServerResponseLost,
                         QStringLiteral("Server nicht erreichbar: die Antwort von %1 ging verloren, die Änderung ist "
                                        "vielleicht gespeichert.")
                             .arg(db.server()),
                         e.debugDescription());
    }
}

void PgLink::rollback(PgConnection& db) {
    if (!db.isOpen() || !db.inTransaction()) return;
    try {
        db.exec("ROLLBACK");
    } catch (const CloudError&) {
        drop();
    }
}

} // namespace pontavo::clouddb
