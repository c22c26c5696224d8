// The host's program: one per user, with a menu-bar panel where there is a display and
// headless where there is none.

#include "app/DesktopShell.h"
#include "app/entry/CorvessaHostApp.h"
#include "app/entry/SingleInstance.h"
#include "cloud/store/CloudStore.h"
#include "platform/DebugLog.h"
#include "platform/Error.h"
#include "platform/Paths.h"
#include "platform/async/Clock.h"
#include "platform/async/Spawn.h"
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

#include <csignal>
#include <cstdio>

#include <fcntl.h>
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

} // namespace

int main(int argc, char** argv) {
    const bool headless = qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    if (headless) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pontavo"));
    QApplication::setApplicationVersion(QString::fromLatin1(kHostVersion));
    // The host lives in the menu bar: closing its window or a dialog ends nothing.
    QApplication::setQuitOnLastWindowClosed(false);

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
        host = new CorvessaHostApp([]() -> CloudStore& { return CloudStore::shared(); }, Clock::system(), desktop,
                                   UpdateSettings::forThisBuild(instance->lockPath()), app.arguments());
    } catch (const std::exception& e) {
        hostLog(QStringLiteral("log"), [&] { return QStringLiteral("Start fehlgeschlagen: ") + debugText(e); });
        printError(QStringLiteral("Die Cloud-Datenbank lässt sich nicht öffnen: ") + localizedText(e));
        return 1;
    }

    if (headless) {
        hostLog(QStringLiteral("log"), [] { return QStringLiteral("Kein Bildschirm: der Host läuft ohne Menüleiste und Fenster"); });
    }
    // The panel's first build makes the awake keeper; without a display it is made now, so the
    // switch still holds. The panel, the window and what they use live as long as the process.
    DesktopShell* shell = nullptr;
    if (headless) {
        host->awakeKeeper();
    } else {
        auto* tray = new SystemTrayIcon;
        auto* folderChooser = new DialogFolderChooser;
        auto* opener = new DesktopOpener;
        auto* loginItem = new XdgLoginItem(QCoreApplication::applicationFilePath());
        shell = new DesktopShell({host->publisher(), host->executor(), host->attachmentStore(), host->alwaysAllow(),
                                  host->awakeKeeper(), host->updates(), Clock::system()},
                                 {*tray, *folderChooser, *opener, *loginItem}, [&app] { app.quit(); });
    }
    QObject::connect(instance, &SingleInstance::showPanelRequested, &app, [shell] {
        hostLog(QStringLiteral("log"), [] { return QStringLiteral("Zweiter Start: das Fenster wird gezeigt"); });
        if (shell) shell->showPanel();
    });

    QTimer::singleShot(0, &app, [host] { host->appDelegate().applicationDidFinishLaunching(host->store().database()); });
    return app.exec();
}
