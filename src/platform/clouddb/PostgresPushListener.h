#pragma once

#include "platform/clouddb/CloudDatabase.h"
#include "platform/clouddb/ServerAddress.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace pontavo::clouddb {

class PgConnection;

// Listens on the user's channel on a connection of its own, in a thread that waits on the
// socket. A lost connection is opened again after 1 s, then after twice as long each time up
// to 30 s; each reconnect is reported as a push, since changes may have come meanwhile.
// Notifications this client sent itself (its origin) are not reported.
class PostgresPushListener : public PushListener {
public:
    PostgresPushListener(ServerAddress address, qint64 origin, std::function<void()> onPush);
    ~PostgresPushListener() override;

    static constexpr std::chrono::seconds kFirstRetry{1};
    static constexpr std::chrono::seconds kLongestRetry{30};

private:
    void run();
    // Waits for notifications until the connection is lost or the listener stops.
    void receive(PgConnection& db);
    // Opens and starts listening; null when the server cannot be reached.
    std::unique_ptr<PgConnection> connect();
    void push();
    // False when stopped meanwhile.
    bool sleep(std::chrono::seconds delay);

    const ServerAddress m_address;
    const qint64 m_origin;
    std::function<void()> m_onPush;
    std::unique_ptr<PgConnection> m_first; // opened by the constructor, so later changes are heard
    int m_wake = -1;                       // an eventfd that ends the socket wait
    std::mutex m_mutex;
    std::condition_variable m_stopped;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace pontavo::clouddb
