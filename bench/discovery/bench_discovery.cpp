// The publisher, the executor and the window list the projects every few seconds. The first
// listing reads the head of every transcript; a listing with nothing changed on disk must cost
// only a small part of that. 500 sessions in 50 project folders: 400 Xcode conversations and
// 100 sessions the host started, each transcript about 150 KB.
#include "EveryFolder.h"
#include "SideBySide.h"
#include "platform/Defaults.h"
#include "workspace/discovery/ProjectDiscovery.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

using namespace pontavo;

namespace {

constexpr int kProjects = 50;
constexpr int kSessionsPerProject = 10;

void write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) std::abort();
}

QByteArray conversationPlist(const QString& sessionID) {
    const QByteArray json = "{\"agent\":{\"_0\":{\"sessionID\":\"" + sessionID.toUtf8() + "\"}},\"model\":\"x\"}";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>assistantConfiguration</key>\n\t<data>\n\t" + json.toBase64() + "\n\t</data>\n"
           "\t<key>messages</key>\n\t<data>" + QByteArray(20'000, 'A') + "</data>\n</dict>\n</plist>\n";
}

QByteArray metadataPlist(const QString& name) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>name</key>\n\t<string>" + name.toUtf8() + "</string>\n</dict>\n</plist>\n";
}

QByteArray transcript(int project, int session) {
    const QByteArray cwd = "/Users/me/Projekt" + QByteArray::number(project);
    QByteArray out;
    out += "{\"type\":\"summary\",\"summary\":\"Zusammenfassung\"}\n";
    out += "{\"type\":\"user\",\"cwd\":\"" + cwd + "\",\"uuid\":\"u0\",\"message\":{\"role\":\"user\","
           "\"content\":\"<command-name>/clear</command-name>\"}}\n";
    out += "{\"type\":\"user\",\"cwd\":\"" + cwd + "\",\"uuid\":\"u1\",\"message\":{\"role\":\"user\","
           "\"content\":[{\"type\":\"text\",\"text\":\"Baue die Ansicht Nummer " + QByteArray::number(session) +
           " neu\"}]}}\n";
    const QByteArray assistant = "{\"type\":\"assistant\",\"cwd\":\"" + cwd + "\",\"message\":{\"content\":[{\"type\":"
                                 "\"text\",\"text\":\"" + QByteArray(1500, 'a') + "\"}]}}\n";
    while (out.size() < 150'000) out += assistant;
    return out;
}

struct Fixture {
    QTemporaryDir dir;
    Fixture() {
        const QString home = dir.path() + QStringLiteral("/home");
        qputenv("HOME", QFile::encodeName(home));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path() + QStringLiteral("/config")));
        Defaults::resetShared();
        const QString projects = ProjectSummary::projectsFolder();
        const QString chats = XcodeChat::conversationsFolder();
        for (int p = 0; p < kProjects; ++p) {
            for (int s = 0; s < kSessionsPerProject; ++s) {
                const QString id = QStringLiteral("%1-%2-4a1b-9c2d-0123456789ab").arg(p, 8, 10, QChar(u'0')).arg(s, 4, 10, QChar(u'0'));
                write(QStringLiteral("%1/-Users-me-Projekt%2/%3.jsonl").arg(projects).arg(p).arg(id), transcript(p, s));
                if (s < 8) {
                    const QString conv = QStringLiteral("%1/ws%2/%3").arg(chats).arg(p).arg(id);
                    write(conv + QStringLiteral("/conversation.plist"), conversationPlist(id));
                    write(conv + QStringLiteral("/metadata.plist"), metadataPlist(QStringLiteral("Unterhaltung %1").arg(s)));
                } else {
                    SessionSummary::markHostCreated(id);
                }
            }
        }
        // Folders of a real machine were last changed long before a scan; a folder changed
        // within the last seconds is listed every time.
        timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 3600, 0}};
        QDirIterator folders(home, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (folders.hasNext()) {
            if (::utimensat(AT_FDCWD, QFile::encodeName(folders.next()).constData(), times, 0) != 0) std::abort();
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void checkResult(benchmark::State& state, const QList<ProjectSummary>& projects) {
    qsizetype sessions = 0;
    for (const auto& p : projects) sessions += p.sessions.size();
    if (projects.size() != kProjects || sessions != kProjects * kSessionsPerProject) state.SkipWithError("wrong result");
}

// Drops the fixture's file pages from the page cache (posix_fadvise, no privileges needed; the
// directory caches stay); true when every file's pages were dropped.
bool dropFilePages() {
    bool dropped = true;
    QDirIterator files(fixture().dir.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const int fd = ::open(QFile::encodeName(files.next()).constData(), O_RDONLY | O_CLOEXEC);
        dropped = fd >= 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0 && dropped;
        if (fd >= 0) ::close(fd);
    }
    return dropped;
}

// Cold: the host's caches cleared and, before each pass, the files' pages dropped from the page
// cache; `page_cache_dropped` says whether that worked (0: the pass read from memory).
void BM_LoadProjectSummariesCold(benchmark::State& state) {
    fixture();
    bool dropped = true;
    for (auto _ : state) {
        state.PauseTiming();
        dropped = dropFilePages() && dropped;
        state.ResumeTiming();
        ProjectSummary::clearCaches();
        const auto projects = ProjectSummary::load();
        benchmark::DoNotOptimize(projects);
        checkResult(state, projects);
    }
    state.SetItemsProcessed(state.iterations() * kProjects * kSessionsPerProject);
    state.counters["page_cache_dropped"] = dropped ? 1 : 0;
}
BENCHMARK(BM_LoadProjectSummariesCold)->Unit(benchmark::kMillisecond);

// Times one pass of `load` as the benchmark's own figure and checks what it found.
template <class Load>
void timeOwnPass(benchmark::State& state, SideBySide& timing, Load load) {
    timing.time(false, [&] {
        const auto projects = load();
        benchmark::DoNotOptimize(projects);
        checkResult(state, projects);
    });
}

// Each warm pass follows one with the host's caches cleared (the page cache kept), timed beside
// it untimed by the benchmark. Every folder is looked at, as where no watch can be had.
void BM_LoadProjectSummariesWarm(benchmark::State& state) {
    fixture();
    SideBySide timing;
    for (auto _ : state) {
        state.PauseTiming();
        timing.time(true, [&] {
            ProjectSummary::clearCaches();
            benchmark::DoNotOptimize(loadLookingAtEveryFolder());
        });
        state.ResumeTiming();
        timeOwnPass(state, timing, loadLookingAtEveryFolder);
    }
    state.SetItemsProcessed(state.iterations() * kProjects * kSessionsPerProject);
    // The warm pass's time as a fraction of the cold pass's.
    state.counters["ofCold"] = timing.ownOverAnchor();
}
BENCHMARK(BM_LoadProjectSummariesWarm)->Unit(benchmark::kMillisecond);

// A warm pass with the folders watched, so that those without a change are not looked at:
// with nothing changed (argument 0) or after an agent appended to one transcript (1). Timed
// beside a warm pass that looks at every folder, untimed by the benchmark.
void BM_LoadProjectSummariesWatched(benchmark::State& state) {
    fixture();
    const QString transcript = QStringLiteral("%1/-Users-me-Projekt0/00000000-0000-4a1b-9c2d-0123456789ab.jsonl")
                                   .arg(ProjectSummary::projectsFolder());
    const QByteArray line = "{\"type\":\"assistant\",\"message\":{\"content\":\"mehr\"}}\n";
    ProjectSummary::clearCaches();
    ProjectSummary::load();
    SideBySide timing;
    for (auto _ : state) {
        state.PauseTiming();
        timing.time(true, [] { benchmark::DoNotOptimize(loadLookingAtEveryFolder()); });
        if (state.range(0) == 1) {
            QFile f(transcript);
            if (!f.open(QIODevice::Append) || f.write(line) != line.size()) std::abort();
        }
        state.ResumeTiming();
        timeOwnPass(state, timing, ProjectSummary::load);
    }
    state.SetItemsProcessed(state.iterations() * kProjects * kSessionsPerProject);
    // The pass's time as a fraction of one that looks at every folder.
    state.counters["ofEveryFolder"] = timing.ownOverAnchor();
}
// A fixed count: the untimed pass beside each iteration costs far more than the timed one.
BENCHMARK(BM_LoadProjectSummariesWatched)->ArgName("append")->Arg(0)->Arg(1)->Iterations(300)->Unit(benchmark::kMicrosecond);

} // namespace
