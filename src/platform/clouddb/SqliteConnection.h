#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace pontavo::clouddb {

// One SQLite connection with cached statements. Every value goes in as a bound parameter.
// Not thread-safe: the owner serialises its use. Failures throw CloudError.
class SqliteConnection {
public:
    // Opens an existing or empty file (never follows a link) with a busy timeout, so that
    // other processes holding a lock are waited for instead of failing at once.
    static std::unique_ptr<SqliteConnection> open(const QString& path);
    ~SqliteConnection();

    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    // Runs statements without parameters (schema, pragmas, transaction control).
    void exec(const char* sql);
    // The same for statements that take no notice of the busy handler (switching the journal
    // mode): retried while another connection holds the lock, within the usual lock wait.
    void execWaitingForLocks(const char* sql);

    // A text's UTF-8, as toUtf8 makes it; short ASCII (record names, types and tags mostly are)
    // is converted on the stack.
    class Utf8 {
    public:
        explicit Utf8(const QString& text);
        Utf8(const Utf8&) = delete;
        Utf8& operator=(const Utf8&) = delete;
        std::string_view view() const { return m_view; }

    private:
        static constexpr qsizetype kOnStack = 256;
        char m_ascii[kOnStack];
        QByteArray m_converted;
        std::string_view m_view;
    };

    // A cached statement, reset and with its bindings cleared; reset again when it goes.
    class Statement {
    public:
        Statement(SqliteConnection& db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}
        ~Statement();
        Statement(const Statement&) = delete;
        Statement& operator=(const Statement&) = delete;

        Statement& bind(int index, const QString& value);
        Statement& bind(int index, qint64 value);
        Statement& bind(int index, const QByteArray& value); // as a blob
        Statement& bindUtf8(int index, std::string_view utf8);
        // Without a copy: the caller keeps the bytes unchanged until the statement has stepped.
        Statement& bindTextInPlace(int index, std::string_view utf8);
        Statement& bindBlobInPlace(int index, const QByteArray& value);
        Statement& bindNull(int index);

        bool step(); // true while a row is available
        void run();  // steps once and expects no row
        // Ready to step again, for one statement run in a loop; the bindings stay.
        void reset();

        bool isNull(int column) const;
        qint64 int64(int column) const;
        QString text(int column) const;
        QByteArray blob(int column) const;

    private:
        // `copy`: SQLite keeps a copy of its own; else the caller keeps the bytes.
        Statement& bindText(int index, std::string_view utf8, bool copy);
        Statement& bindBlob(int index, const QByteArray& value, bool copy);

        SqliteConnection& m_db;
        sqlite3_stmt* m_stmt;
    };
    Statement prepare(const char* sql);

    // A write transaction takes the write lock at its start (BEGIN IMMEDIATE), so two
    // processes never both read and then collide when they upgrade to writing. A read
    // transaction sees one consistent snapshot. Rolled back unless committed.
    class Transaction {
    public:
        enum class Kind { Read, Write };
        Transaction(SqliteConnection& db, Kind kind);
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        void commit();

    private:
        SqliteConnection& m_db;
        Kind m_kind;
        bool m_open = true;
    };

    // Called after each committed write transaction of this connection.
    void setAfterWriteCommit(std::function<void()> hook) { m_afterWriteCommit = std::move(hook); }
    // Called after each commit of this connection (a single statement's too) with the pages the
    // write-ahead log holds. Takes the place of the library's automatic checkpoint: the hook
    // decides when and where the log is copied back. Must not throw.
    void setAfterLogCommit(std::function<void(int pages)> hook);

    struct CheckpointOutcome {
        int rc = 0;          // SQLite's code; busy while another connection checkpoints
        int logPages = 0;    // in the log
        int copiedPages = 0; // of those, in the database file now
    };
    // A passive checkpoint: copies what no reader still needs and waits for nobody. Never throws.
    CheckpointOutcome checkpoint();

    int changes() const;
    [[noreturn]] void fail(int rc, const char* what) const;

private:
    SqliteConnection(sqlite3* db, QString path) : m_db(db), m_path(std::move(path)) {}
    sqlite3* m_db;
    QString m_path;
    std::map<std::string, sqlite3_stmt*> m_statements;
    std::chrono::steady_clock::time_point m_busySince;
    std::function<void()> m_afterWriteCommit;
    std::function<void(int)> m_afterLogCommit;
};

} // namespace pontavo::clouddb
