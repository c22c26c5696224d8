/*
 * Runs one thread that holds a listening connection and calls the callback when other clients send
 * notifications. run() alternates between receive(), which blocks while the connection lives, and
 * sleep() plus connect() once it is lost. Stopping needs two signals, because the thread may be
 * waiting in either place: the eventfd ends the poll, the condition variable ends the sleep.
 */
#include "platform/clouddb/PostgresPushListener.h"

#include "platform/clouddb/PgSchema.h"

#include <QtDebug>

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace pontavo::clouddb {

PostgresPushListener::PostgresPushListener(ServerAddress address, qint64 origin, std::function<void()> onPush)
    : m_address(std::move(address)),
      m_origin(origin),
      m_onPush(std::move(onPush)) {
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Connects on the constructing thread, which waits for the result; null makes run() start with
    // a retry.
    m_first = connect();
    m_thread = std::thread([this] { run(); });
}

PostgresPushListener::~PostgresPushListener() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_stopped.notify_all();
    // The counter is never read back, so the eventfd stays readable and a receive() entered later
    // returns at once too.
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
    m_thread.join();
    ::close(m_wake);
}

std::unique_ptr<PgConnection> PostgresPushListener::connect() {
    try {
        auto db = PgSchema::connect(m_address);
        PgSchema::listen(*db);
        return db;
    } catch (const CloudError& e) {
        qWarning("cloud server: listening failed: %s", qPrintable(e.debugDescription()));
        return nullptr;
    }
}

void PostgresPushListener::push() {
    // An exception leaving the thread function would end the process.
    try {
        m_onPush();
    } catch (...) {}
}

bool PostgresPushListener::sleep(std::chrono::seconds delay) {
    std::unique_lock lock(m_mutex);
    return !m_stopped.wait_for(lock, delay, [this] { return m_stop; });
}

void PostgresPushListener::receive(PgConnection& db) {
    pg_conn* conn = db.raw();
    for (;;) {
        pollfd fds[2] = {{PQsocket(conn), POLLIN, 0}, {m_wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!PQconsumeInput(conn)) return; // the connection is gone
        bool foreign = false;
        while (PGnotify* n = PQnotifies(conn)) {
            // The payload is compared as decimal text. With origin 7, the payloads 7, 9 and 9 give
            // a single push.
            foreign = foreign || QByteArray(n->extra) != QByteArray::number(m_origin);
            PQfreemem(n);
        }
        if (foreign) push();
        if (PQstatus(conn) != CONNECTION_OK) return;
    }
}

void PostgresPushListener::run() {
    std::unique_ptr<PgConnection> db = std::move(m_first);
    auto delay = kFirstRetry;
    for (;;) {
        if (db) {
            receive(*db);
            db.reset();
            // Failed attempts wait 1, 2, 4, 8, 16 and then 30 s, as 32 is capped; a connection
            // that was made starts over at 1.
            delay = kFirstRetry;
        }
        {
            std::lock_guard lock(m_mutex);
            if (m_stop) return;
        }
        if (!sleep(delay)) return;
        db = connect();
        if (db)
            push(); // changes may have come while nobody listened
        else
            delay = std::min(delay * 2, kLongestRetry);
    }
}

} // namespace pontavo::clouddb
