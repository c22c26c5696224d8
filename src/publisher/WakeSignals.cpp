#include "publisher/WakeSignals.h"

#include "platform/Bus.h"

namespace pontavo {

Task<void> waitForHostReachable(StopToken stop) {
    // Named: GCC 12 destroys temporaries inside a co_await twice.
    Task<bool> heard = Bus::shared().next(hostBecameReachable, std::move(stop));
    co_await std::move(heard);
}

} // namespace pontavo
