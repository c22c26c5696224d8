#include "publisher/WakeSignals.h"

#include "platform/Bus.h"

namespace pontavo {

Task<void> waitForHostReachable(StopToken stop) {
    // Named first: GCC 12 and co_await temporaries (CONTRIBUTING.md).
    Task<bool> heard = Bus::shared().next(hostBecameReachable, std::move(stop));
    co_await std::move(heard);
}

} // namespace pontavo
