// The publisher saves its records in slices of 300, and the command poll asks for the
// changes since its last token every few seconds. The poll's cost must follow the number of
// changes, not the size of the zone: compare /1000 with /100000. The same on a PostgreSQL
// server, and there the time a push takes from a save of one client to another's listener.
#include "BareSave.h"
#include "SideBySide.h"
#include "platform/clouddb/FieldCodec.h"
#include "platform/clouddb/LocalCloudDatabase.h"
#include "platform/clouddb/PostgresCloudDatabase.h"
#include "platform/clouddb/RequestRules.h"
#include "support/PostgresCluster.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

using namespace pontavo::clouddb;
using pontavo::test::PostgresCluster;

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

// Each slice is also saved by the anchor's bare loop, timed beside it.
template <class Anchor>
void saveSlices(benchmark::State& state, CloudDatabase& db, Anchor& bare) {
    SideBySide timing;
    qint64 next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Record> slice;
        std::vector<BareSave::Row> rows;
        for (int i = 0; i < 300; ++i) {
            slice.push_back(message(next++, 0));
            // As the publisher's reading threads do.
            slice.back().encodeFieldsAhead();
            rows.push_back(BareSave::encode(slice.back()));
        }
        timing.time(true, [&] { bare.save(rows); });
        state.ResumeTiming();
        timing.time(false, [&] { benchmark::DoNotOptimize(db.saveRecords(slice, SavePolicy::AllKeys, true)); });
    }
    state.SetItemsProcessed(state.iterations() * 300);
    // The save's speed as a fraction of the bare loop's; the same in CPU time, apart from the
    // waits for the disk.
    state.counters["ofBareLoop"] = timing.anchorOverOwn();
    state.counters["ofBareLoopCpu"] = timing.anchorOverOwnCpu();
}

// The bare loop into a file of its own.
void BM_SaveSlices(benchmark::State& state) {
    QTemporaryDir dir;
    auto db = freshDatabase(dir.path() + QStringLiteral("/bench.sqlite"));
    BareSave bare(dir.path() + QStringLiteral("/bare.sqlite"));
    saveSlices(state, *db, bare);
}
BENCHMARK(BM_SaveSlices)->Unit(benchmark::kMillisecond);

// Ten single saves, then the changes since the token from before them.
void changesSinceRecentToken(benchmark::State& state, CloudDatabase& db) {
    const qint64 zoneSize = state.range(0);
    for (qint64 start = 0; start < zoneSize; start += kMaxItemsPerRequest) {
        std::vector<Record> slice;
        for (qint64 n = start; n < std::min(zoneSize, start + kMaxItemsPerRequest); ++n) slice.push_back(message(n, 0));
        db.modifyRecords(slice, {}, SavePolicy::AllKeys, true);
    }
    std::optional<ChangeToken> token;
    ZoneChangesPage page;
    do {
        page = db.fetchZoneChanges(kZone, token, QStringList{}, std::nullopt);
        token = page.token;
    } while (page.moreComing);

    qint64 revision = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++revision;
        for (int i = 0; i < 10; ++i) {
            db.modifyRecords({message((revision * 7919 + i * 104729) % zoneSize, revision)}, {}, SavePolicy::AllKeys, true);
        }
        state.ResumeTiming();
        page = db.fetchZoneChanges(kZone, token, std::nullopt, std::nullopt);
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

void BM_ChangesSinceRecentToken(benchmark::State& state) {
    QTemporaryDir dir;
    auto db = freshDatabase(dir.path() + QStringLiteral("/bench.sqlite"));
    changesSinceRecentToken(state, *db);
}
// The untimed ten saves per iteration cost far more than the fetch; a fixed count keeps a run short.
BENCHMARK(BM_ChangesSinceRecentToken)->Arg(1000)->Arg(100000)->Iterations(300)->Unit(benchmark::kMicrosecond);

// On a PostgreSQL server: a cluster of the run, durable (fsync and synchronous_commit on).

PostgresCluster& cluster() {
    try {
        return PostgresCluster::shared(PostgresCluster::Options{.durable = true});
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        std::abort();
    }
}

std::unique_ptr<PostgresCloudDatabase> freshServerDatabase(PostgresCluster::User& user) {
    user = cluster().createUser();
    auto db = PostgresCloudDatabase::open(user.socketUri);
    db->saveZone(kZone);
    return db;
}

QByteArray be64(qint64 v) {
    QByteArray out(8, Qt::Uninitialized);
    qToBigEndian(v, out.data());
    return out;
}

// The anchor of a save: the statements a save of new records needs at least, one upsert per
// record, the counter, the change log and the notification, in one transaction on a connection
// over the same socket to a schema made by the database itself, fields encoded beforehand.
class BareLibpqSave {
public:
    BareLibpqSave() {
        PostgresCluster::User user;
        freshServerDatabase(user); // the schema and the zone
        m_conn = PQconnectdb(user.socketUri.toUtf8().constData());
        if (PQstatus(m_conn) != CONNECTION_OK) std::abort();
        exec("SELECT set_config('search_path', quote_ident(current_user), false)");
        PGresult* zone = PQexec(m_conn, "SELECT id FROM zones WHERE name = 'Velmora'");
        if (PQntuples(zone) != 1) std::abort();
        m_zone = std::atoll(PQgetvalue(zone, 0, 0));
        PQclear(zone);
    }
    ~BareLibpqSave() { PQfinish(m_conn); }

    void save(const std::vector<BareSave::Row>& rows) {
        exec("BEGIN");
        exec("SELECT seq FROM mark FOR UPDATE");
        const qint64 first = m_seq + 1;
        const QByteArray zone = be64(m_zone);
        const QByteArray now = be64(1'700'000'000'000);
        for (const BareSave::Row& row : rows) {
            ++m_seq;
            const QByteArray tag = QByteArray::number(m_seq, 36);
            const QByteArray seq = be64(m_seq);
            const char* values[] = {zone.constData(), row.name.constData(), row.type.constData(), tag.constData(),
                                    now.constData(),  now.constData(),      seq.constData(),      row.fields.constData()};
            const int lengths[] = {8, int(row.name.size()), int(row.type.size()), int(tag.size()), 8, 8, 8,
                                   int(row.fields.size())};
            const int formats[] = {1, 1, 1, 1, 1, 1, 1, 1};
            check(PQexecParams(m_conn,
                               "INSERT INTO records(zone, name, type, tag, created, modified, seq, deleted, fields) "
                               "VALUES ($1::bigint, $2::text, $3::text, $4::text, $5::bigint, $6::bigint, $7::bigint, false, $8::bytea) "
                               "ON CONFLICT (zone, name) DO UPDATE SET type = excluded.type, tag = excluded.tag, "
                               "created = excluded.created, modified = excluded.modified, seq = excluded.seq, "
                               "deleted = false, fields = excluded.fields",
                               8, nullptr, values, lengths, formats, 1));
        }
        const QByteArray last = be64(m_seq);
        const QByteArray firstSeq = be64(first);
        const char* counter[] = {last.constData()};
        const int eight[] = {8, 8, 8};
        const int binary[] = {1, 1, 1};
        check(PQexecParams(m_conn, "UPDATE mark SET seq = $1::bigint", 1, nullptr, counter, eight, binary, 1));
        const char* log[] = {last.constData(), firstSeq.constData(), "mark1234"};
        check(PQexecParams(m_conn, "INSERT INTO change_log(seq, first, mark) VALUES ($1::bigint, $2::bigint, $3::bytea)", 3,
                           nullptr, log, eight, binary, 1));
        const char* notify[] = {"pontavo_bench", "1"};
        check(PQexecParams(m_conn, "SELECT pg_notify($1, $2)", 2, nullptr, notify, nullptr, nullptr, 1));
        exec("COMMIT");
    }

private:
    void exec(const char* sql) { check(PQexec(m_conn, sql)); }
    static void check(PGresult* r) {
        const auto status = PQresultStatus(r);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            fprintf(stderr, "%s\n", PQresultErrorMessage(r));
            std::abort();
        }
        PQclear(r);
    }
    PGconn* m_conn = nullptr;
    qint64 m_zone = 0;
    qint64 m_seq = 0;
};

void BM_ServerSaveSlices(benchmark::State& state) {
    PostgresCluster::User user;
    auto db = freshServerDatabase(user);
    BareLibpqSave bare;
    saveSlices(state, *db, bare);
}
BENCHMARK(BM_ServerSaveSlices)->Unit(benchmark::kMillisecond);

void BM_ServerChangesSinceRecentToken(benchmark::State& state) {
    PostgresCluster::User user;
    auto db = freshServerDatabase(user);
    changesSinceRecentToken(state, *db);
}
BENCHMARK(BM_ServerChangesSinceRecentToken)->Arg(1000)->Arg(100000)->Iterations(300)->Unit(benchmark::kMicrosecond);

// From the start of a save by one client to the other client's listener hearing it.
void BM_ServerPush(benchmark::State& state) {
    PostgresCluster::User user;
    auto writer = freshServerDatabase(user);
    auto reader = PostgresCloudDatabase::open(user.socketUri);
    std::mutex mutex;
    std::condition_variable heard;
    int pushes = 0;
    auto listener = reader->listenForPushes([&] {
        std::lock_guard lock(mutex);
        ++pushes;
        heard.notify_all();
    });
    std::vector<double> times;
    qint64 n = 0;
    for (auto _ : state) {
        std::unique_lock lock(mutex);
        const int before = pushes;
        lock.unlock();
        const auto start = std::chrono::steady_clock::now();
        writer->modifyRecords({message(n++, 0)}, {}, SavePolicy::AllKeys, true);
        lock.lock();
        if (!heard.wait_for(lock, std::chrono::seconds(5), [&] { return pushes > before; })) {
            state.SkipWithError("no push within 5 s");
            break;
        }
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    state.counters["pushMedianMs"] = times.empty() ? 0 : times[times.size() / 2];
}
BENCHMARK(BM_ServerPush)->Iterations(200)->Unit(benchmark::kMillisecond);


} // namespace
