// The host log is called on hot paths (every agent line); while it is off a call must cost
// one lock and nothing else, and while it is on one formatted line and one append.
#include "platform/DebugLog.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace pontavo;

static void BM_LogWhileOff(benchmark::State& state) {
    DebugLog::shared().resetForTesting();
    for (auto _ : state) {
        DebugLog::shared().log(QStringLiteral("agent"), [] { return QStringLiteral("never built %1").arg(42); });
    }
}
BENCHMARK(BM_LogWhileOff);

static void BM_LogWhileOn(benchmark::State& state) {
    QTemporaryDir dir;
    DebugLog::shared().enable(dir.path() + QStringLiteral("/host.log"));
    for (auto _ : state) {
        DebugLog::shared().log(QStringLiteral("agent"), [] { return QStringLiteral("← assistant, 512 Bytes"); });
    }
    DebugLog::shared().resetForTesting();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogWhileOn);
