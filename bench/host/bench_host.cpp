// The running host as a user with many sessions meets it: the release program, headless, in a
// home of its own with 500 or 5,000 agent sessions, watched from outside through its log and
// /proc. A plain program, not a timing benchmark: each run starts fresh host processes and
// prints its figures, then the minimum and median of the runs beside the goal.
//
// Figures per scale, each beside an anchor measured in the same run:
// - the first pass (start to "Records gesendet") against reading every transcript and saving
//   the same rows in slices of 300 at the same durability in a bare loop;
// - the CPU of an idle pass (every thread of the host over whole 5-s pass periods, once the
//   host has settled) against a warm discovery of the same tree in this process, every folder
//   looked at (the host's watch spares those without a change);
// - the peak resident size and the anonymous memory at idle, and the peak of a restart over
//   the zone the first pass filled; the anchor is a host with no session;
// - the CPU of the minute after the first pass (the command poll reads the pass's records back
//   in it), also beyond what the idle passes of that minute cost;
// - a phone's command (a setting that is already so: push, poll and outcome, no other work)
//   from its save to the phone seeing the outcome, p50 and p99 at a random phase, against the
//   push alone (a record saved by one client until another client of the file hears it).
//
//   bench_host [--runs N] [--sessions 500,5000]

#include "BareSave.h"
#include "EveryFolder.h"
#include "cloud/records/RecordZone.h"
#include "cloud/records/ZRCommand.h"
#include "platform/Defaults.h"
#include "platform/clouddb/LocalCloudDatabase.h"
#include "workspace/discovery/ProjectDiscovery.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <sqlite3.h>

#include <sys/resource.h>

#include <ctime>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

using namespace pontavo;

namespace {

const QString kHost = QStringLiteral(PONTAVO_BINARY_DIR "/src/app/pontavo");
const QString kXcrun = QStringLiteral(PONTAVO_BINARY_DIR "/tools/xcrun/xcrun");
constexpr int kSessionsPerProject = 25;
constexpr int kCycles = 12;          // of a request, an edit, its result and an answer: 36 items
constexpr int kPassSeconds = 5;      // the publish loop's period
constexpr int kIdlePasses = 4;       // measured once the host has settled
constexpr double kSettledCpu = 0.5;  // seconds of CPU in one period below which the host is idle
constexpr int kSettleLimitSeconds = 180;
constexpr int kMinuteSeconds = 60;   // after the first pass
constexpr int kCommands = 100;       // per run, as many pushes alone
constexpr int kMaxPhaseMs = 250;     // random wait before each, so no period of the host lines up

void write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) std::abort();
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// ---- The world: projects, transcripts and settings ----

QByteArray head(const QByteArray& type, const QByteArray& uuid, const QByteArray& cwd) {
    return "{\"type\":\"" + type + "\",\"uuid\":\"" + uuid + "\",\"cwd\":\"" + cwd +
           "\",\"gitBranch\":\"main\",\"timestamp\":\"2026-11-02T10:00:00.000Z\",";
}

// One session's transcript as the agent writes it: a request, an edit of a few lines and its
// result, and the answer that ends the turn, twelve times.
QByteArray transcript(const QByteArray& cwd, int session) {
    QByteArray out;
    const QByteArray n = QByteArray::number(session);
    for (int c = 0; c < kCycles; ++c) {
        const QByteArray k = n + "-" + QByteArray::number(c);
        out += head("user", "u" + k, cwd) + "\"message\":{\"role\":\"user\",\"content\":\"Baue die Ansicht " + k +
               " neu und prüfe die Tests\"}}\n";
        out += head("assistant", "e" + k, cwd) + "\"message\":{\"id\":\"msg_e" + k +
               "\",\"model\":\"claude-sonnet-4-5\",\"stop_reason\":\"tool_use\",\"usage\":{\"input_tokens\":3,"
               "\"output_tokens\":120,\"cache_read_input_tokens\":20400},\"content\":[{\"type\":\"tool_use\",\"id\":"
               "\"toolu_" + k + "\",\"name\":\"Edit\",\"input\":{\"file_path\":\"" + cwd + "/Sources/View" + k +
               ".swift\",\"old_string\":\"let a = 1\\nlet b = 2\\nreturn a + b\\n\",\"new_string\":"
               "\"let a = 1\\nlet b = 3\\nlet c = a * b\\nreturn c\\n\"}}]}}\n";
        out += head("user", "r" + k, cwd) + "\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\","
               "\"tool_use_id\":\"toolu_" + k + "\",\"content\":\"Die Datei wurde geändert.\"}]}}\n";
        out += head("assistant", "a" + k, cwd) + "\"message\":{\"id\":\"msg_a" + k +
               "\",\"model\":\"claude-sonnet-4-5\",\"stop_reason\":\"end_turn\",\"usage\":{\"input_tokens\":12,"
               "\"output_tokens\":340,\"cache_read_input_tokens\":20000},\"content\":[{\"type\":\"text\",\"text\":\"" +
               QByteArray("Die Ansicht liest jetzt ihre Daten beim Öffnen. ").repeated(10) + "\"}]}}\n";
    }
    return out;
}

// Below a temporary folder: HOME with the projects and the agent's transcripts, the XDG
// folders and TMPDIR. This process points its own environment there too, so the discovery it
// times reads the same tree.
class World {
public:
    explicit World(int sessions) : m_sessions(sessions) {
        if (!m_dir.isValid()) std::abort();
        for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "TMPDIR", "XDG_RUNTIME_DIR"}) {
            const QString path = m_dir.path() + u'/' + QString::fromLatin1(var).toLower();
            QDir().mkpath(path);
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            qputenv(var, QFile::encodeName(path));
        }
        Defaults::resetShared();
        ProjectSummary::clearCaches();
        const QString agent = ProjectSummary::projectsFolder();
        QStringList ids;
        const QDateTime yesterday = QDateTime::currentDateTimeUtc().addDays(-1);
        for (int s = 0; s < sessions; ++s) {
            const int p = s / kSessionsPerProject;
            const QString project = home() + QStringLiteral("/work/Projekt%1").arg(p);
            if (s % kSessionsPerProject == 0) write(project + QStringLiteral("/README.md"), "Projekt\n");
            const QString id = QStringLiteral("%1-%2-4a1b-9c2d-0123456789ab").arg(p, 8, 10, QChar(u'0')).arg(s % kSessionsPerProject, 4, 10, QChar(u'0'));
            const QString file = QStringLiteral("%1/-work-Projekt%2/%3.jsonl").arg(agent).arg(p).arg(id);
            write(file, transcript(project.toUtf8(), s));
            // Finished a day ago, as most of a heavy user's sessions are: none counts as running.
            QFile written(file);
            if (!written.open(QIODevice::Append) || !written.setFileTime(yesterday, QFileDevice::FileModificationTime)) std::abort();
            m_transcripts << file;
            ids << id;
        }
        Defaults settings(configFile());
        settings.set(QStringLiteral("hostCreatedSessionIDs"), ids);
        settings.set(QStringLiteral("sharedFolderPaths"), QStringList{home() + QStringLiteral("/work")});
    }

    int sessions() const { return m_sessions; }
    QString home() const { return m_dir.path() + QStringLiteral("/home"); }
    QString path(const char* var) const { return m_dir.path() + u'/' + QString::fromLatin1(var).toLower(); }
    QString configFile() const { return path("XDG_CONFIG_HOME") + QStringLiteral("/CorvessaHost/defaults"); }
    QString dataFolder() const { return path("XDG_DATA_HOME") + QStringLiteral("/CorvessaHost"); }
    QString database() const { return dataFolder() + QStringLiteral("/cloud/iCloud.Brenvik.Corvessa.sqlite"); }
    QString logFile() const { return dataFolder() + QStringLiteral("/host.log"); }
    const QStringList& transcripts() const { return m_transcripts; }
    QString scratch(const QString& name) const { return m_dir.path() + u'/' + name; }

    // As before a host's first start: no zone, no log, nothing published.
    void forgetPublished() const {
        QDir(dataFolder()).removeRecursively();
        Defaults settings(configFile());
        for (const char* key : {"publishedEnds", "numberingWithThinking"}) settings.remove(QString::fromLatin1(key));
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(QString::fromLatin1(name));
        for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "TMPDIR", "XDG_RUNTIME_DIR"})
            env.insert(QString::fromLatin1(var), path(var));
        env.insert(QStringLiteral("PONTAVO_XCRUN"), kXcrun);
        // No machine services: the host gets along without them.
        const QString nowhere = QStringLiteral("unix:path=") + m_dir.path() + QStringLiteral("/no-bus");
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), nowhere);
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), nowhere);
        return env;
    }

private:
    QTemporaryDir m_dir;
    int m_sessions = 0;
    QStringList m_transcripts;
};

// ---- The host process ----

struct Memory {
    double peakMiB = 0; // VmHWM
    double anonMiB = 0; // RssAnon
};

void sleepMs(int ms) { QThread::msleep(static_cast<unsigned long>(ms)); }

class Host {
public:
    explicit Host(const World& world) : m_world(world) {
        m_process.setProcessEnvironment(world.environment());
        m_process.setWorkingDirectory(world.home());
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.start(kHost, {});
        if (!m_process.waitForStarted(10'000)) {
            std::fprintf(stderr, "the host does not start: %s\n", qPrintable(m_process.errorString()));
            std::exit(1);
        }
    }
    ~Host() { stop(); }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    qint64 pid() const { return m_process.processId(); }

    // Seconds from this process's start line to its first line holding `text` in the host log.
    double secondsUntilLogged(const QString& text, int timeoutSeconds = 600) {
        QElapsedTimer timer;
        timer.start();
        const QString start = QStringLiteral("Start, Prozess %1").arg(pid());
        while (timer.elapsed() < timeoutSeconds * 1000) {
            if (m_process.state() != QProcess::Running) break;
            std::optional<QDateTime> started;
            for (const QString& line : QString::fromUtf8(readAll(m_world.logFile())).split(u'\n')) {
                if (line.contains(start)) started = stamp(line);
                else if (started && line.contains(text)) return double(started->msecsTo(stamp(line))) / 1000.0;
            }
            sleepMs(20);
        }
        std::fprintf(stderr, "the host did not log \"%s\"\n", qPrintable(text));
        std::exit(1);
    }

    // CPU seconds of every thread the host ran, ended ones included, to the nanosecond: the
    // clock ticks of /proc/<pid>/stat (10 ms) are coarser than a small host's idle pass.
    double cpuSeconds() const {
        clockid_t clock{};
        timespec t{};
        if (::clock_getcpuclockid(pid_t(pid()), &clock) != 0 || ::clock_gettime(clock, &t) != 0) return 0;
        return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
    }

    // Waits for whole pass periods until two in a row cost less than `kSettledCpu` each (work
    // after a publish comes in bursts with pauses); the seconds waited.
    int settle() const {
        int quiet = 0;
        for (int waited = 0; waited < kSettleLimitSeconds; waited += kPassSeconds) {
            const double before = cpuSeconds();
            sleepMs(kPassSeconds * 1000);
            quiet = cpuSeconds() - before < kSettledCpu ? quiet + 1 : 0;
            if (quiet == 2) return waited + kPassSeconds;
        }
        std::fprintf(stderr, "the host did not settle within %d s\n", kSettleLimitSeconds);
        return kSettleLimitSeconds;
    }

    // CPU seconds per pass period, over `passes` of them.
    double cpuPerPass(int passes) const {
        const double before = cpuSeconds();
        sleepMs(passes * kPassSeconds * 1000);
        return (cpuSeconds() - before) / passes;
    }

    Memory memory() const {
        Memory m;
        for (const QByteArray& line : readAll(QStringLiteral("/proc/%1/status").arg(pid())).split('\n')) {
            const auto mib = [&] { return line.mid(line.indexOf(':') + 1).trimmed().split(' ').value(0).toDouble() / 1024; };
            if (line.startsWith("VmHWM:")) m.peakMiB = mib();
            else if (line.startsWith("RssAnon:")) m.anonMiB = mib();
        }
        return m;
    }

    void stop() {
        if (m_process.state() == QProcess::NotRunning) return;
        m_process.terminate();
        if (!m_process.waitForFinished(30'000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

private:
    static QDateTime stamp(const QString& line) {
        return QDateTime::fromString(line.left(24), QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
    }

    const World& m_world;
    QProcess m_process;
};

// ---- Anchors, in this process ----

double seconds(const std::function<void()>& work) {
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) * 1e-9;
}

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

// The rows the host saved, as it saved them: name, type and encoded fields.
std::vector<BareSave::Row> savedRows(const QString& database) {
    std::vector<BareSave::Row> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(database).constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name, type, fields FROM records WHERE deleted = 0", -1, &st, nullptr) != SQLITE_OK) std::abort();
    while (sqlite3_step(st) == SQLITE_ROW) {
        const auto bytes = [&](int column) {
            return QByteArray(static_cast<const char*>(sqlite3_column_blob(st, column)), sqlite3_column_bytes(st, column));
        };
        rows.push_back({bytes(0), bytes(1), bytes(2)});
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// Reading every transcript whole and saving `rows` in slices of 300 into a new file.
double firstPassAnchor(const World& world, const std::vector<BareSave::Row>& rows) {
    const QString file = world.scratch(QStringLiteral("anchor.sqlite"));
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(file + QString::fromLatin1(suffix));
    BareSave bare(file);
    return seconds([&] {
        std::vector<char> buffer(1 << 20);
        for (const QString& path : world.transcripts()) {
            QFile f(path);
            if (!f.open(QIODevice::ReadOnly)) std::abort();
            while (f.read(buffer.data(), qint64(buffer.size())) > 0) {}
        }
        for (size_t at = 0; at < rows.size(); at += 300) bare.save(rows.data() + at, std::min<size_t>(300, rows.size() - at));
    });
}

// CPU seconds of one warm discovery of the world's tree (median of five after a first one),
// every folder looked at: the file system's watch that spares unchanged folders is off.
double warmDiscoveryCpu() {
    ProjectSummary::clearCaches();
    [[maybe_unused]] const auto first = loadLookingAtEveryFolder();
    std::vector<double> cpu;
    for (int i = 0; i < 5; ++i) {
        const double before = processCpuSeconds();
        [[maybe_unused]] const auto projects = loadLookingAtEveryFolder();
        cpu.push_back(processCpuSeconds() - before);
    }
    std::nth_element(cpu.begin(), cpu.begin() + 2, cpu.end());
    return cpu[2];
}

// ---- A phone: another client of the host's database file ----

// Counts the pushes a client of the file hears and lets a caller wait for the next one.
class PushCounter {
public:
    explicit PushCounter(clouddb::LocalCloudDatabase& db)
        : m_listener(db.listenForPushes([this] {
              {
                  std::lock_guard lock(m_mutex);
                  ++m_count;
              }
              m_changed.notify_all();
          })) {}
    int count() {
        std::lock_guard lock(m_mutex);
        return m_count;
    }
    // False when none came after the `seen`th within `timeout`.
    bool waitPast(int seen, std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_count > seen; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count = 0;
    std::unique_ptr<clouddb::PushListener> m_listener; // last: it ends before the counter goes
};

class Phone {
public:
    explicit Phone(const QString& database)
        : m_db(clouddb::LocalCloudDatabase::openFile(database)),
          m_other(clouddb::LocalCloudDatabase::openFile(database)), m_pushes(*m_db), m_otherPushes(*m_other) {}

    // Seconds from saving a command to seeing its outcome; negative when none came in 20 s.
    double command() {
        randomPhase();
        const ZRCommand command{.id = QStringLiteral("bench-%1").arg(++m_count), .sessionID = QStringLiteral("bench"),
                                .kind = ZRCommand::Kind::setApprovalHint, .text = QStringLiteral("20"),
                                .createdAt = QDateTime::currentDateTimeUtc(), .status = ZRCommand::Status::pending};
        const auto start = std::chrono::steady_clock::now();
        int seen = m_pushes.count();
        m_db->modifyRecords({command.toRecord()}, {}, clouddb::SavePolicy::AllKeys, true);
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
            if (!m_pushes.waitPast(seen, std::chrono::milliseconds(100))) continue;
            seen = m_pushes.count();
            const auto result = m_db->fetchRecords({ZRCommand::recordID(command.id)}, QStringList{QStringLiteral("status")});
            const auto* record = std::get_if<clouddb::Record>(&result.at(0).second);
            if (record && record->string(QStringLiteral("status")) != rawValue(ZRCommand::Status::pending)) {
                return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            }
        }
        return -1;
    }

    // Seconds from saving a record to the other client hearing it; negative when it did not.
    double pushAlone() {
        randomPhase();
        clouddb::Record ping(QStringLiteral("BenchPing"),
                             clouddb::RecordID{QStringLiteral("ping-%1").arg(++m_count), recordZoneID()});
        const int seen = m_otherPushes.count();
        const auto start = std::chrono::steady_clock::now();
        m_db->modifyRecords({ping}, {}, clouddb::SavePolicy::AllKeys, true);
        if (!m_otherPushes.waitPast(seen, std::chrono::seconds(20))) return -1;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

private:
    static void randomPhase() { sleepMs(int(QRandomGenerator::global()->bounded(kMaxPhaseMs + 1))); }

    std::unique_ptr<clouddb::LocalCloudDatabase> m_db;
    std::unique_ptr<clouddb::LocalCloudDatabase> m_other;
    PushCounter m_pushes;
    PushCounter m_otherPushes;
    int m_count = 0;
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// ---- Figures ----

struct Figure {
    std::string name;
    std::string goal; // empty: an anchor or a figure for information
    std::vector<double> values;
};

class Report {
public:
    void add(const std::string& name, double value, const std::string& goal = {}) {
        for (Figure& f : m_figures) {
            if (f.name == name) {
                f.values.push_back(value);
                return;
            }
        }
        m_figures.push_back({name, goal, {value}});
    }
    std::optional<double> median(const std::string& name) const {
        for (const Figure& f : m_figures) {
            if (f.name == name) return middle(f.values);
        }
        return std::nullopt;
    }
    void print() const {
        std::printf("\n%-52s %10s %10s   %s\n", "figure", "min", "median", "runs (goal)");
        for (const Figure& f : m_figures) {
            std::printf("%-52s %10.3f %10.3f  ", f.name.c_str(), *std::min_element(f.values.begin(), f.values.end()),
                        middle(f.values));
            for (double v : f.values) std::printf(" %.3f", v);
            if (!f.goal.empty()) std::printf("   (goal %s)", f.goal.c_str());
            std::printf("\n");
        }
    }

private:
    static double middle(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    std::vector<Figure> m_figures;
};

struct Goals {
    double peakMiB;
    double anonMiB;
};

Goals goalsFor(int sessions) { return sessions <= 500 ? Goals{60, 15} : Goals{200, 60}; }

std::string number(double v) { return QString::number(v).toStdString(); }

// A host over an empty zone with nothing to publish: what the program itself takes.
void measureEmpty(Report& report) {
    const World world(0);
    Host host(world);
    sleepMs(2 * kPassSeconds * 1000);
    report.add("no session: CPU per pass period ms", host.cpuPerPass(kIdlePasses) * 1000);
    const Memory m = host.memory();
    report.add("no session: peak MiB (anchor)", m.peakMiB);
    report.add("no session: anonymous at idle MiB (anchor)", m.anonMiB);
}

// Commands of a phone to the idle host, and the push alone, each at a random phase.
void measureCommands(const World& world, const std::string& at, Report& report) {
    Phone phone(world.database());
    std::vector<double> commands;
    std::vector<double> pushes;
    int missed = 0;
    for (int i = 0; i < kCommands; ++i) {
        const double command = phone.command();
        const double push = phone.pushAlone();
        if (command < 0 || push < 0) ++missed;
        if (command >= 0) commands.push_back(command * 1000);
        if (push >= 0) pushes.push_back(push * 1000);
    }
    report.add(at + "command p50 ms", percentile(commands, 0.5), "<= 20");
    report.add(at + "command p99 ms", percentile(commands, 0.99), "<= 50");
    report.add(at + "push alone p50 ms (anchor)", percentile(pushes, 0.5));
    report.add(at + "push alone p99 ms (anchor)", percentile(pushes, 0.99));
    report.add(at + "commands or pushes missed", missed, "0");
}

// One run over `world`: a first pass over an empty zone, the idle host, then a restart.
void measureScale(const World& world, Report& report) {
    const std::string at = std::to_string(world.sessions()) + " sessions: ";
    const Goals goals = goalsFor(world.sessions());
    world.forgetPublished();
    {
        Host host(world);
        const double firstPass = host.secondsUntilLogged(QStringLiteral("Records gesendet"));
        const double minute = host.cpuPerPass(kMinuteSeconds / kPassSeconds) * (kMinuteSeconds / kPassSeconds);
        const int settled = host.settle();
        const double idle = host.cpuPerPass(kIdlePasses);
        const Memory m = host.memory();
        measureCommands(world, at, report);
        host.stop();

        const std::vector<BareSave::Row> rows = savedRows(world.database());
        const double anchor = firstPassAnchor(world, rows);
        const double discovery = warmDiscoveryCpu();
        report.add(at + "records saved", double(rows.size()));
        report.add(at + "first pass s", firstPass);
        report.add(at + "first pass anchor s", anchor);
        report.add(at + "first pass / anchor", firstPass / anchor, "<= 1.5");
        report.add(at + "CPU in the minute after the first pass s", minute);
        report.add(at + "  beyond its idle passes s", minute - idle * (kMinuteSeconds / kPassSeconds), "<= 0.5");
        report.add(at + "settled after s", settled);
        report.add(at + "idle CPU per pass ms", idle * 1000);
        report.add(at + "warm discovery CPU ms", discovery * 1000);
        report.add(at + "idle pass / warm discovery", idle / discovery, "<= 2");
        report.add(at + "peak MiB", m.peakMiB, "<= " + number(goals.peakMiB));
        report.add(at + "anonymous at idle MiB", m.anonMiB, "<= " + number(goals.anonMiB));
    }
    {
        // The zone holds what the first pass saved; a new process meets every session afresh.
        Host host(world);
        host.secondsUntilLogged(QStringLiteral("Records gesendet"));
        host.settle();
        const Memory m = host.memory();
        report.add(at + "restart: peak MiB", m.peakMiB, "<= " + number(goals.peakMiB));
        report.add(at + "restart: anonymous at idle MiB", m.anonMiB, "<= " + number(goals.anonMiB));
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int runs = 3;
    std::vector<int> scales{500, 5000};
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QStringLiteral("--runs")) runs = std::max(1, args[i + 1].toInt());
        if (args[i] == QStringLiteral("--sessions")) {
            scales.clear();
            for (const QString& n : args[i + 1].split(u',')) scales.push_back(n.toInt());
        }
    }
    if (!QFileInfo(kHost).isExecutable()) {
        std::fprintf(stderr, "no host program at %s\n", qPrintable(kHost));
        return 1;
    }

    Report report;
    for (int run = 0; run < runs; ++run) measureEmpty(report);
    for (int sessions : scales) {
        const World world(sessions);
        for (int run = 0; run < runs; ++run) {
            std::fprintf(stderr, "%d sessions, run %d of %d\n", sessions, run + 1, runs);
            measureScale(world, report);
        }
    }
    if (std::find(scales.begin(), scales.end(), 500) != scales.end() && std::find(scales.begin(), scales.end(), 5000) != scales.end()) {
        // Live memory a session adds, from the medians of the two scales.
        const double growth = (*report.median("5000 sessions: anonymous at idle MiB") - *report.median("500 sessions: anonymous at idle MiB")) *
                              1024 * 1024 / 4500 / 1000;
        report.add("growth per session KB (anonymous at idle)", growth, "<= 10");
    }
    report.print();
    return 0;
}
