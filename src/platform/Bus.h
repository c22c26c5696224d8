#pragma once

#include "platform/async/Stop.h"
#include "platform/async/Task.h"

#include <QString>

#include <memory>
#include <mutex>
#include <vector>

namespace pontavo {

// The process-wide in-process notifications. The names are declared by the subsystems
// that own them.
class Bus {
public:
    static Bus& shared();

    // Safe from any thread. Wakes only the waits that began before this call.
    void post(const QString& name);

    // Ends when `name` is posted after this call (true) or when `stop` is requested (false).
    // The wait begins at the call itself, not at the first resumption.
    Task<bool> next(QString name, StopToken stop = {});

    struct Waiter;

private:
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Waiter>> m_waiters;
};

} // namespace pontavo
