#pragma once

#include "agent/allow/AlwaysAllowStore.h"
#include "app/AwakeKeeper.h"
#include "app/entry/AppDelegate.h"
#include "app/updates/UpdateChecker.h"
#include "publisher/CloudPublisher.h"
#include "remote/attachments/AttachmentStore.h"
#include "remote/executor/RemoteCommandExecutor.h"

#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace pontavo {

class NetworkPathMonitor;
class SleepInhibitor;
class WakeMonitor;

// What the host uses of the desktop; the entry passes the machine's, tests their fakes.
struct DesktopCapabilities {
    SleepInhibitor& sleepInhibitor;
    WakeMonitor& wakeMonitor;
    std::function<std::unique_ptr<NetworkPathMonitor>()> makeNetworkPathMonitor;
};

// The application: builds the long-lived models once, in a fixed order, and starts the publish,
// command and update loops (or, with "--seed-schema", only the schema seeding). Lives as long
// as the process; nothing of it is ever released.
class CorvessaHostApp {
public:
    // `openStore` gives the cloud store once the host log runs; its error ends the start-up.
    CorvessaHostApp(const std::function<CloudStore&()>& openStore, Clock& clock, DesktopCapabilities desktop,
                    UpdateSettings updateSettings, const QStringList& arguments);

    static bool isSeedingRun(const QStringList& arguments);

    AppDelegate& appDelegate() { return m_appDelegate; }
    CloudStore& store() { return *m_store; }
    CloudPublisher& publisher() { return *m_publisher; }
    RemoteCommandExecutor& executor() { return *m_executor; }
    AttachmentStore& attachmentStore() { return *m_attachmentStore; }
    AlwaysAllowStore& alwaysAllow() { return *m_alwaysAllow; }
    UpdateChecker& updates() { return *m_updates; }
    // Made on the first call: the panel's first build, or the start of a host without panel.
    AwakeKeeper& awakeKeeper();

    // The version of an available update; none in every other state or once the checker is gone.
    static CloudPublisher::VersionProvider availableUpdateVersion(UpdateChecker& updates);

private:
    AppDelegate m_appDelegate;
    CloudStore* m_store = nullptr;
    DesktopCapabilities m_desktop;
    std::unique_ptr<AwakeKeeper> m_awakeKeeper;
    std::unique_ptr<CloudPublisher> m_publisher;
    std::unique_ptr<AttachmentStore> m_attachmentStore;
    std::unique_ptr<AlwaysAllowStore> m_alwaysAllow;
    std::unique_ptr<RemoteCommandExecutor> m_executor;
    std::unique_ptr<UpdateChecker> m_updates;
};

} // namespace pontavo
