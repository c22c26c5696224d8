// What the phone's commands cost on the host: a browse of a large folder, a huge text file
// and a huge image, git with megabytes of output, and the housekeeping passes over a large
// zone. Peak memory is the growth of the resident set during one run of the work.
#include "SideBySide.h"
#include "cloud/CloudStore.h"
#include "cloud/ZRCommand.h"
#include "cloud/ZRMessage.h"
#include "cloud/ZRPrompt.h"
#include "platform/clouddb/LocalCloudDatabase.h"
#include "platform/async/Clock.h"
#include "remote/browse/ProjectFileReader.h"
#include "remote/git/GitRunner.h"
#include "remote/housekeeping/Housekeeping.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

using namespace pontavo;

namespace {

QTemporaryDir& scratch() {
    static QTemporaryDir dir;
    return dir;
}

QString makeFolder(const QString& name) {
    const QString path = scratch().path() + u'/' + name;
    QDir().mkpath(path);
    return path;
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) std::abort();
}

// The high-water mark of the resident set, started afresh.
void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}
// A figure of /proc/self/status in megabytes ("VmHWM:", "VmRSS:").
double statusMegabytes(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
    }
    return 0;
}

// Runs `work` once before the timed runs and reports how far it raised the resident set's peak
// above what was resident before.
template<typename F>
void reportPeak(benchmark::State& state, F&& work) {
    const double before = statusMegabytes("VmRSS:");
    resetPeak();
    work();
    state.counters["peak_growth_MB"] = statusMegabytes("VmHWM:") - before;
}

SharedProjects sharedOnly(const QString& root) {
    SharedProjects shared;
    shared.projects.insert(root);
    return shared;
}

void BM_BrowseFolderOf10000Entries(benchmark::State& state) {
    static const QString root = [] {
        const QString folder = makeFolder(QStringLiteral("browse"));
        for (int i = 0; i < 10000; ++i) {
            if (i % 100 == 0) {
                QDir().mkpath(folder + QStringLiteral("/Ordner %1").arg(i));
                for (int j = 0; j < 200; ++j) writeFile(folder + QStringLiteral("/Ordner %1/Datei %2.swift").arg(i).arg(j), "x");
            } else {
                writeFile(folder + QStringLiteral("/Datei %1.swift").arg(i), "let x = 1\n");
            }
        }
        return folder;
    }();
    const SharedProjects shared = sharedOnly(root);
    reportPeak(state, [&] { ProjectFileReader::read(root, root, shared); });
    for (auto _ : state) benchmark::DoNotOptimize(ProjectFileReader::read(root, root, shared).byteCount);
}
BENCHMARK(BM_BrowseFolderOf10000Entries)->Unit(benchmark::kMillisecond);

// Reading a 1 GB text file next to a 1 MB one: only what is sent is read, so the two take
// about the same time (ratio near 1).
void BM_ReadOneGigabyteTextFile(benchmark::State& state) {
    static const QString root = [] {
        const QString folder = makeFolder(QStringLiteral("text"));
        const QByteArray line = "Eine Zeile eines Protokolls, wie sie ein Werkzeug schreibt.\n";
        for (const auto& [name, size] : {std::pair{"gross.log", qint64(1) << 30}, std::pair{"klein.log", qint64(1) << 20}}) {
            QFile f(folder + u'/' + QString::fromLatin1(name));
            if (!f.open(QIODevice::WriteOnly)) std::abort();
            for (qint64 written = 0; written < size; written += line.size()) f.write(line);
        }
        return folder;
    }();
    const SharedProjects shared = sharedOnly(root);
    SideBySide timing;
    reportPeak(state, [&] { ProjectFileReader::read(root, root + QStringLiteral("/gross.log"), shared); });
    for (auto _ : state) {
        timing.time(true, [&] { ProjectFileReader::read(root, root + QStringLiteral("/klein.log"), shared); });
        timing.time(false, [&] { ProjectFileReader::read(root, root + QStringLiteral("/gross.log"), shared); });
    }
    state.counters["one_GB_over_one_MB"] = timing.ownOverAnchor();
}
BENCHMARK(BM_ReadOneGigabyteTextFile)->Unit(benchmark::kMillisecond);

void BM_BrowsePng8000x8000(benchmark::State& state) {
    static const QString root = [] {
        const QString folder = makeFolder(QStringLiteral("image"));
        QImage image(8000, 8000, QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y) {
            auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x) row[x] = qRgb(x % 256, y % 256, (x ^ y) % 256);
        }
        if (!image.save(folder + QStringLiteral("/Bild.png"), "PNG")) std::abort();
        return folder;
    }();
    const SharedProjects shared = sharedOnly(root);
    reportPeak(state, [&] { ProjectFileReader::read(root, root + QStringLiteral("/Bild.png"), shared); });
    for (auto _ : state) benchmark::DoNotOptimize(ProjectFileReader::read(root, root + QStringLiteral("/Bild.png"), shared).byteCount);
}
BENCHMARK(BM_BrowsePng8000x8000)->Unit(benchmark::kMillisecond)->Iterations(3);

// git printing about 10 MB: the host keeps only what the cut needs.
void BM_GitWithTenMegabytesOfOutput(benchmark::State& state) {
    static const QString repo = [] {
        const QString folder = makeFolder(QStringLiteral("repo"));
        QByteArray big;
        while (big.size() < 10 * 1024 * 1024) big += "Eine lange Zeile in einer sehr großen Datei, die git ausgibt.\n";
        writeFile(folder + QStringLiteral("/gross.txt"), big);
        for (const QStringList& args : {QStringList{"init", "-q"}, QStringList{"add", "-A"},
                                        QStringList{"-c", "user.name=B", "-c", "user.email=b@example.invalid", "commit", "-q", "-m", "eins"}}) {
            if (QProcess::execute(QStringLiteral("git"), QStringList{"-C", folder} + args) != 0) std::abort();
        }
        return folder;
    }();
    const QStringList show{QStringLiteral("show"), QStringLiteral("HEAD:gross.txt")};
    reportPeak(state, [&] { GitRunner::run(show, repo); });
    for (auto _ : state) benchmark::DoNotOptimize(GitRunner::run(show, repo).size());
}
BENCHMARK(BM_GitWithTenMegabytesOfOutput)->Unit(benchmark::kMillisecond);

template<typename T>
void runToEnd(Task<T> task) {
    bool done = false;
    auto wrapper = [&]() -> Task<void> {
        co_await std::move(task);
        done = true;
    };
    Task<void> running = wrapper();
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
}

// A zone of 100,000 records of which nothing is old enough, so every pass reads the whole zone
// and deletes nothing, the same in every iteration.
CloudStore& largeZone() {
    static CloudStore store = [] {
        auto db = std::shared_ptr<clouddb::LocalCloudDatabase>(
            clouddb::LocalCloudDatabase::openFile(scratch().path() + QStringLiteral("/zone.sqlite")));
        CloudStore s(db);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        std::vector<clouddb::Record> records;
        for (int i = 0; i < 100000; ++i) {
            if (i % 3 == 0) {
                records.push_back(ZRCommand{.id = QStringLiteral("c%1").arg(i), .sessionID = "s", .kind = ZRCommand::Kind::Send,
                                            .text = QStringLiteral("Bitte baue das Projekt."), .createdAt = now,
                                            .status = ZRCommand::Status::Done}
                                      .toRecord());
            } else if (i % 3 == 1) {
                records.push_back(ZRPrompt{.id = QStringLiteral("p%1").arg(i), .sessionID = "s", .kind = ZRPrompt::Kind::Permission,
                                           .summary = "Bash ls", .payload = "{\"command\":\"ls -la\"}", .createdAt = now,
                                           .status = ZRPrompt::Status::Answered, .hostID = "anderer-mac"}
                                      .toRecord());
            } else {
                records.push_back(ZRMessage{.sessionID = "s", .position = i, .role = ZRMessage::Role::Assistant,
                                            .text = QStringLiteral("Die Änderung ist gebaut. ").repeated(6), .date = now}
                                      .toRecord());
            }
        }
        runToEnd(s.save(std::move(records), clouddb::SavePolicy::AllKeys));
        return s;
    }();
    return store;
}

void BM_DailyCleanupOver100000Records(benchmark::State& state) {
    CloudStore& store = largeZone();
    reportPeak(state, [&] { runToEnd(Housekeeping::purgeOldRecords(store, Clock::system())); });
    for (auto _ : state) runToEnd(Housekeeping::purgeOldRecords(store, Clock::system()));
}
BENCHMARK(BM_DailyCleanupOver100000Records)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StalePromptRemovalOver100000Records(benchmark::State& state) {
    CloudStore& store = largeZone();
    const QDateTime launch = QDateTime::currentDateTimeUtc().addDays(-1);
    reportPeak(state, [&] { runToEnd(Housekeeping::removeStalePrompts(store, launch)); });
    for (auto _ : state) runToEnd(Housekeeping::removeStalePrompts(store, launch));
}
BENCHMARK(BM_StalePromptRemovalOver100000Records)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
