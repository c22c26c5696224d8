#include "platform/async/Background.h"

#include <QThread>
#include <QThreadPool>

namespace pontavo {

QThreadPool& backgroundPool() {
    // Blocking jobs (git, Xcode tools) may run for minutes, so the pool is generous.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool();
        p->setMaxThreadCount(std::max(64, QThread::idealThreadCount() * 4));
        p->setExpiryTimeout(30'000);
        return p;
    }();
    return *pool;
}

void runInPool(std::function<void()> job) {
    backgroundPool().start(std::move(job));
}

} // namespace pontavo
