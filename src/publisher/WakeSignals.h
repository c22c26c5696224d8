#pragma once

#include "platform/async/Stop.h"
#include "platform/async/Task.h"

#include <QString>

namespace pontavo {

// State that the publish pass mirrors has changed: publish now. Heard by the publish loop.
inline const QString publishRequested = QStringLiteral("publishRequested");

// The Mac can reach the cloud again, or the pause state changed: publish, send the heartbeat
// and poll for commands now.
inline const QString hostBecameReachable = QStringLiteral("hostBecameReachable");

// Ends at the first "hostBecameReachable" posted after the call, or at once when `stop` is
// requested (also when it already was). Touches no state; never fails.
Task<void> waitForHostReachable(StopToken stop = {});

} // namespace pontavo
