// The host log is called on hot paths (every agent line); while it is off a call must cost
// one lock and nothing else, and while it is on one formatted line and one append: beside an
// anchor that does per line what an append to a file that may have been moved needs at least
// (stat, open with O_APPEND, write, close).
#include "SideBySide.h"
#include "platform/DebugLog.h"

#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    const QByteArray anchorFile = QFile::encodeName(dir.path() + QStringLiteral("/anchor.log"));
    const char line[] = "2026-12-19T13:00:00.000Z [agent] \xe2\x86\x90 assistant, 512 Bytes\n";
    SideBySide timing;
    for (auto _ : state) {
        state.PauseTiming();
        timing.time(true, [&] {
            struct stat st {};
            ::stat(anchorFile.constData(), &st);
            const int fd = ::open(anchorFile.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::write(fd, line, std::strlen(line)) < 0) std::abort();
            ::close(fd);
        });
        state.ResumeTiming();
        timing.time(false, [] {
            DebugLog::shared().log(QStringLiteral("agent"), [] { return QStringLiteral("← assistant, 512 Bytes"); });
        });
    }
    DebugLog::shared().resetForTesting();
    state.SetItemsProcessed(state.iterations());
    // Above 1 a line costs less than the bare append.
    state.counters["anchor_over_own"] = timing.anchorOverOwn();
}
BENCHMARK(BM_LogWhileOn);
