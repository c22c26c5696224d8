// The publisher saves its records in slices of 300, and the command poll asks for the
// changes since its last token every few seconds. The poll's cost must follow the number of
// changes, not the size of the zone: compare /1000 with /100000.
#include "BareSave.h"
#include "SideBySide.h"
#include "platform/clouddb/FieldCodec.h"
#include "platform/clouddb/LocalCloudDatabase.h"

#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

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

// Each slice is also saved by the bare loop into a file of its own, timed beside it.
void BM_SaveSlices(benchmark::State& state) {
    QTemporaryDir dir;
    auto db = freshDatabase(dir.path() + QStringLiteral("/bench.sqlite"));
    BareSave bare(dir.path() + QStringLiteral("/bare.sqlite"));
    SideBySide timing;
    qint64 next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Record> slice;
        std::vector<BareSave::Row> rows;
        for (int i = 0; i < 300; ++i) {
            slice.push_back(message(next++, 0));
            rows.push_back(BareSave::encode(slice.back()));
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
