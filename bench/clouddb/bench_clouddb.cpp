// The publisher saves its records in slices of 300, and the command poll asks for the
// changes since its last token every few seconds. The poll's cost must follow the number of
// changes, not the size of the zone: compare /1000 with /100000.
#include "SideBySide.h"
#include "platform/clouddb/FieldCodec.h"
#include "platform/clouddb/LocalCloudDatabase.h"

#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <cstdlib>

using namespace pontavo::clouddb;

namespace {

const ZoneID kZone{QStringLiteral("Velmora")};

// About the size of a message record of the publisher.
Record message(qint64 n, qint64 revision) {
    Record r(QStringLiteral("ZRMessage"), RecordID{QStringLiteral("msg-session-%1").arg(n), kZone});
    r.set(QStringLiteral("sessionID"), QStringLiteral("session"));
    r.set(QStringLiteral("position"), n);
    r.set(QStringLiteral("role"), QStringLiteral("assistant"));
    r.set(QStringLiteral("text"), QStringLiteral("Die Änderung ist gebaut und getestet. ").repeated(8) + QString::number(revision));
    r.set(QStringLiteral("date"), QDateTime::fromMSecsSinceEpoch(1'700'000'000'000 + n, Qt::UTC));
    r.set(QStringLiteral("linesAdded"), qint64(12));
    r.set(QStringLiteral("linesRemoved"), qint64(3));
    return r;
}

std::unique_ptr<LocalCloudDatabase> freshDatabase(const QString& path) {
    auto db = LocalCloudDatabase::openFile(path);
    db->saveZone(kZone);
    return db;
}

// The anchor of a save: the statements a save of new records needs at least, in a bare loop over
// a file of the same schema and durability (write-ahead log, synchronous FULL), with names and
// fields encoded beforehand.
class BareLoop {
public:
    explicit BareLoop(const QString& path) {
        freshDatabase(path); // the schema, made by the database itself
        if (sqlite3_open(QFile::encodeName(path).constData(), &m_db) != SQLITE_OK) std::abort();
        exec("PRAGMA journal_mode = WAL");
        exec("PRAGMA synchronous = FULL");
        m_upsert = prepare("INSERT INTO records(zone, name, type, tag, created, modified, seq, deleted, fields) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8) ON CONFLICT(zone, name) DO UPDATE SET "
                           "type = excluded.type, tag = excluded.tag, created = excluded.created, "
                           "modified = excluded.modified, seq = excluded.seq, deleted = 0, fields = excluded.fields");
        m_counter = prepare("UPDATE meta SET value = ?1 WHERE key = 'seq'");
        m_log = prepare("INSERT INTO change_log(seq, origin, first, mark) VALUES (?1, 1, ?2, ?3)");
        m_trim = prepare("DELETE FROM change_log WHERE seq < (SELECT seq FROM change_log ORDER BY seq DESC LIMIT 1 OFFSET 999)");
        sqlite3_stmt* zone = prepare("SELECT id FROM zones WHERE name = 'Velmora'");
        if (sqlite3_step(zone) != SQLITE_ROW) std::abort();
        m_zone = sqlite3_column_int64(zone, 0);
        sqlite3_finalize(zone);
    }
    ~BareLoop() {
        for (sqlite3_stmt* st : {m_upsert, m_counter, m_log, m_trim}) sqlite3_finalize(st);
        sqlite3_close(m_db);
    }

    struct Row {
        QByteArray name;
        QByteArray fields;
    };
    static Row encode(const Record& r) { return {r.recordID().recordName.toUtf8(), encodeFields(r.fields())}; }

    void save(const std::vector<Row>& rows) {
        exec("BEGIN IMMEDIATE");
        const qint64 first = m_seq + 1;
        for (const Row& row : rows) {
            ++m_seq;
            const std::string tag = std::to_string(m_seq);
            sqlite3_bind_int64(m_upsert, 1, m_zone);
            sqlite3_bind_text(m_upsert, 2, row.name.constData(), int(row.name.size()), SQLITE_STATIC);
            sqlite3_bind_text(m_upsert, 3, "ZRMessage", -1, SQLITE_STATIC);
            sqlite3_bind_text(m_upsert, 4, tag.data(), int(tag.size()), SQLITE_STATIC);
            sqlite3_bind_int64(m_upsert, 5, 1'700'000'000'000);
            sqlite3_bind_int64(m_upsert, 6, 1'700'000'000'000);
            sqlite3_bind_int64(m_upsert, 7, m_seq);
            sqlite3_bind_blob(m_upsert, 8, row.fields.constData(), int(row.fields.size()), SQLITE_STATIC);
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

// Each slice is also saved by the bare loop into a file of its own, timed beside it.
void BM_SaveSlices(benchmark::State& state) {
    QTemporaryDir dir;
    auto db = freshDatabase(dir.path() + QStringLiteral("/bench.sqlite"));
    BareLoop bare(dir.path() + QStringLiteral("/bare.sqlite"));
    SideBySide timing;
    qint64 next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Record> slice;
        std::vector<BareLoop::Row> rows;
        for (int i = 0; i < 300; ++i) {
            slice.push_back(message(next++, 0));
            rows.push_back(BareLoop::encode(slice.back()));
        }
        timing.time(true, [&] { bare.save(rows); });
        state.ResumeTiming();
        timing.time(false, [&] { benchmark::DoNotOptimize(db->modifyRecords(slice, {}, SavePolicy::AllKeys, true)); });
    }
    state.SetItemsProcessed(state.iterations() * 300);
    // The save's speed as a fraction of the bare loop's; the same in CPU time, apart from the
    // waits for the disk.
    state.counters["ofBareLoop"] = timing.anchorOverOwn();
    state.counters["ofBareLoopCpu"] = timing.anchorOverOwnCpu();
}
BENCHMARK(BM_SaveSlices)->Unit(benchmark::kMillisecond);

void BM_ChangesSinceRecentToken(benchmark::State& state) {
    const qint64 zoneSize = state.range(0);
    QTemporaryDir dir;
    auto db = freshDatabase(dir.path() + QStringLiteral("/bench.sqlite"));
    for (qint64 start = 0; start < zoneSize; start += LocalCloudDatabase::kMaxItemsPerRequest) {
        std::vector<Record> slice;
        for (qint64 n = start; n < std::min(zoneSize, start + LocalCloudDatabase::kMaxItemsPerRequest); ++n)
            slice.push_back(message(n, 0));
        db->modifyRecords(slice, {}, SavePolicy::AllKeys, true);
    }
    std::optional<ChangeToken> token;
    ZoneChangesPage page;
    do {
        page = db->fetchZoneChanges(kZone, token, QStringList{}, std::nullopt);
        token = page.token;
    } while (page.moreComing);

    qint64 revision = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++revision;
        for (int i = 0; i < 10; ++i) {
            db->modifyRecords({message((revision * 7919 + i * 104729) % zoneSize, revision)}, {}, SavePolicy::AllKeys, true);
        }
        state.ResumeTiming();
        page = db->fetchZoneChanges(kZone, token, std::nullopt, std::nullopt);
        benchmark::DoNotOptimize(page);
        if (page.changed.size() != 10 || page.moreComing) {
            state.SkipWithError("unexpected number of changes");
            break;
        }
        token = page.token;
    }
    state.SetItemsProcessed(state.iterations() * 10);
    state.counters["zoneRecords"] = double(zoneSize);
}
// The untimed ten saves per iteration cost far more than the fetch; a fixed count keeps a run short.
BENCHMARK(BM_ChangesSinceRecentToken)->Arg(1000)->Arg(100000)->Iterations(300)->Unit(benchmark::kMicrosecond);

} // namespace
