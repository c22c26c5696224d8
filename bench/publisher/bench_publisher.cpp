// The publish loop runs a pass at least every 5 seconds. A pass with nothing new on disk must
// cost about what listing the sessions costs (goal: at most twice the warm discovery of the same
// tree) and send nothing; the first pass of a run sends the last 40 messages of every session;
// one appended line costs the line, not the transcript. 500 sessions in 20 projects of 25.
#include "EveryFolder.h"
#include "FreshProcess.h"
#include "SideBySide.h"
#include "cloud/store/CloudStore.h"
#include "cloud/settings/HostIdentity.h"
#include "cloud/settings/SessionSettings.h"
#include "platform/Defaults.h"
#include "platform/async/Clock.h"
#include "platform/clouddb/LocalCloudDatabase.h"
#include "publisher/CloudPublisher.h"
#include "workspace/discovery/ProjectDiscovery.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <memory>

using namespace pontavo;

namespace {

// 20 * 25 gives the 500 sessions. Each has 50 items, more than the 40 messages a first pass sends,
// so the limit on the tail takes effect in every session.
constexpr int kProjects = 20;
constexpr int kSessionsPerProject = 25;
constexpr int kItemsPerSession = 50;

// Without `append` an existing file is replaced. A failed or short write aborts, since the passes
// would otherwise be timed on a smaller tree.
void write(const QString& path, const QByteArray& bytes, bool append = false) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(append ? QIODevice::Append : QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) std::abort();
}

// `n` is the item's index in its transcript and makes the uuid unique there. `cwd` goes in
// unescaped, so it must not contain quotes or backslashes.
QByteArray userLine(const QByteArray& cwd, int n) {
    return "{\"type\":\"user\",\"cwd\":\"" + cwd + "\",\"uuid\":\"u" + QByteArray::number(n) +
           "\",\"timestamp\":\"2025-06-01T10:00:00.000Z\",\"message\":{\"role\":\"user\",\"content\":\"Baue die Ansicht " +
           QByteArray::number(n) + " neu\"}}\n";
}

// An assistant text with its usage, as the agent writes one.
QByteArray assistantLine(const QByteArray& cwd, int n) {
    // The 600 letters give each answer a fixed size, so the cost of a line does not vary with its
    // number.
    return "{\"type\":\"assistant\",\"cwd\":\"" + cwd + "\",\"uuid\":\"a" + QByteArray::number(n) +
           "\",\"timestamp\":\"2025-06-01T10:00:01.000Z\",\"message\":{\"id\":\"msg_" + QByteArray::number(n) +
           "\",\"model\":\"claude-sonnet-4-5\",\"stop_reason\":\"end_turn\",\"usage\":{\"input_tokens\":12,"
           "\"output_tokens\":340,\"cache_read_input_tokens\":20000},\"content\":[{\"type\":\"text\",\"text\":\"" +
           QByteArray(600, 'a') + "\"}]}}\n";
}

// Even indices are the user's and odd ones the assistant's, so 50 items give 25 of each, from u0
// to a49.
QByteArray transcript(const QByteArray& cwd, int items) {
    QByteArray out;
    for (int i = 0; i < items; ++i) out += i % 2 == 0 ? userLine(cwd, i) : assistantLine(cwd, i);
    return out;
}

// Lets plain benchmark code wait for a coroutine by running the event loop. The inner coroutine
// gets pointers to locals here, which stay valid because the function returns only after `done` is
// set. The Task it returns is dropped, so this relies on a Task running without being held or
// awaited. `done` is a plain bool, so the work has to finish on this thread.
template<typename T>
T run(Task<T> task) {
    bool done = false;
    std::optional<T> value;
    auto body = [](Task<T> t, bool* d, std::optional<T>* v) -> Task<void> {
        // The value is stored before the flag is set, so it is present whenever the loop ends. The
        // optional spares T a default constructor.
        v->emplace(co_await std::move(t));
        *d = true;
    };
    body(std::move(task), &done, &value);
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    return std::move(*value);
}

// A separate overload, because there is no value to store and std::optional<void> does not exist.
void run(Task<void> task) {
    bool done = false;
    auto body = [](Task<void> t, bool* d) -> Task<void> {
        co_await std::move(t);
        *d = true;
    };
    body(std::move(task), &done);
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// Linux gives ru_maxrss in kB. It is the highest value since the process started, so a later call
// never returns less than an earlier one.
double peakRssMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

// Waits for git to end. A nonzero result also covers a program that could not be started or
// crashed, so a half-made repository is never measured.
void git(const QString& folder, const QStringList& args) {
    if (QProcess::execute(QStringLiteral("git"), QStringList{QStringLiteral("-C"), folder} + args) != 0) std::abort();
}

// Points HOME, the XDG folders and TMPDIR below `root` and forgets what the last home gave.
void freshHome(const QString& root) {
    // The folder is the variable's name in lower case, for example <root>/xdg_config_home.
    for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "TMPDIR"}) {
        const QString path = root + u'/' + QString::fromLatin1(var).toLower();
        QDir().mkpath(path);
        qputenv(var, QFile::encodeName(path));
    }
    // These come after the variables are set: state built from the previous home is dropped, and
    // whatever is created next sees the new one.
    Defaults::resetShared();
    resetHostIdentifierForTesting();
    setSharedKeyValueStore(nullptr);
    ProjectSummary::clearCaches();
}

// A home with the agent's transcripts, a cloud database and a publisher sharing every project.
class World {
public:
    // Builds the tree once; open() can then be called again for a new database and publisher over
    // the same transcripts.
    explicit World(bool gitRepos) {
        const QString root = m_dir.path();
        freshHome(root);
        const QString agent = ProjectSummary::projectsFolder();
        for (int p = 0; p < kProjects; ++p) {
            const QString project = root + QStringLiteral("/work/Projekt%1").arg(p);
            QDir().mkpath(project);
            // Gives the commit below something to record; git refuses an empty commit, and that
            // would abort the run.
            write(project + QStringLiteral("/README.md"), "Projekt\n");
            if (gitRepos) {
                git(project, {QStringLiteral("init"), QStringLiteral("-q")});
                git(project, {QStringLiteral("add"), QStringLiteral(".")});
                // The identity is passed on the command line because the new HOME has no git
                // configuration to supply one.
                git(project, {QStringLiteral("-c"), QStringLiteral("user.name=B"), QStringLiteral("-c"),
                              QStringLiteral("user.email=b@example.org"), QStringLiteral("commit"), QStringLiteral("-qm"),
                              QStringLiteral("x")});
            }
            for (int s = 0; s < kSessionsPerProject; ++s) {
                // Zero-padded numbers keep the ids distinct: project 3, session 7 gives
                // 00000003-0007-4a1b-9c2d-0123456789ab. The same id names the file and is marked
                // below.
                const QString id = QStringLiteral("%1-%2-4a1b-9c2d-0123456789ab").arg(p, 8, 10, QChar(u'0')).arg(s, 4, 10, QChar(u'0'));
                write(QStringLiteral("%1/-work-Projekt%2/%3.jsonl").arg(agent).arg(p).arg(id),
                      transcript(project.toUtf8(), kItemsPerSession));
                SessionSummary::markHostCreated(id);
            }
        }
        // The common parent of the projects, set before open() so that the publisher finds it when
        // it is built.
        Defaults::shared().set(QStringLiteral("sharedFolderPaths"), QStringList{root + QStringLiteral("/work")});
        open();
    }

    // A new database file and a publisher that starts from nothing.
    void open() {
        // The publisher refers to the store, so it goes first. Both are gone before the files are
        // removed, so no open connection is left on a deleted database.
        m_publisher.reset();
        m_store.reset();
        QFile::remove(dbPath());
        // SQLite keeps its write-ahead log and shared memory beside the database. Left behind,
        // they would belong to a file that no longer exists.
        QFile::remove(dbPath() + QStringLiteral("-wal"));
        QFile::remove(dbPath() + QStringLiteral("-shm"));
        // These values live in Defaults, not in the database, so deleting the file alone would
        // carry them over to the next publisher.
        Defaults::shared().remove(QStringLiteral("publishedEnds"));
        Defaults::shared().remove(QStringLiteral("numberingWithThinking"));
        m_store = std::make_unique<CloudStore>(std::shared_ptr<clouddb::CloudDatabase>(clouddb::LocalCloudDatabase::openFile(dbPath())));
        m_publisher = std::make_unique<CloudPublisher>(*m_store, Clock::system());
    }

    // The reference is good only until the next open(), which destroys the publisher and builds
    // another.
    CloudPublisher& publisher() { return *m_publisher; }
    QString root() const { return m_dir.path(); }

private:
    QString dbPath() const { return m_dir.path() + QStringLiteral("/cloud/bench.sqlite"); }

    // Members are destroyed in reverse order: the publisher, then the store it uses, then the
    // folder that holds the database.
    QTemporaryDir m_dir;
    std::unique_ptr<CloudStore> m_store;
    std::unique_ptr<CloudPublisher> m_publisher;
};

bool endsWith(const QString& text, const char* suffix) { return text.endsWith(QLatin1String(suffix)); }

// Both idle benchmarks run through here. The first pass is not timed and sends everything, so the
// passes in the loop find nothing new.
void idlePass(benchmark::State& state, bool gitRepos) {
    World world(gitRepos);
    run(world.publisher().publishOnce());
    if (!endsWith(world.publisher().status(), " Records gesendet")) state.SkipWithError("first pass failed");
    SideBySide timing;
    for (auto _ : state) {
        // The discovery runs in every iteration, right beside the pass it is compared with, so
        // both meet the same machine load. It is kept out of the benchmark's own time.
        state.PauseTiming();
        timing.time(true, [] { benchmark::DoNotOptimize(loadLookingAtEveryFolder()); });
        state.ResumeTiming();
        timing.time(false, [&] { run(world.publisher().publishOnce()); });
        // The status text is the check that the pass was really idle; a pass that sent records
        // would be timed as something else.
        if (!world.publisher().status().startsWith(QLatin1String("Aktuell, "))) state.SkipWithError("the pass sent something");
    }
    // Counts sessions, so the rate reads as sessions looked at per second: 500 for each pass.
    state.SetItemsProcessed(state.iterations() * kProjects * kSessionsPerProject);
    // The idle pass's time as a multiple of the warm discovery of the same tree.
    state.counters["ofWarmDiscovery"] = timing.ownOverAnchor();
    // The CPU of every thread, as the running host is measured.
    state.counters["cpuOfWarmDiscovery"] = 1 / timing.anchorOverOwnCpu();
}

void BM_IdlePass(benchmark::State& state) { idlePass(state, false); }
// The argument only puts the session count into the benchmark's name; the code does not read it.
BENCHMARK(BM_IdlePass)->Arg(kProjects * kSessionsPerProject)->Unit(benchmark::kMillisecond);

// Every project a git repository: one status check per project and pass.
void BM_IdlePassGit(benchmark::State& state) { idlePass(state, true); }
BENCHMARK(BM_IdlePassGit)->Arg(kProjects * kSessionsPerProject)->Unit(benchmark::kMillisecond);

void BM_FirstPass(benchmark::State& state) {
    World world(false);
    // Read after the world is built, so the growth below leaves out what building it needed.
    const double before = peakRssMegabytes();
    for (auto _ : state) {
        state.PauseTiming();
        // A new database and publisher make every session unsent again, and clearing the caches
        // makes the pass discover the tree anew. Both happen outside the timed part.
        world.open();
        ProjectSummary::clearCaches();
        state.ResumeTiming();
        run(world.publisher().publishOnce());
        if (!endsWith(world.publisher().status(), " Records gesendet")) state.SkipWithError("the pass failed");
    }
    // Calculated, not measured: 40 messages and one further record per session, 500 * 41 = 20,500.
    state.counters["records"] = double(kProjects * kSessionsPerProject * (40 + 1));
    state.counters["peakRssMB"] = peakRssMegabytes();
    state.counters["rssGrowthMB"] = peakRssMegabytes() - before;
    // The peak of a process cannot fall, so benchmarks that ran earlier in this one would hide the
    // growth. The two memory counters are therefore named here to be taken from a fresh process.
    takeMemoryFromFreshProcess(state, "BM_FirstPass", {"peakRssMB", "rssGrowthMB"});
}
// Fixed at three, since each iteration rebuilds the database and sends every session again.
BENCHMARK(BM_FirstPass)->Arg(kProjects * kSessionsPerProject)->Unit(benchmark::kMillisecond)->Iterations(3);

// One session of `messages` items; each iteration appends one assistant line and publishes it.
void BM_AppendPass(benchmark::State& state) {
    QTemporaryDir dir;
    freshHome(dir.path());
    const QString project = dir.path() + QStringLiteral("/work/App");
    QDir().mkpath(project);
    const QString file = ProjectSummary::projectsFolder() + QStringLiteral("/-work-App/big.jsonl");
    write(file, transcript(project.toUtf8(), int(state.range(0))));
    // The id is the file's base name, as in World.
    SessionSummary::markHostCreated(QStringLiteral("big"));
    Defaults::shared().set(QStringLiteral("sharedProjectPaths"), QStringList{project});
    CloudStore store(std::shared_ptr<clouddb::CloudDatabase>(clouddb::LocalCloudDatabase::openFile(dir.path() + QStringLiteral("/cloud/a.sqlite"))));
    CloudPublisher publisher(store, Clock::system());
    // Sends the tail of the existing transcript untimed, so each pass in the loop has only the
    // appended line left to send.
    run(publisher.publishOnce());
    // Numbering goes on where the transcript stopped: with 1,000 items the last is a999 and the
    // first appended line is a1000, so no uuid or message id repeats.
    int n = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        // The last argument matters: without it the write would replace the transcript with this
        // one line.
        write(file, assistantLine(project.toUtf8(), n++), true);
        state.ResumeTiming();
        run(publisher.publishOnce());
        if (!endsWith(publisher.status(), " Records gesendet")) state.SkipWithError("nothing sent");
    }
}
// Two lengths a factor of ten apart: if a pass costs only the new line, the two times stay close.
BENCHMARK(BM_AppendPass)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

} // namespace
