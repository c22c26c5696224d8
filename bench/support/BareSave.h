/*
 * Times the least SQLite work that storing a batch of records takes, as a baseline to hold a full
 * save against. Records are first turned into byte rows, so that encoding stays out of the save
 * itself. The constructor lets the database class create the schema, then opens its own connection
 * and prepares the statements that every later save reuses. Each save is one transaction that
 * draws its sequence numbers from a counter kept in the object. Any SQLite error that is checked
 * ends the process.
 */
#pragma once

#include "platform/clouddb/FieldCodec.h"
#include "platform/clouddb/LocalCloudDatabase.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

// The anchor of a save: the statements a save of new records needs at least, in a bare loop over
// a file of the same schema and durability (write-ahead log, synchronous FULL), with names and
// fields encoded beforehand.
class BareSave {
public:
    struct Row {
        QByteArray name;
        QByteArray type;
        QByteArray fields; // encoded
    };
    static Row encode(const pontavo::clouddb::Record& r) {
        return {r.recordID().recordName.toUtf8(), r.recordType().toUtf8(), pontavo::clouddb::encodeFields(r.fields())};
    }

    // A new file at `path` with the schema, made by the database itself, and the zone "Velmora".
    explicit BareSave(const QString& path) {
        // This must come first: the statements below can only be prepared once their tables exist,
        // and the zone lookup needs its row.
        pontavo::clouddb::LocalCloudDatabase::openFile(path)->saveZone(pontavo::clouddb::ZoneID{QStringLiteral("Velmora")});
        if (sqlite3_open(QFile::encodeName(path).constData(), &m_db) != SQLITE_OK) std::abort();
        exec("PRAGMA journal_mode = WAL");
        // The synchronous setting belongs to a connection, not to the file, so it has to be set on
        // this one.
        exec("PRAGMA synchronous = FULL");
        m_upsert = prepare("INSERT INTO records(zone, name, type, tag, created, modified, seq, deleted, fields) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8) ON CONFLICT(zone, name) DO UPDATE SET "
                           "type = excluded.type, tag = excluded.tag, created = excluded.created, "
                           "modified = excluded.modified, seq = excluded.seq, deleted = 0, fields = excluded.fields");
        m_counter = prepare("UPDATE meta SET value = ?1 WHERE key = 'seq'");
        m_log = prepare("INSERT INTO change_log(seq, origin, first, mark) VALUES (?1, 1, ?2, ?3)");
        // Keeps the newest 1,000 log rows: OFFSET 999 picks the 1,000th newest seq and everything
        // below it goes. With fewer rows the subquery is NULL, so nothing is deleted.
        m_trim = prepare("DELETE FROM change_log WHERE seq < (SELECT seq FROM change_log ORDER BY seq DESC LIMIT 1 OFFSET 999)");
        sqlite3_stmt* zone = prepare("SELECT id FROM zones WHERE name = 'Velmora'");
        if (sqlite3_step(zone) != SQLITE_ROW) std::abort();
        m_zone = sqlite3_column_int64(zone, 0);
        sqlite3_finalize(zone);
    }
    ~BareSave() {
        // Statements go before the connection, since sqlite3_close refuses to close while any are
        // left.
        for (sqlite3_stmt* st : {m_upsert, m_counter, m_log, m_trim}) sqlite3_finalize(st);
        sqlite3_close(m_db);
    }
    BareSave(const BareSave&) = delete;
    BareSave& operator=(const BareSave&) = delete;

    // One transaction, as one save request of the database.
    void save(const Row* rows, size_t count) {
        exec("BEGIN IMMEDIATE");
        // The log gets one row per batch, not per record: three rows saved at m_seq 0 take 1, 2
        // and 3, and the log row holds seq 3 and first 1.
        const qint64 first = m_seq + 1;
        for (const Row* row = rows; row != rows + count; ++row) {
            ++m_seq;
            const std::string tag = std::to_string(m_seq);
            sqlite3_bind_int64(m_upsert, 1, m_zone);
            // SQLITE_STATIC makes no copy, so the row's bytes and the tag must live until the step
            // below has run.
            sqlite3_bind_text(m_upsert, 2, row->name.constData(), int(row->name.size()), SQLITE_STATIC);
            sqlite3_bind_text(m_upsert, 3, row->type.constData(), int(row->type.size()), SQLITE_STATIC);
            sqlite3_bind_text(m_upsert, 4, tag.data(), int(tag.size()), SQLITE_STATIC);
            sqlite3_bind_int64(m_upsert, 5, 1'700'000'000'000);
            sqlite3_bind_int64(m_upsert, 6, 1'700'000'000'000);
            sqlite3_bind_int64(m_upsert, 7, m_seq);
            sqlite3_bind_blob(m_upsert, 8, row->fields.constData(), int(row->fields.size()), SQLITE_STATIC);
            step(m_upsert);
        }
        sqlite3_bind_int64(m_counter, 1, m_seq);
        step(m_counter);
        sqlite3_bind_int64(m_log, 1, m_seq);
        sqlite3_bind_int64(m_log, 2, first);
        sqlite3_bind_blob(m_log, 3, "mark1234", 8, SQLITE_STATIC);
        step(m_log);
        step(m_trim);
        exec("COMMIT");
    }
    void save(const std::vector<Row>& rows) { save(rows.data(), rows.size()); }

private:
    void exec(const char* sql) {
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    }
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(m_db, sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
        return st;
    }
    static void step(sqlite3_stmt* st) {
        if (sqlite3_step(st) != SQLITE_DONE) std::abort();
        // A statement must be reset before it can be bound again for the next row.
        sqlite3_reset(st);
    }

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_upsert = nullptr;
    sqlite3_stmt* m_counter = nullptr;
    sqlite3_stmt* m_log = nullptr;
    sqlite3_stmt* m_trim = nullptr;
    qint64 m_zone = 0;
    qint64 m_seq = 0;
};
