#pragma once

#include "platform/clouddb/CloudDatabase.h"

#include <memory>

namespace pontavo {

// Turns every push of the cloud database into "cloudZoneChanged", which makes the command
// poll loop look at once.
class AppDelegate {
public:
    // Starts listening for the database's pushes, for the rest of the run.
    void applicationDidFinishLaunching(clouddb::CloudDatabase& database);
    // One post per push, whatever it carries. Any thread.
    static void didReceiveRemoteNotification();

private:
    std::unique_ptr<clouddb::PushListener> m_pushes;
};

} // namespace pontavo
