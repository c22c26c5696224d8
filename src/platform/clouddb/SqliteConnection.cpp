/*
 * Wraps one SQLite handle: opens the file, keeps prepared statements for reuse, runs transactions
 * and turns result codes into CloudError. prepare() lends out a cached sqlite3_stmt as a
 * Statement, which binds, steps and reads columns, and resets it when destroyed. Errors from exec,
 * prepare, bind and step go through fail(), which always throws; checkpoint() returns its code
 * instead. The handle is opened without SQLite's own mutex, so two threads must not use a
 * connection at the same time.
 */
#include "platform/clouddb/SqliteConnection.h"

#include "platform/clouddb/CloudError.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <chrono>
#include <thread>

#include <sqlite3.h>

namespace pontavo::clouddb {

namespace {
// Long enough for any other process's write transaction; what still finds the file locked
// after this is reported as a busy zone with a retry hint.
constexpr auto kBusyTimeout = std::chrono::seconds(10);

// Retries often and with jitter: SQLite's own backoff grows to 100 ms sleeps, so a process
// that writes in a loop keeps winning the lock over one that waits.
int onBusy(void* arg, int count) {
    auto* since = static_cast<std::chrono::steady_clock::time_point*>(arg);
    const auto now = std::chrono::steady_clock::now();
    // The count is 0 on the first call for a lock conflict, which starts the clock for that wait.
    if (count == 0) *since = now;
    // Returning 0 ends the retries, and the waiting call gets SQLITE_BUSY.
    if (now - *since > kBusyTimeout) return 0;
    // Sleeps 200 to 999 microseconds.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + QRandomGenerator::global()->bounded(800)));
    return 1;
}
} // namespace

std::unique_ptr<SqliteConnection> SqliteConnection::open(const QString& path) {
    sqlite3* db = nullptr;
    // SQLite's no-follow flag refuses a link anywhere in the path; only the file itself must
    // not be one, so the folder is resolved first (a linked data folder or home is common).
    const QFileInfo info(path);
    // Empty when the folder doesn't exist; the unresolved path is then used and the open reports
    // the error. With /home/u/data linked to /mnt/d, /home/u/data/c.db opens as /mnt/d/c.db.
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    const QString resolved = folder.isEmpty() ? info.absoluteFilePath() : folder + u'/' + info.fileName();
    const QByteArray native = QFile::encodeName(resolved);
    const int rc = sqlite3_open_v2(native.constData(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                                       SQLITE_OPEN_NOFOLLOW,
                                   nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed.
        // It is null only when SQLite could not allocate it, and closing null does nothing.
        const QString message = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        throw CloudError::make(CloudErrorCode::InternalError,
                               QStringLiteral("opening %1 failed: %2 (%3)").arg(path, message, QString::number(rc)));
    }
    // Extended codes carry the primary code in the low byte, hence the 0xff masks elsewhere:
    // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY.
    sqlite3_extended_result_codes(db, 1);
    std::unique_ptr<SqliteConnection> connection(new SqliteConnection(db, path));
    // SQLite keeps this pointer. It stays valid because the connection lives on the heap and
    // doesn't move with its unique_ptr.
    sqlite3_busy_handler(db, onBusy, &connection->m_busySince);
    return connection;
}

SqliteConnection::~SqliteConnection() {
    // Finalized before closing, as sqlite3_close_v2 keeps the database open while statements
    // remain.
    for (auto& [sql, stmt] : m_statements) sqlite3_finalize(stmt);
    sqlite3_close_v2(m_db);
}

void SqliteConnection::fail(int rc, const char* what) const {
    const QString debug = QStringLiteral("%1 on %2: %3 (%4)")
                              .arg(QString::fromUtf8(what), m_path, QString::fromUtf8(sqlite3_errmsg(m_db)),
                                   QString::number(rc));
    // SQLite reports a full disk as such only for its own writes; making the shared-memory file
    // at the start of the write-ahead log fails as an I/O error with the system's code.
    const int systemError = sqlite3_system_errno(m_db);
    const bool noRoom = (rc & 0xff) == SQLITE_FULL ||
        (((rc & 0xff) == SQLITE_IOERR || (rc & 0xff) == SQLITE_CANTOPEN) &&
         (systemError == ENOSPC || systemError == EDQUOT));
    if (noRoom) {
        throw CloudError(CloudErrorCode::QuotaExceeded, QStringLiteral("Der Datenträger der Cloud-Datenbank ist voll."),
                         debug);
    }
    switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: throw CloudError::make(CloudErrorCode::ZoneBusy, debug, 1.0);
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: throw CloudError::make(CloudErrorCode::BadDatabase, debug);
    default: throw CloudError::make(CloudErrorCode::InternalError, debug);
    }
}

void SqliteConnection::exec(const char* sql) {
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(rc, sql);
}

// SQLite doesn't call the busy handler for every conflict; where waiting could deadlock it returns
// SQLITE_BUSY at once. This loop therefore retries by itself. A script of several statements
// starts again from its first one, so it must bear repetition.
void SqliteConnection::execWaitingForLocks(const char* sql) {
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0;; ++round) {
        const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) return;
        const bool busy = (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
        if (!busy || std::chrono::steady_clock::now() - start > kBusyTimeout) fail(rc, sql);
        // Short at first (another process is mostly just creating the file), then calmer.
        const int maxMicros = round < 20 ? 1000 : 20000;
        // Waits 200 to 1199 microseconds in rounds 0 to 19, then up to about 20 ms.
        std::this_thread::sleep_for(std::chrono::microseconds(200 + QRandomGenerator::global()->bounded(maxMicros)));
    }
}

SqliteConnection::Statement SqliteConnection::prepare(const char* sql) {
    auto it = m_statements.find(sql);
    // Compiled on first use and kept until the connection closes. A second request for the same
    // SQL gets the same sqlite3_stmt, so two live Statements for it would share bindings and
    // position.
    if (it == m_statements.end()) {
        sqlite3_stmt* stmt = nullptr;
        const int rc = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        if (rc != SQLITE_OK) fail(rc, sql);
        it = m_statements.emplace(sql, stmt).first;
    }
    return Statement(*this, it->second);
}

int SqliteConnection::changes() const { return sqlite3_changes(m_db); }

void SqliteConnection::setAfterLogCommit(std::function<void(int pages)> hook) {
    m_afterLogCommit = std::move(hook);
    const auto call = [](void* arg, sqlite3*, const char*, int pages) {
        (*static_cast<std::function<void(int)>*>(arg))(pages);
        return SQLITE_OK;
    };
    // SQLite takes a plain function pointer, so the std::function travels as the argument. An
    // empty one unregisters the hook, since calling it would throw. SQLite's automatic checkpoints
    // use this same hook slot, so setting it either way turns them off.
    sqlite3_wal_hook(m_db, m_afterLogCommit ? +call : nullptr, &m_afterLogCommit);
}

SqliteConnection::CheckpointOutcome SqliteConnection::checkpoint() {
    CheckpointOutcome out;
    // Passive mode copies what it can without waiting for readers or writers. 100 log pages with
    // 60 copied leave 40 to do.
    out.rc = sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &out.logPages, &out.copiedPages);
    return out;
}

SqliteConnection::Statement::~Statement() {
    // Resetting ends the statement's read and keeps its bindings; clearing them then drops
    // pointers to callers' memory that in-place binds left in the cached statement.
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

SqliteConnection::Utf8::Utf8(const QString& text) {
    const qsizetype n = text.size();
    // Short ASCII text needs no allocation, as each character is one byte. At the first other
    // character the whole text is converted instead: "Zoë" stops at index 2 and becomes 4 bytes.
    // The view may point into this object and must not outlive it.
    if (n <= kOnStack) {
        const QChar* in = text.constData();
        qsizetype i = 0;
        for (; i < n && in[i].unicode() < 0x80; ++i) m_ascii[i] = char(in[i].unicode());
        if (i == n) {
            m_view = std::string_view(m_ascii, size_t(n));
            return;
        }
    }
    m_converted = text.toUtf8();
    m_view = std::string_view(m_converted.constData(), size_t(m_converted.size()));
}

namespace {
// Never NULL: an empty text or blob stays an empty value.
const char kEmpty = 0;
} // namespace

// Parameters count from 1, result columns from 0. The converted text dies with this call, so
// SQLite has to copy it.
SqliteConnection::Statement& SqliteConnection::Statement::bind(int index, const QString& value) {
    const Utf8 utf8(value);
    return bindUtf8(index, utf8.view());
}

SqliteConnection::Statement& SqliteConnection::Statement::bindUtf8(int index, std::string_view utf8) {
    return bindText(index, utf8, true);
}

// SQLite keeps only the pointer: the bytes must stay unchanged until the parameter is bound anew
// or the Statement is gone.
SqliteConnection::Statement& SqliteConnection::Statement::bindTextInPlace(int index, std::string_view utf8) {
    return bindText(index, utf8, false);
}

SqliteConnection::Statement& SqliteConnection::Statement::bindText(int index, std::string_view utf8, bool copy) {
    // SQLite binds a null pointer as SQL NULL, and an empty view may hold one.
    const int rc = sqlite3_bind_text64(m_stmt, index, utf8.empty() ? &kEmpty : utf8.data(),
                                       static_cast<sqlite3_uint64>(utf8.size()), copy ? SQLITE_TRANSIENT : SQLITE_STATIC,
                                       SQLITE_UTF8);
    if (rc != SQLITE_OK) m_db.fail(rc, "bind");
    return *this;
}

SqliteConnection::Statement& SqliteConnection::Statement::bind(int index, qint64 value) {
    const int rc = sqlite3_bind_int64(m_stmt, index, value);
    if (rc != SQLITE_OK) m_db.fail(rc, "bind");
    return *this;
}

SqliteConnection::Statement& SqliteConnection::Statement::bind(int index, const QByteArray& value) {
    return bindBlob(index, value, true);
}

SqliteConnection::Statement& SqliteConnection::Statement::bindBlobInPlace(int index, const QByteArray& value) {
    return bindBlob(index, value, false);
}

SqliteConnection::Statement& SqliteConnection::Statement::bindBlob(int index, const QByteArray& value, bool copy) {
    const int rc = sqlite3_bind_blob64(m_stmt, index, value.isEmpty() ? &kEmpty : value.constData(),
                                       static_cast<sqlite3_uint64>(value.size()), copy ? SQLITE_TRANSIENT : SQLITE_STATIC);
    if (rc != SQLITE_OK) m_db.fail(rc, "bind");
    return *this;
}

SqliteConnection::Statement& SqliteConnection::Statement::bindNull(int index) {
    const int rc = sqlite3_bind_null(m_stmt, index);
    if (rc != SQLITE_OK) m_db.fail(rc, "bind");
    return *this;
}

// True means a row is ready to read, false that the statement is done; anything else throws.
bool SqliteConnection::Statement::step() {
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    m_db.fail(rc, sqlite3_sql(m_stmt));
}

// Steps to the end and discards any rows, as a statement that returns rows isn't finished after
// one step.
void SqliteConnection::Statement::run() {
    while (step()) {
    }
}

// Needed before binding or running again within one Statement; the bindings stay. The ignored
// result would only repeat an error step() has already thrown.
void SqliteConnection::Statement::reset() { sqlite3_reset(m_stmt); }

bool SqliteConnection::Statement::isNull(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }

qint64 SqliteConnection::Statement::int64(int column) const { return sqlite3_column_int64(m_stmt, column); }

QString SqliteConnection::Statement::text(int column) const {
    // Fetched before the length, because this call may convert the value to UTF-8 and change its
    // size. The result is a copy, so it survives the next step.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    return QString::fromUtf8(data, sqlite3_column_bytes(m_stmt, column));
}

QByteArray SqliteConnection::Statement::blob(int column) const {
    // SQLite gives a null pointer for NULL and for an empty blob alike; isNull() tells them apart.
    const void* data = sqlite3_column_blob(m_stmt, column);
    return QByteArray(static_cast<const char*>(data), sqlite3_column_bytes(m_stmt, column));
}

SqliteConnection::Transaction::Transaction(SqliteConnection& db, Kind kind) : m_db(db), m_kind(kind) {
    // IMMEDIATE takes the write lock now, so waiting happens here and not halfway through, where a
    // read turning into a write can fail at once. DEFERRED fixes its snapshot at the first read.
    // If this throws, the destructor doesn't run and nothing is rolled back.
    m_db.exec(kind == Kind::Write ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

SqliteConnection::Transaction::~Transaction() {
    // Calls SQLite directly because exec() could throw out of a destructor.
    if (m_open) sqlite3_exec(m_db.m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqliteConnection::Transaction::commit() {
    m_db.exec("COMMIT");
    // Reached only after a successful COMMIT; a failed one throws and leaves the rollback to the
    // destructor.
    m_open = false;
    // Runs with the transaction already closed, so an exception from the callback can't undo the
    // commit.
    if (m_kind == Kind::Write && m_db.m_afterWriteCommit) m_db.m_afterWriteCommit();
}

} // namespace pontavo::clouddb
