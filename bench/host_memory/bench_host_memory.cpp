// The memory of the host with what a user has open at once: 500 sessions in the window's list,
// the panel built, and a console that follows a transcript of 5,000 items. Reports the peak
// resident size and the anonymous part of it (heap and stacks: what the host itself holds,
// beside the mapped libraries and fonts). The anchor is a bare widgets program with a list of
// 500 rows, run as a child process of this program, so both figures come from this machine.
//
//   bench_host_memory            the host, then the anchor
//   bench_host_memory --anchor   only the anchor (used by the run above)

#include "agent/allow/AlwaysAllowStore.h"
#include "app/AwakeKeeper.h"
#include "app/DesktopShell.h"
#include "app/console/AgentConsoleModel.h"
#include "app/console/AgentConsoleView.h"
#include "app/sessions/SessionListModel.h"
#include "app/sessions/SessionListView.h"
#include "app/updates/UpdateChecker.h"
#include "cloud/store/CloudStore.h"
#include "platform/Defaults.h"
#include "platform/async/Clock.h"
#include "platform/clouddb/LocalCloudDatabase.h"
#include "platform/desktop/FolderChooser.h"
#include "platform/desktop/LoginItem.h"
#include "platform/desktop/NetworkPathMonitor.h"
#include "platform/desktop/Opener.h"
#include "platform/desktop/SleepInhibitor.h"
#include "platform/desktop/TrayIcon.h"
#include "platform/desktop/WakeMonitor.h"
#include "publisher/CloudPublisher.h"
#include "remote/attachments/AttachmentStore.h"
#include "remote/executor/RemoteCommandExecutor.h"
#include "workspace/discovery/ProjectDiscovery.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QListWidget>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

using namespace pontavo;

namespace {

// The host's list and the anchor's rows both come from multiplying these two constants, 50 * 10 =
// 500, so changing one keeps the two programs comparable.
constexpr int kProjects = 50;
constexpr int kSessionsPerProject = 10;
constexpr int kConsoleItems = 5000;
// The goals are only printed beside the measured figures. Missing one does not change the exit
// code, which turns to 1 only when the setup, the list or the console fails.
constexpr double kGoalRssMB = 60;
constexpr double kGoalAnonMB = 25;

// All figures are in units of 1024 kB. The peak is the high-water mark since the process started
// and does not fall again, while the other two are the values at the moment of reading.
struct Memory {
    double peakMB = 0; // VmHWM
    double rssMB = 0;
    double anonMB = 0;
};

// Reads the kernel's figures for the calling process, which is why the anchor has to measure
// itself. If the file cannot be opened, or a key is missing, the field stays 0.
Memory memory() {
    QFile status(QStringLiteral("/proc/self/status"));
    Memory m;
    if (!status.open(QIODevice::ReadOnly)) return m;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // Drops the key, trims the padding and takes the number before the unit: "VmRSS:   51200
        // kB" becomes "51200 kB", then 51200, then 50.0. A value that does not parse gives 0.
        const auto kb = [&](const char* key) { return line.mid(qstrlen(key)).trimmed().split(' ').value(0).toDouble() / 1024; };
        if (line.startsWith("VmHWM:")) m.peakMB = kb("VmHWM:");
        else if (line.startsWith("VmRSS:")) m.rssMB = kb("VmRSS:");
        else if (line.startsWith("RssAnon:")) m.anonMB = kb("RssAnon:");
    }
    return m;
}

// Aborts on failure, because a missing or short transcript would make the run measure a smaller
// load than it reports.
void write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) std::abort();
}

// Builds one transcript line. `content` is pasted in as raw JSON, so a caller passes either a
// string with its own quotes or the array from textBlock. Nothing is escaped: text with a quote or
// a backslash would break the line.
QByteArray line(const QByteArray& type, const QByteArray& uuid, const QByteArray& cwd, const QByteArray& content) {
    const QByteArray role = type == "user" ? "user" : "assistant";
    return "{\"type\":\"" + type + "\",\"uuid\":\"" + uuid + "\",\"cwd\":\"" + cwd +
           "\",\"timestamp\":\"2026-12-01T10:00:00.000Z\",\"message\":{\"role\":\"" + role + "\",\"content\":" + content +
           "}}\n";
}

QByteArray textBlock(const QByteArray& text) { return "[{\"type\":\"text\",\"text\":\"" + text + "\"}]"; }

// The agent's transcripts: 50 projects of 10 sessions, each session a short exchange; the
// first session of the first project holds the console's 5,000 items.
QString writeTranscripts(const QString& home) {
    // Needs HOME to point into the temporary folder already, so main calls this after setting the
    // environment.
    const QString projects = ProjectSummary::projectsFolder();
    QStringList created;
    QString consoleFile;
    for (int p = 0; p < kProjects; ++p) {
        const QByteArray cwd = QFile::encodeName(home) + "/Projekte/App" + QByteArray::number(p);
        QDir().mkpath(QString::fromUtf8(cwd));
        for (int s = 0; s < kSessionsPerProject; ++s) {
            // The project and session numbers are zero-padded into the id, so each pair gets its
            // own: project 3, session 7 gives 00000003-0007-4000-8000-000000000000.
            const QString id = QStringLiteral("%1-%2-4000-8000-000000000000").arg(p, 8, 10, QChar('0')).arg(s, 4, 10, QChar('0'));
            // This is item 0, so the loop below starts at 1 and `items` counts the lines of the
            // whole file. With 6 the uuids run u0, a1, u2, a3, u4, a5.
            QByteArray body = line("user", "u0", cwd, "\"Baue die Ansicht " + QByteArray::number(s) + " neu\"");
            const int items = (p == 0 && s == 0) ? kConsoleItems : 6;
            for (int i = 1; i < items; ++i) {
                body += i % 2 ? line("assistant", "a" + QByteArray::number(i), cwd,
                                     textBlock("Erledigt: Schritt " + QByteArray::number(i) + " der Änderung, mit Tests."))
                              : line("user", "u" + QByteArray::number(i), cwd, "\"Weiter mit Schritt " + QByteArray::number(i) + "\"");
            }
            // The file's base name is the session id; main gets the console's id back from the
            // returned path this way.
            const QString file = projects + QStringLiteral("/-Projekte-App%1/").arg(p) + id + QStringLiteral(".jsonl");
            write(file, body);
            created << id;
            if (p == 0 && s == 0) consoleFile = file;
        }
    }
    // Stored before the shell exists, so the ids are in place when the list is first loaded.
    Defaults::shared().set(QStringLiteral("hostCreatedSessionIDs"), created);
    return consoleFile;
}

// Runs the event loop until `done` holds. The condition is tested before the time limit, so one
// that came true in the last round still counts. It runs again after every round and should stay
// cheap.
bool waitFor(const std::function<bool()>& done, int timeoutMs = 60'000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// Keeps handling events for the full time, even when none are pending, so that queued layout,
// painting and timers have run before memory is read.
void settle(int ms = 300) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The child's side of the comparison. It runs before main sets up anything of the host, so its
// figures hold only Qt and the list.
int anchor(int argc, char** argv) {
    QApplication app(argc, argv);
    QListWidget list;
    for (int i = 0; i < kProjects * kSessionsPerProject; ++i) list.addItem(QStringLiteral("Sitzung %1").arg(i));
    list.resize(600, 500);
    list.show();
    settle();
    const Memory m = memory();
    // main parses these two numbers in this order, peak then anonymous, so nothing else may be
    // printed to standard output before them.
    std::printf("%.1f %.1f\n", m.peakMB, m.anonMB);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Lets the run work without a display, while a platform chosen by the caller is kept. The
    // child inherits the variable, so both sides use the same platform plugin.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc > 1 && qstrcmp(argv[1], "--anchor") == 0) return anchor(argc, argv);

    // A world of its own: nothing of the real home is read or written.
    QTemporaryDir dir;
    if (!dir.isValid()) return 1;
    const QString home = dir.path() + QStringLiteral("/home");
    QDir().mkpath(home);
    // Set before the application object and before the first use of Defaults, so that code reading
    // these variables finds the temporary folders.
    qputenv("HOME", QFile::encodeName(home));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path() + "/config"));
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.path() + "/data"));
    qputenv("TMPDIR", QFile::encodeName(dir.path() + "/tmp"));
    // Temporary files need their folder to exist already, so this one is created here.
    QDir().mkpath(dir.path() + "/tmp");

    QApplication app(argc, argv);
    const QString consoleFile = writeTranscripts(home);

    // From here on, objects are declared in order of dependence, since later ones hold or use
    // earlier ones. Locals are destroyed in reverse, so the shell goes first and the clock's users
    // go before the database.
    Clock& clock = Clock::system();
    auto database = std::shared_ptr<clouddb::CloudDatabase>(
        clouddb::LocalCloudDatabase::openFile(dir.path() + QStringLiteral("/cloud/host.sqlite")));
    CloudStore store(database);
    CloudPublisher publisher(store, clock);
    // The parent of all the project folders written above, so one entry covers all 50.
    publisher.addSharedFolder(home + QStringLiteral("/Projekte"));
    AttachmentStore attachments(clock);
    attachments.refresh();
    AlwaysAllowStore alwaysAllow;
    RemoteCommandExecutor executor(publisher, attachments, alwaysAllow, store, clock);
    UpdateChecker updates(clock, UpdateSettings::forThisBuild(dir.path() + QStringLiteral("/host.lock")));
    DbusSleepInhibitor inhibitor(QDBusConnection::sessionBus(), QDBusConnection::systemBus());
    LogindWakeMonitor wake(QDBusConnection::systemBus());
    AwakeKeeper awakeKeeper(inhibitor, wake, std::make_unique<LinuxNetworkPathMonitor>());
    SystemTrayIcon tray;
    DialogFolderChooser folderChooser;
    DesktopOpener opener;
    XdgLoginItem loginItem(QCoreApplication::applicationFilePath());
    DesktopShell shell({publisher, executor, attachments, alwaysAllow, awakeKeeper, updates, clock},
                       {tray, folderChooser, opener, loginItem});

    shell.openMainWindow();
    SessionListView& window = *shell.window();
    // Summed over the projects, because the model groups its sessions by project.
    const auto sessions = [&] {
        int count = 0;
        for (const ProjectSummary& p : window.model()->projects()) count += int(p.sessions.size());
        return count;
    };
    // The list fills while events run, so the count is polled. Measuring earlier would report a
    // list that is only partly loaded.
    if (!waitFor([&] { return sessions() == kProjects * kSessionsPerProject; })) {
        std::fprintf(stderr, "the list did not reach %d sessions (%d)\n", kProjects * kSessionsPerProject, sessions());
        return 1;
    }
    settle();
    // Taken before the console opens, so the first printed line covers the list and the panel
    // alone.
    const Memory listed = memory();

    const QString consoleID = QFileInfo(consoleFile).completeBaseName();
    const QModelIndex row = window.model()->sessionRow(consoleID);
    if (!row.isValid()) {
        std::fprintf(stderr, "the console's session %s is not listed\n", qPrintable(consoleID));
        return 1;
    }
    // Both lookups depend on the row checked above; the session pointer is dereferenced without a
    // test of its own.
    window.openSession(window.model()->path(row), *window.model()->session(row));
    // The console is tested for null on each round, and the comparison is "at least", so a model
    // that holds more items than the transcript has lines also passes.
    if (!waitFor([&] { return window.console() && window.console()->model()->items().size() >= kConsoleItems; })) {
        std::fprintf(stderr, "the console did not load %d items\n", kConsoleItems);
        return 1;
    }
    settle(600);
    // The peak here covers the whole run so far, including writing the transcripts and filling the
    // list. The anonymous part is the current value with the console open.
    const Memory host = memory();

    // Both stay 0 if the child does not finish within 60 seconds or prints nothing readable; the
    // ratio at the end is then left out instead of dividing by zero.
    double anchorPeak = 0, anchorAnon = 0;
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--anchor")});
    if (child.waitForFinished(60'000)) std::sscanf(child.readAllStandardOutput().constData(), "%lf %lf", &anchorPeak, &anchorAnon);

    std::printf("host, list of %d sessions and the panel: RSS %.1f MB, anonymous %.1f MB\n",
                kProjects * kSessionsPerProject, listed.rssMB, listed.anonMB);
    std::printf("host, with a console of %d items:      peak RSS %.1f MB (goal %.0f), anonymous %.1f MB (goal %.0f)\n",
                kConsoleItems, host.peakMB, kGoalRssMB, host.anonMB, kGoalAnonMB);
    std::printf("anchor, bare widgets list of %d rows:      peak RSS %.1f MB, anonymous %.1f MB\n",
                kProjects * kSessionsPerProject, anchorPeak, anchorAnon);
    if (anchorPeak > 0) std::printf("host / anchor peak RSS: %.2f\n", host.peakMB / anchorPeak);
    // Leaves the console and lets the resulting events run while the shell and its services still
    // exist.
    window.showList();
    settle();
    return 0;
}
