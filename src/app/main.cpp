// The host's program: one per user, with a menu-bar panel where there is a display and
// headless where there is none.

#include "agent/session/AgentProcesses.h"
#include "app/DefaultsKeys.h"
#include "app/DesktopShell.h"
#include "app/entry/CorvessaHostApp.h"
#include "app/entry/SingleInstance.h"
#include "app/entry/ToolkitTexts.h"
#include "cloud/settings/SessionSettings.h"
#include "cloud/store/CloudStore.h"
#include "platform/DebugLog.h"
#include "platform/Defaults.h"
#include "platform/Error.h"
#include "platform/HeapRelease.h"
#include "platform/Paths.h"
#include "platform/async/Clock.h"
#include "platform/async/Spawn.h"
#include "platform/clouddb/CloudError.h"
#include "platform/clouddb/PostgresCloudDatabase.h"
#include "platform/clouddb/PostgresKeyValueStore.h"
#include "platform/desktop/FolderChooser.h"
#include "platform/desktop/LoginItem.h"
#include "platform/desktop/NetworkPathMonitor.h"
#include "platform/desktop/Opener.h"
#include "platform/desktop/SleepInhibitor.h"
#include "platform/desktop/TrayIcon.h"
#include "platform/desktop/WakeMonitor.h"
#include "publisher/HostVersion.h"

#include <QApplication>
#include <QDBusConnection>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace pontavo;

namespace {

int g_signalPipe[2] = {-1, -1};

void onQuitSignal(int signal) {
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &number, 1);
}

// SIGTERM, SIGINT and SIGHUP end the event loop, so the host ends as after "Beenden". The
// handler only writes to a pipe; children keep the default handling of these signals.
void quitOnSignals(QCoreApplication& app) {
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        unsigned char number = 0;
        while (::read(g_signalPipe[0], &number, 1) == 1) {
            hostLog(QStringLiteral("log"), [number] { return QStringLiteral("Signal %1, Ende").arg(number); });
        }
        app.quit();
    });
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

void printError(const QString& text) {
    const QByteArray bytes = (QStringLiteral("pontavo: ") + text + u'\n').toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
}

// A quit signal that came while the host waited, before its event loop runs.
struct QuitBeforeStart {};

// Waits up to `seconds` for SIGTERM, SIGINT or SIGHUP; throws QuitBeforeStart when one came.
void waitUnlessQuit(int seconds) {
    if (g_signalPipe[0] < 0) return;
    pollfd quitPipe{.fd = g_signalPipe[0], .events = POLLIN, .revents = 0};
    ::poll(&quitPipe, 1, seconds * 1000);
    // Also after an interrupted wait: the handler wrote before the wait returned.
    unsigned char number = 0;
    if (::read(g_signalPipe[0], &number, 1) != 1) return;
    hostLog(QStringLiteral("log"), [number] { return QStringLiteral("Signal %1, Ende").arg(number); });
    throw QuitBeforeStart{};
}

// The cloud database the user chose: a server by its URI (the variable before the user
// default), else the local file. The server is reached only when first used, so a server that
// is down shows as an error of the loops, not as a host that does not start.
CloudStore& chosenStore() {
    QString server = qEnvironmentVariable("PONTAVO_CLOUD_SERVER");
    if (server.isEmpty()) server = Defaults::shared().string(kCloudServerKey).value_or(QString());
    if (server.isEmpty()) return CloudStore::shared();
    static CloudStore* store = [&] {
        auto database = clouddb::PostgresCloudDatabase::open(server);
        hostLog(QStringLiteral("log"), [&] { return QStringLiteral("Cloud-Server ") + database->serverName(); });
        setSharedKeyValueStore(clouddb::PostgresKeyValueStore::open(server));
        return new CloudStore(std::shared_ptr<clouddb::CloudDatabase>(std::move(database)));
    }();
    return *store;
}

// A full disk passes: the database is opened again, at growing intervals, until it opens.
CloudStore& openStoreOnceThereIsRoom() {
    for (int delay = 1;; delay = std::min(delay * 2, 60)) {
        try {
            return chosenStore();
        } catch (const clouddb::CloudError& error) {
            if (error.code() != clouddb::CloudErrorCode::QuotaExceeded) throw;
            hostLog(QStringLiteral("log"), [&] {
                return QStringLiteral("Datenträger voll, neuer Versuch in %1 s: ").arg(delay) +
                    error.debugDescription();
            });
            printError(error.localizedDescription() + QStringLiteral(" Neuer Versuch in %1 s.").arg(delay));
            waitUnlessQuit(delay);
        }
    }
}

// The panel's first build makes the awake keeper; without a display it is made now, so the
// switch still holds. The panel, the window and what they use live as long as the process.
DesktopShell* makeShell(CorvessaHostApp& host, bool headless, QApplication& app) {
    if (headless) {
        host.awakeKeeper();
        return nullptr;
    }
    auto* tray = new SystemTrayIcon;
    auto* folderChooser = new DialogFolderChooser;
    auto* opener = new DesktopOpener;
    auto* loginItem = new XdgLoginItem(QCoreApplication::applicationFilePath());
    return new DesktopShell({host.publisher(), host.executor(), host.attachmentStore(), host.alwaysAllow(),
                             host.awakeKeeper(), host.updates(), Clock::system()},
                            {*tray, *folderChooser, *opener, *loginItem}, [&app] { app.quit(); });
}

} // namespace

int main(int argc, char** argv) {
    limitHeapArenas();
    const bool headless = qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    if (headless) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pontavo"));
    QApplication::setApplicationVersion(QString::fromLatin1(kHostVersion));
    // The host lives in the menu bar: closing its window or a dialog ends nothing.
    QApplication::setQuitOnLastWindowClosed(false);
    installToolkitTexts(&app);

    const bool seeding = CorvessaHostApp::isSeedingRun(app.arguments());
    SingleInstance* instance = nullptr;
    try {
        // Without XDG_RUNTIME_DIR the socket lives in the temporary folder, which must be ours.
        instance = new SingleInstance(SingleInstance::runtimeFolder(), paths::appSupport(), &app);
    } catch (const std::exception& e) {
        printError(localizedText(e));
        return 1;
    }
    try {
        if (!seeding && !instance->acquire()) {
            printError(QStringLiteral("Der Host läuft schon; er zeigt jetzt sein Fenster."));
            return 0;
        }
    } catch (const std::exception& e) {
        printError(localizedText(e));
        return 1;
    }
    quitOnSignals(app);

    // The desktop lives as long as the process, like the models that use it.
    auto* sleepInhibitor = new DbusSleepInhibitor(QDBusConnection::sessionBus(), QDBusConnection::systemBus());
    auto* wakeMonitor = new LogindWakeMonitor(QDBusConnection::systemBus(), &app);
    DesktopCapabilities desktop{*sleepInhibitor, *wakeMonitor,
                                [] { return std::make_unique<LinuxNetworkPathMonitor>(); }};

    CorvessaHostApp* host = nullptr;
    try {
        host = new CorvessaHostApp(openStoreOnceThereIsRoom, Clock::system(), desktop,
                                   UpdateSettings::forThisBuild(instance->lockPath()), app.arguments());
    } catch (const QuitBeforeStart&) {
        return 0;
    } catch (const std::exception& e) {
        hostLog(QStringLiteral("log"), [&] { return QStringLiteral("Start fehlgeschlagen: ") + debugText(e); });
        printError(QStringLiteral("Die Cloud-Datenbank lässt sich nicht öffnen: ") + localizedText(e));
        return 1;
    }

    if (headless) {
        hostLog(QStringLiteral("log"), [] { return QStringLiteral("Kein Bildschirm: der Host läuft ohne Menüleiste und Fenster"); });
    }
    DesktopShell* shell = makeShell(*host, headless, app);
    QObject::connect(instance, &SingleInstance::showPanelRequested, &app, [shell] {
        hostLog(QStringLiteral("log"), [] { return QStringLiteral("Zweiter Start: das Fenster wird gezeigt"); });
        if (shell) shell->showPanel();
    });

    QTimer::singleShot(0, &app, [host] { host->appDelegate().applicationDidFinishLaunching(host->store().database()); });
    const int status = app.exec();
    // "Beenden" and the quit signals end here: no agent outlives its host.
    AgentProcesses::shared().endAll();
    return status;
}
