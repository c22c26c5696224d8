#include "platform/clouddb/LogCheckpointer.h"

#include "platform/clouddb/SqliteConnection.h"

#include <memory>

namespace pontavo::clouddb {

namespace {

std::unique_ptr<SqliteConnection> openForCheckpoints(const QString& path) {
    auto db = SqliteConnection::open(path);
    // The copy is synced before the log starts over, whatever the library's build default.
    db->exec("PRAGMA synchronous = FULL");
    // A connection that has read nothing has not opened the log yet and would copy nothing.
    auto st = db->prepare("PRAGMA user_version");
    st.step();
    return db;
}

} // namespace

LogCheckpointer::~LogCheckpointer() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
}

void LogCheckpointer::serve(SqliteConnection& writer) {
    writer.setAfterLogCommit([this, &writer](int pages) { afterCommit(writer, pages); });
}

void LogCheckpointer::afterCommit(SqliteConnection& writer, int logPages) noexcept {
    if (logPages < m_pages) return;
    if (logPages < kWriterCopiesAt * m_pages) {
        try {
            std::lock_guard lock(m_mutex);
            m_pending = true;
            if (!m_thread.joinable()) m_thread = std::thread([this] { run(); });
            m_wake.notify_one();
            return;
        } catch (const std::exception&) {
            // No thread to be had: copied here instead.
        }
    }
    writer.checkpoint(); // busy while the thread copies: it is not stuck, only behind
}

void LogCheckpointer::run() {
    std::unique_ptr<SqliteConnection> db;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_pending || m_stop; });
        // A close copies the rest itself.
        if (m_stop) return;
        m_pending = false;
        lock.unlock();
        try {
            if (!db) db = openForCheckpoints(m_path);
            db->checkpoint();
        } catch (const std::exception&) {
            // Opened again at the next wake; meanwhile the writer copies once the log is long.
            db.reset();
        }
        lock.lock();
    }
}

} // namespace pontavo::clouddb
