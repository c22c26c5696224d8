#pragma once

#include <QString>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace pontavo::clouddb {

class SqliteConnection;

// Copies a database's write-ahead log back into the file on a thread and connection of its own,
// so that a writer's commit returns after its own write and sync. The writer reports the log's
// size after each commit; past `pages` the thread is woken. Where the log has grown to several
// times that (the thread behind, or unable to copy while a reader keeps an old snapshot), the
// writer copies it itself, as the library's automatic checkpoint does.
class LogCheckpointer {
public:
    static constexpr int kWriterCopiesAt = 4; // times `pages`

    LogCheckpointer(QString path, int pages) : m_path(std::move(path)), m_pages(pages) {}
    // Waits for a checkpoint under way; no thread or connection outlives it.
    ~LogCheckpointer();
    LogCheckpointer(const LogCheckpointer&) = delete;
    LogCheckpointer& operator=(const LogCheckpointer&) = delete;

    // Takes the place of the automatic checkpoint of `writer`'s commits; `writer` outlives this.
    void serve(SqliteConnection& writer);

private:
    // On the writer's thread, right after its commit.
    void afterCommit(SqliteConnection& writer, int logPages) noexcept;
    void run();

    const QString m_path;
    const int m_pages;
    std::mutex m_mutex; // guards the three below
    bool m_pending = false;
    bool m_stop = false;
    std::thread m_thread; // started at the first wake: most instances never need it
    std::condition_variable m_wake;
};

} // namespace pontavo::clouddb
