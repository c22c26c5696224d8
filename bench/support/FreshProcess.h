#pragma once

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <benchmark/benchmark.h>

#include <string>

// Memory figures of one benchmark taken in a process that ran nothing before it: a peak read
// after other benchmarks counts their memory, and a pass that reuses what the allocator kept
// from them seems to need none. The program runs itself again with only that benchmark
// selected and takes over the child's counters named in `counters`; `fresh_process` is 1 when
// that worked. In the child itself this does nothing, and the benchmark measures as usual.
inline void takeMemoryFromFreshProcess(benchmark::State& state, const std::string& benchmark,
                                       std::initializer_list<const char*> counters) {
    if (qEnvironmentVariableIsSet("PONTAVO_BENCH_FRESH_CHILD")) return;
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PONTAVO_BENCH_FRESH_CHILD"), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--benchmark_filter=^%1(/|$)").arg(QString::fromStdString(benchmark)),
                 QStringLiteral("--benchmark_format=json")});
    const bool finished = child.waitForFinished(-1) && child.exitCode() == 0;
    const QJsonArray runs = QJsonDocument::fromJson(child.readAllStandardOutput()).object().value(QStringLiteral("benchmarks")).toArray();
    const QJsonObject run = runs.isEmpty() ? QJsonObject() : runs.first().toObject();
    bool taken = finished && !run.isEmpty();
    for (const char* name : counters) {
        const QJsonValue value = run.value(QString::fromLatin1(name));
        taken = taken && value.isDouble();
        if (value.isDouble()) state.counters[name] = value.toDouble();
    }
    state.counters["fresh_process"] = taken ? 1 : 0;
}
