// What the phone's commands cost on the host: a browse of a large folder, a huge text file
// and a huge image, git with megabytes of output, and the housekeeping passes over a large
// zone; the latency of a command from another client's write, through the push, to its saved
// outcome, each sent at a random phase, with the host's own part (from its hearing the push to
// the outcome) beside it; and the poll right after the host saved 3,000 message records, and
// 185,000 with the settings of 5,000 sessions, in CPU seconds of every thread. Peak memory is
// the growth of the resident set during one run of the work. The whole program runs in a home
// and data folders of its own.
#include "SideBySide.h"
#include "cloud/store/CloudStore.h"
#include "cloud/records/ZRCommand.h"
#include "cloud/records/ZRMessage.h"
#include "cloud/records/ZRPrompt.h"
#include "platform/clouddb/LocalCloudDatabase.h"
#include "agent/launch/AgentLauncher.h"
#include "agent/allow/AlwaysAllowStore.h"
#include "cloud/settings/HostIdentity.h"
#include "cloud/records/RecordZone.h"
#include "platform/Bus.h"
#include "platform/Defaults.h"
#include "platform/async/Clock.h"
#include "platform/async/Spawn.h"
#include "publisher/CloudPublisher.h"
#include "remote/attachments/AttachmentStore.h"
#include "remote/executor/CloudZoneChanged.h"
#include "remote/executor/RemoteCommandExecutor.h"
#include "workspace/discovery/ProjectDiscovery.h"
#include "remote/browse/ProjectFileReader.h"
#include "remote/git/GitRunner.h"
#include "remote/housekeeping/Housekeeping.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <time.h>

using namespace pontavo;

namespace {

QTemporaryDir& scratch() {
    static QTemporaryDir dir;
    return dir;
}

// Before anything reads the environment: the settings, the database and the agent's folders
// of this program live in its scratch folder, never in the user's home.
const bool g_isolated = [] {
    for (const auto& [name, sub] : {std::pair{"HOME", "home"}, std::pair{"XDG_CONFIG_HOME", "config"},
                                    std::pair{"XDG_DATA_HOME", "data"}, std::pair{"TMPDIR", "tmp"}}) {
        const QString dir = scratch().path() + u'/' + QLatin1String(sub);
        QDir().mkpath(dir);
        qputenv(name, QFile::encodeName(dir));
    }
    return true;
}();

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
    // Waiting, not spinning: the CPU figures count this thread too.
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// A zone of 100,000 records of which nothing is old enough, so every pass reads the whole zone
// and deletes nothing, the same in every iteration.
CloudStore& largeZone() {
    static CloudStore& store = *[] {
        auto db = std::shared_ptr<clouddb::LocalCloudDatabase>(
            clouddb::LocalCloudDatabase::openFile(scratch().path() + QStringLiteral("/zone.sqlite")));
        auto* s = new CloudStore(db); // the process's, like the host's own store
        const QDateTime now = QDateTime::currentDateTimeUtc();
        std::vector<clouddb::Record> records;
        for (int i = 0; i < 100000; ++i) {
            if (i % 3 == 0) {
                records.push_back(ZRCommand{.id = QStringLiteral("c%1").arg(i), .sessionID = "s", .kind = ZRCommand::Kind::send,
                                            .text = QStringLiteral("Bitte baue das Projekt."), .createdAt = now,
                                            .status = ZRCommand::Status::done}
                                      .toRecord());
            } else if (i % 3 == 1) {
                records.push_back(ZRPrompt{.id = QStringLiteral("p%1").arg(i), .sessionID = "s", .kind = ZRPrompt::Kind::permission,
                                           .summary = "Bash ls", .payload = "{\"command\":\"ls -la\"}", .createdAt = now,
                                           .status = ZRPrompt::Status::answered, .hostID = "anderer-mac"}
                                      .toRecord());
            } else {
                records.push_back(ZRMessage{.sessionID = "s", .position = i, .role = ZRMessage::Role::assistant,
                                            .text = QStringLiteral("Die Änderung ist gebaut. ").repeated(6), .date = now}
                                      .toRecord());
            }
        }
        runToEnd(s->save(std::move(records), clouddb::SavePolicy::AllKeys));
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


// ---- Commands through the push ----

const QString kFakeAgent = QStringLiteral(PONTAVO_BINARY_DIR "/tests/fakes/agent/fake-agent");
const QString kStandInXcrun = QStringLiteral(PONTAVO_BINARY_DIR "/tools/xcrun/xcrun");

// The host's command side with its poll loop running on the real clock, a second client of the
// database standing in for the phone, and the fake agent found by the stand-in dry run.
struct Host {
    QString root = makeFolder(QStringLiteral("host-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    std::shared_ptr<clouddb::LocalCloudDatabase> database =
        clouddb::LocalCloudDatabase::openFile(root + QStringLiteral("/cloud.sqlite"));
    std::unique_ptr<clouddb::LocalCloudDatabase> phone = clouddb::LocalCloudDatabase::openFile(root + QStringLiteral("/cloud.sqlite"));
    CloudStore store{database};
    CloudPublisher publisher{store, Clock::system()};
    AttachmentStore attachments{Clock::system()};
    AlwaysAllowStore alwaysAllow;
    RemoteCommandExecutor executor{publisher, attachments, alwaysAllow, store, Clock::system()};
    // When the host last heard a push, in steady-clock nanoseconds.
    std::shared_ptr<std::atomic<qint64>> heardAt = std::make_shared<std::atomic<qint64>>(0);
    std::unique_ptr<clouddb::PushListener> pushes = database->listenForPushes([heard = heardAt] {
        *heard = std::chrono::steady_clock::now().time_since_epoch().count();
        Bus::shared().post(cloudZoneChanged);
    });
    std::shared_ptr<std::atomic<int>> phonePushes = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<clouddb::PushListener> phoneListener = phone->listenForPushes([n = phonePushes] { ++*n; });
    StopSource stop;
    QString project = root + QStringLiteral("/App");
    QString session = QUuid::createUuid().toString(QUuid::WithoutBraces);
    int count = 0;

    Host() {
        phone->saveZone(recordZoneID());
        const QString agents = root + QStringLiteral("/agents");
        QDir().mkpath(agents);
        QFile::link(kFakeAgent, agents + QStringLiteral("/claude"));
        qputenv("PATH", QFile::encodeName(agents) + ":/usr/bin:/bin");
        qputenv("SHELL", "/bin/true");
        qputenv("PONTAVO_XCRUN", QFile::encodeName(kStandInXcrun));
        AgentLauncher::LoginShellPath::resetForTesting();
        // One session of a shared project, as the host made it.
        const QString folder = ProjectSummary::projectsFolder() + QStringLiteral("/bench-") + session;
        QDir().mkpath(folder);
        QDir().mkpath(project);
        const QJsonObject line{{"type", "user"}, {"cwd", project}, {"uuid", "u1"},
                               {"timestamp", "2025-06-01T10:00:00.000Z"},
                               {"message", QJsonObject{{"role", "user"}, {"content", "Erste Frage"}}}};
        writeFile(folder + u'/' + session + QStringLiteral(".jsonl"), QJsonDocument(line).toJson(QJsonDocument::Compact) + "\n");
        SessionSummary::markHostCreated(session);
        publisher.setProjectShared(true, project);
        spawn(executor.start(stop.token()));
    }
    ~Host() {
        stop.requestStop();
        for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
    }

    struct Trip {
        double seconds = -1; // from the phone's save to its seeing the outcome; negative: none in 20 s
        double hostSeconds = 0; // from the host hearing the push to the phone seeing the outcome
    };

    // Writes a command from the phone, after a random wait of up to 250 ms (events running
    // meanwhile) so that no period of the host lines up with the saves.
    Trip roundTrip(ZRCommand::Kind kind, const QString& text) {
        QElapsedTimer phase;
        phase.start();
        const qint64 wait = QRandomGenerator::global()->bounded(251);
        while (phase.elapsed() < wait) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 1);

        const QString id = QStringLiteral("bench-%1").arg(++count);
        const ZRCommand command{.id = id, .sessionID = session, .kind = kind, .text = text,
                                .createdAt = QDateTime::currentDateTimeUtc(), .status = ZRCommand::Status::pending,
                                .hostID = hostIdentifier()};
        const qint64 start = std::chrono::steady_clock::now().time_since_epoch().count();
        phone->modifyRecords({command.toRecord()}, {}, clouddb::SavePolicy::AllKeys, true);
        int seen = *phonePushes;
        while (std::chrono::steady_clock::now().time_since_epoch().count() - start < qint64(20e9)) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 1);
            if (*phonePushes == seen) continue;
            seen = *phonePushes;
            const auto result = phone->fetchRecords({ZRCommand::recordID(id)}, std::nullopt);
            const auto* record = std::get_if<clouddb::Record>(&result.at(0).second);
            if (record && record->string(QStringLiteral("status")) != QStringLiteral("pending")) {
                const qint64 end = std::chrono::steady_clock::now().time_since_epoch().count();
                const qint64 heard = std::max(heardAt->load(), start);
                return Trip{double(end - start) / 1e9, double(end - heard) / 1e9};
            }
        }
        return Trip{};
    }
    void script(const QString& text) {
        const QString file = root + QStringLiteral("/script");
        writeFile(file, text.toUtf8());
        qputenv("FAKE_AGENT_SCRIPT", QFile::encodeName(file));
    }
    // Until the agent has gone, so the next send starts a new one.
    void waitForNoAgent() {
        QElapsedTimer timer;
        timer.start();
        while (publisher.hostAgentSessions().contains(session) && timer.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
};

double medianOf(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0 : samples[samples.size() / 2];
}

// Each iteration is one command's round trip; the medians of the whole trip and of the host's
// part are reported beside the mean.
void timeRoundTrips(benchmark::State& state, Host& host, ZRCommand::Kind kind, const std::function<void()>& before = {}) {
    std::vector<double> samples;
    std::vector<double> hostParts;
    for (auto _ : state) {
        if (before) before();
        const Host::Trip trip = host.roundTrip(kind, QStringLiteral("20"));
        if (trip.seconds < 0) {
            state.SkipWithError("no outcome within 20 seconds");
            return;
        }
        state.SetIterationTime(trip.seconds);
        samples.push_back(trip.seconds);
        hostParts.push_back(trip.hostSeconds);
    }
    state.counters["median_ms"] = medianOf(samples) * 1000;
    state.counters["host_part_median_ms"] = medianOf(hostParts) * 1000;
}

// A setting: nothing but the push, the poll and the acknowledgement.
void BM_SetApprovalHintThroughThePush(benchmark::State& state) {
    Host host;
    timeRoundTrips(state, host, ZRCommand::Kind::setApprovalHint);
}
BENCHMARK(BM_SetApprovalHintThroughThePush)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// A message to an agent that already runs: one more line on its input.
void BM_SendToARunningAgent(benchmark::State& state) {
    if (!QFile::exists(kFakeAgent)) return state.SkipWithError("the fake agent is not built");
    Host host;
    host.script(QStringLiteral("drain\n"));
    if (host.roundTrip(ZRCommand::Kind::send, QStringLiteral("Start")).seconds < 0) return state.SkipWithError("no agent");
    timeRoundTrips(state, host, ZRCommand::Kind::send);
}
BENCHMARK(BM_SendToARunningAgent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// A message that starts the agent (which ends after it), beside the dry run and the spawn alone.
void BM_SendThatStartsTheAgent(benchmark::State& state) {
    if (!QFile::exists(kFakeAgent)) return state.SkipWithError("the fake agent is not built");
    Host host;
    host.script(QStringLiteral("read\n"));
    double startAlone = 0;
    int starts = 0;
    timeRoundTrips(state, host, ZRCommand::Kind::send, [&] {
        host.waitForNoAgent();
        // The anchor: the dry run and the spawn of the same agent, without the cloud.
        QElapsedTimer timer;
        timer.start();
        auto start = []() -> Task<void> {
            Task<AgentLaunch> resolving = AgentLauncher::resolve();
            AgentLaunch launch = co_await std::move(resolving);
            AgentSession agent(launch, AgentSession::Options{.workingDirectory = QDir::tempPath(), .permissionMode = "auto"});
            Task<void> starting = agent.start();
            co_await std::move(starting);
        };
        runToEnd(start());
        startAlone += timer.nsecsElapsed() / 1e9;
        ++starts;
    });
    if (starts > 0) state.counters["dry_run_and_spawn_ms"] = startAlone / starts * 1000;
}
BENCHMARK(BM_SendThatStartsTheAgent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The settings a host keeps per session, at `sessions` sessions: each table in the defaults.
void storeSessionTables(int sessions) {
    QVariantMap ends, models, modes;
    QStringList created;
    for (int i = 0; i < sessions; ++i) {
        const QString id = QStringLiteral("%1-4a1b-9c2d-0123456789ab").arg(i, 8, 10, QChar(u'0'));
        ends.insert(id, qint64(36));
        models.insert(id, QStringLiteral("claude-sonnet-4-5"));
        modes.insert(id, QStringLiteral("auto"));
        created << id;
    }
    Defaults& defaults = Defaults::shared();
    defaults.set(QStringLiteral("publishedEnds"), ends);
    defaults.set(QStringLiteral("hostModelSettings"), models);
    defaults.set(QStringLiteral("hostModeSettings"), modes);
    defaults.set(QStringLiteral("hostCreatedSessionIDs"), created);
}

// The poll after a publish pass saved `records` message records (arg 0) with the settings of
// `sessions` sessions (arg 1): the host fetches its own records' changes back and finds no
// command among them. CPU seconds of every thread per poll, beside the wall time.
void BM_PollAfterAPublish(benchmark::State& state) {
    const int count = int(state.range(0));
    storeSessionTables(int(state.range(1)));
    const QString root = makeFolder(QStringLiteral("poll-%1").arg(count));
    auto db = std::shared_ptr<clouddb::LocalCloudDatabase>(clouddb::LocalCloudDatabase::openFile(root + QStringLiteral("/cloud.sqlite")));
    CloudStore store(db);
    CloudPublisher publisher(store, Clock::system());
    AttachmentStore attachments(Clock::system());
    AlwaysAllowStore alwaysAllow;
    RemoteCommandExecutor executor(publisher, attachments, alwaysAllow, store, Clock::system());
    runToEnd(executor.poll()); // the snapshot of an empty zone gives the token before the pass
    const std::optional<clouddb::ChangeToken> before = executor.token();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    std::vector<clouddb::Record> messages;
    for (int i = 0; i < count; ++i) {
        messages.push_back(ZRMessage{.sessionID = QStringLiteral("s%1").arg(i / 37), .position = i % 37,
                                     .role = i % 2 ? ZRMessage::Role::assistant : ZRMessage::Role::user,
                                     .text = QStringLiteral("Eine Antwort des Agenten mit etwas Text darin. ").repeated(8), .date = now}
                               .toRecord());
    }
    runToEnd(store.save(std::move(messages), clouddb::SavePolicy::AllKeys));
    const auto pollFromBefore = [&] {
        storeChangeToken(before, QStringLiteral("hostChangeToken"));
        RemoteCommandExecutor fresh(publisher, attachments, alwaysAllow, store, Clock::system());
        runToEnd(fresh.poll());
    };
    reportPeak(state, pollFromBefore);
    std::vector<double> cpu;
    for (auto _ : state) {
        const double start = processCpuSeconds();
        pollFromBefore();
        cpu.push_back(processCpuSeconds() - start);
    }
    state.counters["cpu_s"] = medianOf(cpu);
}
BENCHMARK(BM_PollAfterAPublish)->Args({3000, 500})->Args({185000, 5000})->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
