/*
 * Builds the host's models in the order in which they need each other, then starts the loops that
 * use them. The log comes first, then the store; the publisher, the attachment store and the rules
 * must exist before the command executor, which is given all three. A seeding run builds the same
 * models but starts none of the loops. The awake keeper stands apart and is made on first request.
 */
#include "app/entry/CorvessaHostApp.h"

#include "agent/session/AgentProcesses.h"
#include "cloud/store/CloudStore.h"
#include "cloud/store/SchemaSeeding.h"
#include "platform/DebugLog.h"
#include "platform/async/Background.h"
#include "platform/async/Spawn.h"
#include "platform/desktop/NetworkPathMonitor.h"

#include <QCoreApplication>
#include <QPointer>

namespace pontavo {

namespace {

// Agents a killed run left behind end now, not only when their session is resumed.
Task<void> endAgentsOfEarlierRuns() {
    auto end = [] { AgentProcesses::shared().endEarlierRuns(); };
    co_await inBackground(std::move(end));
}

Task<void> seedAndExit(CloudStore& store) {
    const SchemaSeedingResult result = co_await seedSchema(store);
    // The status set here is what the event loop returns, and main passes it on as the exit code
    // of the process.
    QCoreApplication::exit(result.exitStatus);
}

} // namespace

bool CorvessaHostApp::isSeedingRun(const QStringList& arguments) {
    return arguments.contains(QStringLiteral("--seed-schema"));
}

CloudPublisher::VersionProvider CorvessaHostApp::availableUpdateVersion(UpdateChecker& updates) {
    // The publisher keeps this closure, so it holds a QPointer, which turns null when the checker
    // is destroyed, and not a bare reference.
    return [checker = QPointer<UpdateChecker>(&updates)]() -> std::optional<QString> {
        if (!checker) return std::nullopt;
        if (const auto* available = std::get_if<UpdateChecker::Available>(&checker->state())) {
            return available->release.version;
        }
        return std::nullopt;
    };
}

CorvessaHostApp::CorvessaHostApp(const std::function<CloudStore&()>& openStore, Clock& clock,
                                 DesktopCapabilities desktop, UpdateSettings updateSettings,
                                 const QStringList& arguments)
    : m_desktop(std::move(desktop)) {
    // The keeper stays unmade until something first asks for it.
    DebugLog::shared().enable(DebugLog::defaultFile());
    hostLog(QStringLiteral("log"), [] { return QStringLiteral("Start, Prozess %1").arg(QCoreApplication::applicationPid()); });
    CloudStore& store = openStore();
    m_store = &store;
    m_publisher = std::make_unique<CloudPublisher>(store, clock);
    m_attachmentStore = std::make_unique<AttachmentStore>(clock);
    m_attachmentStore->refresh();
    m_alwaysAllow = std::make_unique<AlwaysAllowStore>();
    m_executor = std::make_unique<RemoteCommandExecutor>(*m_publisher, *m_attachmentStore, *m_alwaysAllow, store, clock);
    m_updates = std::make_unique<UpdateChecker>(clock, std::move(updateSettings));
    // Needs both objects, and comes before the publisher is started below.
    m_publisher->setUpdateVersionProvider(availableUpdateVersion(*m_updates));

    // A seeding run does not take the single-instance lock, so a real host may be running beside
    // it; starting the executor here could run that host's commands a second time.
    if (isSeedingRun(arguments)) {
        spawn(seedAndExit(store));
        return;
    }
    spawn(endAgentsOfEarlierRuns());
    spawn(m_publisher->start());
    spawn(m_executor->start());
    spawn(m_updates->runPeriodicChecks());
}

AwakeKeeper& CorvessaHostApp::awakeKeeper() {
    if (!m_awakeKeeper) {
        m_awakeKeeper = std::make_unique<AwakeKeeper>(m_desktop.sleepInhibitor, m_desktop.wakeMonitor,
                                                      m_desktop.makeNetworkPathMonitor());
    }
    return *m_awakeKeeper;
}

} // namespace pontavo
