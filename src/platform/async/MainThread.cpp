/*
 * Queues work on the thread of the Qt application object and tells whether the caller is on it;
 * without that object, no thread counts as main.
 */
#include "platform/async/MainThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace pontavo {

void postToMain(std::function<void()> fn) {
    auto* app = QCoreApplication::instance();
    if (!app) return; // shutting down: nothing left to resume
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

bool isMainThread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

} // namespace pontavo
