#include "platform/clouddb/LocalCloudDatabase.h"

#include "platform/async/Clock.h"
#include "platform/clouddb/ChangeNotice.h"
#include "platform/clouddb/ChangeTokens.h"
#include "platform/clouddb/CloudFile.h"
#include "platform/clouddb/FieldCodec.h"
#include "platform/clouddb/RequestRules.h"
#include "platform/clouddb/SqliteConnection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QUuid>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <ctime>
#include <limits>
#include <set>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pontavo::clouddb {

namespace {

using Tx = SqliteConnection::Transaction;

// Where the file system cannot be watched: often enough that a push reaches another process
// well within a second.
constexpr auto kPushPollInterval = std::chrono::milliseconds(200);
// A look that finds the database's files as the last one did is skipped only once they have
// stayed so this long: a writer writes its log before its commit shows in the log's index, and
// a slow one may be seen between the two. Now and then a look is never skipped.
constexpr qint64 kSettledFilesNs = 2'000'000'000;
constexpr int kSkippedLooksAtMost = 30;
// How many recent write transactions the push log remembers.
constexpr int kChangeLogKeep = 1000;
// An unreferenced asset copy younger than this may belong to another process's request
// that has not committed yet.
constexpr qint64 kOrphanAssetAgeSecs = 3600;

QDateTime fromMs(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC); }

struct ZoneRow {
    qint64 id = 0;
    qint64 horizon = 0;
};

std::optional<ZoneRow> findZone(SqliteConnection& db, const ZoneID& zone) {
    auto st = db.prepare("SELECT id, horizon FROM zones WHERE name = ?1 AND owner = ?2");
    st.bind(1, zone.zoneName).bind(2, zone.ownerName);
    if (!st.step()) return std::nullopt;
    return ZoneRow{st.int64(0), st.int64(1)};
}

ZoneRow requireZone(SqliteConnection& db, const ZoneID& zone) {
    if (auto row = findZone(db, zone)) return *row;
    throw CloudError::make(CloudErrorCode::ZoneNotFound, QStringLiteral("no zone %1/%2").arg(zone.zoneName, zone.ownerName));
}

// Zones looked up once per request.
class ZoneCache {
public:
    explicit ZoneCache(SqliteConnection& db) : m_db(db) {}
    std::optional<ZoneRow> find(const ZoneID& zone) {
        // A request's records mostly share one zone: the last one found is asked first.
        if (m_last != m_zones.end() && m_last->first == zone) return m_last->second;
        auto it = m_zones.find(zone);
        if (it == m_zones.end()) it = m_zones.emplace(zone, findZone(m_db, zone)).first;
        m_last = it;
        return it->second;
    }

private:
    SqliteConnection& m_db;
    std::map<ZoneID, std::optional<ZoneRow>> m_zones;
    std::map<ZoneID, std::optional<ZoneRow>>::const_iterator m_last = m_zones.end();
};

// What a save or a deletion asks of a stored record: deleted, tag, created, and the fields,
// read only where they are needed.
constexpr const char* kStoredStateSql = "SELECT deleted, tag, created, fields FROM records WHERE zone = ?1 AND name = ?2";

std::optional<StoredRecord> findRecord(SqliteConnection& db, qint64 zone, const QString& name) {
    auto st = db.prepare("SELECT type, tag, created, modified, seq, deleted, fields FROM records "
                         "WHERE zone = ?1 AND name = ?2");
    st.bind(1, zone).bind(2, name);
    if (!st.step()) return std::nullopt;
    return StoredRecord{st.text(0), st.text(1), st.int64(2), st.int64(3), st.int64(4), st.int64(5) != 0, st.blob(6)};
}

qint64 currentSeq(SqliteConnection& db) {
    auto st = db.prepare("SELECT value FROM meta WHERE key = 'seq'");
    return st.step() ? st.int64(0) : 0;
}

QByteArray metaBlob(SqliteConnection& db, const char* key) {
    auto st = db.prepare("SELECT value FROM meta WHERE key = ?1");
    st.bind(1, QString::fromLatin1(key));
    return st.step() ? st.blob(0) : QByteArray();
}

// Only names of the form the store gives its copies are taken as files of the asset folder:
// a name from a tampered file could otherwise point anywhere.
bool isStoreAssetName(const QString& name) {
    static const QRegularExpression form(QStringLiteral("^[0-9a-f]{32}$"));
    return form.match(name).hasMatch();
}

std::set<QString> assetBlobs(const FieldMap& fields) {
    std::set<QString> out;
    for (const auto& [key, value] : fields)
        if (const auto* a = std::get_if<Asset>(&value)) out.insert(a->filePath);
    return out;
}

// A record as the database hands it out: stored asset names become paths inside the asset
// folder, and no key counts as changed.
Record makeRecord(const RecordID& id, const StoredRecord& stored, FieldMap fields,
                  const std::optional<QSet<QString>>& desired, const QString& assetFolder) {
    for (auto it = fields.begin(); it != fields.end();) {
        if (desired && !desired->contains(it->first)) {
            it = fields.erase(it);
            continue;
        }
        if (auto* a = std::get_if<Asset>(&it->second)) a->filePath = assetFolder + u'/' + a->filePath;
        ++it;
    }
    Record r(stored.type, id, std::move(fields));
    r.setServerFields(stored.tag, fromMs(stored.created), fromMs(stored.modified));
    return r;
}

RecordResult readRecord(const RecordID& id, const StoredRecord& stored, const std::optional<QSet<QString>>& desired,
                        const QString& assetFolder) {
    if (desired && desired->isEmpty()) return makeRecord(id, stored, {}, desired, assetFolder);
    auto fields = decodeFields(stored.fields);
    if (!fields) return CloudError::make(CloudErrorCode::InternalError, QStringLiteral("unreadable fields of ") + describe(id));
    for (const auto& [key, value] : *fields) {
        const auto* asset = std::get_if<Asset>(&value);
        if (asset && !isStoreAssetName(asset->filePath)) {
            return CloudError::make(CloudErrorCode::InternalError,
                                    QStringLiteral("asset \"%1\" of %2 names no copy of the store").arg(key, describe(id)));
        }
    }
    return makeRecord(id, stored, std::move(*fields), desired, assetFolder);
}

// The mark of the write transaction whose changes include `seq`; empty for 0, and where the
// trimmed change log (or one written before marks) no longer tells.
QByteArray historyMark(SqliteConnection& db, qint64 seq) {
    auto st = db.prepare("SELECT first, mark FROM change_log WHERE seq >= ?1 ORDER BY seq LIMIT 1");
    st.bind(1, seq);
    if (!st.step() || st.isNull(0) || st.isNull(1) || st.int64(0) > seq) return {};
    return st.blob(1);
}


struct PageQuery {
    const ZoneID& zone;
    qint64 zoneRow = 0;
    qint64 from = 0;
    bool withDeleted = false;
    int limit = 0;
    const QString* type = nullptr; // only the records of this type
};

// The listing's statement; literals, since the connection keeps its statements by their text.
const char* pageSql(bool withDeleted, bool keyless, bool typed) {
#define PAGE_SQL(columns, deleted, type) \
    "SELECT name, type, tag, created, modified, seq, deleted" columns " FROM records " \
    "WHERE zone = ?1 AND seq > ?2" deleted type " ORDER BY seq LIMIT ?3"
    static constexpr const char* kSql[2][2][2] = {
        {{PAGE_SQL(", fields", " AND deleted = 0", ""), PAGE_SQL(", fields", " AND deleted = 0", " AND type = ?4")},
         {PAGE_SQL("", " AND deleted = 0", ""), PAGE_SQL("", " AND deleted = 0", " AND type = ?4")}},
        {{PAGE_SQL(", fields", "", ""), PAGE_SQL(", fields", "", " AND type = ?4")},
         {PAGE_SQL("", "", ""), PAGE_SQL("", "", " AND type = ?4")}}};
#undef PAGE_SQL
    return kSql[withDeleted][keyless][typed];
}

// Fills `page` with up to `limit` changes after `from` in sequence order, setting `moreComing`;
// returns the sequence of the last one listed. A listing without keys never reads the fields.
qint64 listPage(SqliteConnection& db, const PageQuery& query, const std::optional<QSet<QString>>& desired,
                const QString& assetFolder, ZoneChangesPage& page) {
    const bool keyless = desired && desired->isEmpty();
    auto st = db.prepare(pageSql(query.withDeleted, keyless, query.type != nullptr));
    st.bind(1, query.zoneRow).bind(2, query.from).bind(3, qint64(query.limit) + 1);
    if (query.type) st.bind(4, *query.type);
    int count = 0;
    qint64 last = 0;
    while (st.step()) {
        if (count == query.limit) {
            page.moreComing = true;
            break;
        }
        ++count;
        const RecordID id{st.text(0), query.zone};
        const StoredRecord stored{st.text(1), st.text(2),  st.int64(3),         st.int64(4),
                                  st.int64(5), st.int64(6) != 0, keyless ? QByteArray() : st.blob(7)};
        last = stored.seq;
        if (stored.deleted) page.deleted.emplace_back(id, stored.type);
        else page.changed.emplace_back(id, readRecord(id, stored, desired, assetFolder));
    }
    return last;
}

// Copies a caller's file into the asset folder under a generated name.
std::optional<QString> copyAsset(const QString& source, const QString& folder) {
    if (source.isEmpty() || !QFileInfo(source).isFile()) return std::nullopt;
    const QString name = QUuid::createUuid().toString(QUuid::Id128);
    const QString dest = folder + u'/' + name;
    if (!QFile::copy(source, dest)) {
        QFile::remove(dest);
        return std::nullopt;
    }
    QFile file(dest);
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    if (file.open(QIODevice::ReadWrite)) file.setFileTime(QDateTime::currentDateTimeUtc(), QFileDevice::FileModificationTime);
    return name;
}

void removeAssets(const QString& folder, const std::vector<QString>& names) {
    for (const QString& n : names)
        if (isStoreAssetName(n)) QFile::remove(folder + u'/' + n);
}

class LocalPushListener : public PushListener {
public:
    struct Watching {
        QString databasePath;
        QString noticePath;
        bool enabled = true;
        std::chrono::milliseconds lookInterval{1000};
    };

    LocalPushListener(std::unique_ptr<SqliteConnection> db, qint64 origin, std::function<void()> onPush,
                      const Watching& watching)
        : m_db(std::move(db)), m_origin(origin), m_onPush(std::move(onPush)), m_lookInterval(watching.lookInterval),
          m_files{QFile::encodeName(watching.databasePath), QFile::encodeName(watching.databasePath + QStringLiteral("-wal"))},
          m_stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        // The watch first, then the starting point: every change after the call is heard.
        if (watching.enabled) {
            m_watch.emplace(watching.noticePath);
            m_writes.emplace(watching.databasePath);
        }
        m_version = dataVersion();
        m_lastSeen = currentSeq(*m_db);
        m_thread = std::thread([this] { run(); });
    }
    ~LocalPushListener() override {
        m_stopRequested = true; // without the eventfd, the thread ends at its next look
        const quint64 one = 1;
        if (m_stop.isOpen()) [[maybe_unused]] const ssize_t written = ::write(m_stop.get(), &one, sizeof one);
        m_thread.join();
    }

private:
    // What a commit of any writer moves on: the database file's and its log's sizes and times.
    struct FileStamps {
        std::array<std::array<qint64, 4>, 2> files{}; // inode, size, modified, changed; zeros when absent
        bool operator==(const FileStamps&) const = default;
    };

    // None while a file was written shortly before.
    std::optional<FileStamps> settledStamps() const {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const qint64 nowNs = qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
        FileStamps stamps;
        for (std::size_t i = 0; i < m_files.size(); ++i) {
            struct stat st {};
            if (::stat(m_files[i].constData(), &st) != 0) continue;
            const qint64 modified = qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
            const qint64 changed = qint64(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
            if (nowNs - std::max(modified, changed) < kSettledFilesNs) return std::nullopt;
            stamps.files[i] = {qint64(st.st_ino), qint64(st.st_size), modified, changed};
        }
        return stamps;
    }

    qint64 dataVersion() {
        auto st = m_db->prepare("PRAGMA data_version");
        return st.step() ? st.int64(0) : 0;
    }

    // True when a transaction of another instance committed since the last look.
    bool foreignChange() {
        const qint64 version = dataVersion();
        if (version == m_version) return false;
        // The positions move on only once the look has succeeded, so a busy look is repeated.
        Tx tx(*m_db, Tx::Kind::Read);
        const qint64 seen = m_lastSeen;
        qint64 lastSeen = seen;
        bool foreign = false;
        {
            auto st = m_db->prepare("SELECT MAX(seq), MAX(origin <> ?2) FROM change_log WHERE seq > ?1");
            st.bind(1, seen).bind(2, m_origin);
            if (st.step() && !st.isNull(0)) {
                lastSeen = st.int64(0);
                foreign = st.int64(1) != 0;
            }
        }
        // A full log whose oldest entry is newer than the last look may have lost a foreign
        // entry to trimming: count it as one.
        auto st = m_db->prepare("SELECT MIN(seq), COUNT(*) FROM change_log");
        const bool trimmed = lastSeen != seen && st.step() && st.int64(1) >= kChangeLogKeep && st.int64(0) > seen + 1;
        m_version = version;
        m_lastSeen = lastSeen;
        return foreign || trimmed;
    }

    enum class Wake { stop, notice, otherFile, written, interval };

    // Once a look has found the files settled, nothing can change unseen but through a write to
    // them: the listener rests until one (or the notice) comes, and looks now and then anyway.
    Wake waitForWake(bool retrySoon) {
        const bool watching = m_watch && m_watch->isValid();
        const bool resting = m_resting && watching && m_writes && m_writes->isValid() && !retrySoon;
        const auto wait = !watching || retrySoon ? kPushPollInterval
                                                 : resting ? m_lookInterval * kSkippedLooksAtMost : m_lookInterval;
        pollfd fds[3] = {{m_stop.get(), POLLIN, 0}, {watching ? m_watch->fd() : -1, POLLIN, 0},
                         {resting ? m_writes->fd() : -1, POLLIN, 0}};
        int ready = 0;
        do {
            ready = ::poll(fds, 3, int(std::min<qint64>(wait.count(), std::numeric_limits<int>::max())));
        } while (ready < 0 && errno == EINTR && !m_stopRequested);
        if (m_stopRequested || (fds[0].revents & POLLIN)) return Wake::stop;
        if (ready < 0) return Wake::interval;
        if (fds[1].revents & POLLIN) return m_watch->drain() ? Wake::notice : Wake::otherFile;
        if (fds[2].revents & POLLIN) return m_writes->drain() ? Wake::written : Wake::otherFile;
        return resting ? Wake::notice : Wake::interval; // the look now and then is never skipped
    }

    // Waits for the notice file, a write or the look interval, then looks; a failed look is
    // repeated soon.
    void run() {
        bool retrySoon = false;
        while (!m_stopRequested) {
            const Wake wake = waitForWake(retrySoon);
            if (wake == Wake::stop) return;
            // Woken by another file of the folder (the log, a checkpoint): nothing to look at.
            if (wake == Wake::otherFile && !retrySoon) continue;
            // The writer's commit shows in the log's index only after its last write: the look
            // follows at the interval, and again until the files have settled.
            if (wake == Wake::written) {
                m_resting = false;
                continue;
            }
            // Drained first: a write from here on wakes a resting listener.
            if (m_writes) m_writes->drain();
            // A look reads the log's index under a lock; a commit since the last look has
            // moved the files' stamps on.
            const std::optional<FileStamps> stamps = settledStamps();
            if (wake == Wake::interval && !retrySoon && stamps && stamps == m_lookedAt && m_skippedLooks < kSkippedLooksAtMost) {
                ++m_skippedLooks;
                m_resting = true;
                continue;
            }
            m_skippedLooks = 0;
            retrySoon = false;
            bool push = false;
            try {
                push = foreignChange();
                m_lookedAt = stamps;
                m_resting = stamps.has_value();
            } catch (const std::exception&) {
                retrySoon = true; // busy or failing
            }
            if (push) {
                try {
                    m_onPush();
                } catch (...) {
                }
            }
        }
    }

    std::unique_ptr<SqliteConnection> m_db;
    const qint64 m_origin;
    std::function<void()> m_onPush;
    const std::chrono::milliseconds m_lookInterval;
    const std::array<QByteArray, 2> m_files; // the database and its log
    std::optional<FileStamps> m_lookedAt;   // as they were before the last look
    int m_skippedLooks = 0;
    qint64 m_version = 0;
    qint64 m_lastSeen = 0;
    std::optional<ChangeNoticeWatch> m_watch;
    std::optional<DatabaseWriteWatch> m_writes;
    bool m_resting = false; // the files had settled at the last look: only a write can change them
    FileDescriptor m_stop; // an eventfd: written once to end the thread
    std::atomic<bool> m_stopRequested = false;
    std::thread m_thread;
};

} // namespace

LocalCloudDatabase::LocalCloudDatabase(QString path, std::unique_ptr<SqliteConnection> db, const Options& options)
    : m_path(std::move(path)),
      m_assetFolder(CloudFile::assetFolderFor(m_path)),
      m_options(options),
      m_origin(static_cast<qint64>(QRandomGenerator::system()->generate64() >> 1) + 1),
      m_db(std::move(db)),
      m_checkpointer(m_path, options.logCheckpointPages) {
    m_databaseID = metaBlob(*m_db, "id");
    m_tokenSecret = metaBlob(*m_db, "secret");
    // Heard by the other processes' push listeners as soon as the write is visible to them.
    m_db->setAfterWriteCommit([notice = ChangeNotice::pathFor(m_path)] { ChangeNotice::announce(notice); });
    m_checkpointer.serve(*m_db);
}

LocalCloudDatabase::~LocalCloudDatabase() = default;

std::unique_ptr<LocalCloudDatabase> LocalCloudDatabase::open(const QString& container) {
    return open(container, Options{});
}

std::unique_ptr<LocalCloudDatabase> LocalCloudDatabase::open(const QString& container, const Options& options) {
    return openFile(CloudFile::pathFor(container), options);
}

std::unique_ptr<LocalCloudDatabase> LocalCloudDatabase::openFile(const QString& filePath) {
    return openFile(filePath, Options{});
}

std::unique_ptr<LocalCloudDatabase> LocalCloudDatabase::openFile(const QString& filePath, const Options& options) {
    const QString path = QFileInfo(filePath).absoluteFilePath();
    std::unique_ptr<LocalCloudDatabase> db(new LocalCloudDatabase(path, CloudFile::connect(path), options));
    db->pruneForgotten();
    return db;
}

QDateTime LocalCloudDatabase::now() const {
    return (m_options.clock ? m_options.clock : &Clock::system())->now();
}

// Drops tombstones past their lifetime and asset copies no record refers to.
void LocalCloudDatabase::pruneForgotten() {
    const qint64 cutoff = now().toMSecsSinceEpoch() - qint64(m_options.tombstoneLifetime.count()) * 1000;
    std::vector<QString> orphans;
    {
        std::lock_guard lock(m_mutex);
        Tx tx(*m_db, Tx::Kind::Write);
        m_db->prepare("UPDATE zones SET horizon = MAX(horizon, (SELECT MAX(seq) FROM records "
                      "WHERE records.zone = zones.id AND deleted = 1 AND modified < ?1)) "
                      "WHERE EXISTS (SELECT 1 FROM records WHERE records.zone = zones.id AND deleted = 1 AND modified < ?1)")
            .bind(1, cutoff)
            .run();
        m_db->prepare("DELETE FROM records WHERE deleted = 1 AND modified < ?1").bind(1, cutoff).run();
        const QDateTime oldEnough = QDateTime::currentDateTimeUtc().addSecs(-kOrphanAssetAgeSecs);
        const auto entries = QDir(m_assetFolder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QFileInfo& info : entries) {
            if (info.lastModified() > oldEnough) continue;
            auto st = m_db->prepare("SELECT 1 FROM assets WHERE blob = ?1");
            st.bind(1, info.fileName());
            if (!st.step()) orphans.push_back(info.fileName());
        }
        tx.commit();
    }
    removeAssets(m_assetFolder, orphans);
}

void LocalCloudDatabase::failNextOperations(int count, CloudErrorCode code, std::optional<double> retryAfterSeconds) {
    std::lock_guard lock(m_mutex);
    m_fault = Fault{std::max(count, 0), code, retryAfterSeconds};
}

void LocalCloudDatabase::checkFault() {
    std::lock_guard lock(m_mutex);
    if (m_fault.remaining <= 0) return;
    --m_fault.remaining;
    throw CloudError::make(m_fault.code, QStringLiteral("injected fault"), m_fault.retryAfter);
}

void LocalCloudDatabase::saveZone(const ZoneID& zone) {
    checkFault();
    if (zone.zoneName.isEmpty() || zone.ownerName.isEmpty()) {
        throw CloudError::make(CloudErrorCode::InvalidArguments, QStringLiteral("zone without a name"));
    }
    std::lock_guard lock(m_mutex);
    m_db->prepare("INSERT INTO zones(name, owner) VALUES (?1, ?2) ON CONFLICT DO NOTHING")
        .bind(1, zone.zoneName)
        .bind(2, zone.ownerName)
        .run();
}

void LocalCloudDatabase::saveSubscription(const QString& subscriptionID) {
    checkFault();
    if (subscriptionID.isEmpty()) {
        throw CloudError::make(CloudErrorCode::InvalidArguments, QStringLiteral("subscription without an id"));
    }
    std::lock_guard lock(m_mutex);
    m_db->prepare("INSERT INTO subscriptions(id) VALUES (?1) ON CONFLICT DO NOTHING").bind(1, subscriptionID).run();
}

// One modifyRecords request in its phases: the callers' asset files copied (before the lock),
// then inside the write transaction every item decided, and only then written.
class LocalModify {
public:
    LocalModify(SqliteConnection& db, const QString& assetFolder, const std::vector<Record>& toSave,
                const std::vector<RecordID>& toDelete, SavePolicy policy)
        : m_db(db), m_assetFolder(assetFolder), m_toSave(toSave), m_toDelete(toDelete), m_policy(policy),
          m_saves(toSave.size()), m_deleteErrors(toDelete.size()), m_deletions(toDelete.size()) {}
    // Copies of a request that did not commit, or of records that failed, are removed again.
    ~LocalModify() {
        for (const SaveItem& s : m_saves)
            if (!committed || s.error) removeAssets(m_assetFolder, s.newAssets);
    }
    LocalModify(const LocalModify&) = delete;
    LocalModify& operator=(const LocalModify&) = delete;

    // Before the lock: the fields of each save, the asset files among them copied.
    void copyAssets();
    // `handingOut`: the saved records are handed back, their creation dates with them.
    void decide(qint64 nowMs, bool handingOut);
    bool anyError() const;
    ModifyResult batchFailure() const;
    // The saves' errors; after a failed atomic request, every save's.
    SaveFailures saveFailures(bool batchFailed) const;
    // Returns the sequence after the writes; the outcomes go to `handOut` where given.
    qint64 write(qint64 seq, qint64 nowMs, ModifyResult* handOut);

    bool committed = false;
    std::vector<QString> droppedAssets;

private:
    struct SaveItem {
        const Record* record = nullptr;
        // The fields stored, assets by their copy's name: the record's own map where nothing
        // in it changes, else `own`.
        const FieldMap* fields = nullptr;
        FieldMap own;
        FieldMap write;                // changed-keys policies: keys written
        std::set<QString> clear;       // changed-keys policies: keys removed
        // `fields` encoded, where they are known before the lock: the record's own bytes, encoded
        // ahead (not copied: its count of users lies in another thread's cache), or `ownEncoded`.
        const QByteArray* encoded = nullptr;
        QByteArray ownEncoded;
        void keepEncoded(QByteArray bytes) {
            ownEncoded = std::move(bytes);
            encoded = &ownEncoded;
        }
        std::vector<QString> newAssets;
        std::optional<CloudError> error;
        // Decided inside the transaction:
        qint64 zone = 0;
        qint64 created = 0; // of a record made new; one that is live keeps its own
        std::vector<QString> droppedAssets;
    };
    void prepareSave(SaveItem& s, const Record& r);
    // `storedAssets`: the file holds asset copies, so a stored record may refer to some.
    void decideSave(SaveItem& s, ZoneCache& zones, qint64 nowMs, bool storedAssets, bool handingOut);
    void decideDeletes(ZoneCache& zones, bool storedAssets);
    qint64 writeSaves(qint64 seq, qint64 nowMs, ModifyResult* handOut);
    qint64 writeDeletes(qint64 seq, qint64 nowMs, ModifyResult* handOut);

    SqliteConnection& m_db;
    const QString& m_assetFolder;
    const std::vector<Record>& m_toSave;
    const std::vector<RecordID>& m_toDelete;
    const SavePolicy m_policy;
    std::vector<SaveItem> m_saves;
    std::vector<std::optional<CloudError>> m_deleteErrors;
    // Zone and assets; zone 0: nothing to do. A record found missing by the write is left alone.
    std::vector<std::pair<qint64, std::vector<QString>>> m_deletions;
};

// The fields a save writes, and copies of the asset files among them.
void LocalModify::prepareSave(SaveItem& s, const Record& r) {
    s.record = &r;
    if (r.recordID().recordName.isEmpty() || r.recordType().isEmpty()) {
        s.error = CloudError::make(CloudErrorCode::InvalidArguments,
                                   QStringLiteral("record without a name or type: ") + describe(r.recordID()));
        return;
    }
    FieldMap* renamed = nullptr; // where asset values are turned into the names of their copies
    if (m_policy == SavePolicy::AllKeys) {
        s.fields = &r.fields();
        if (const QByteArray* ahead = r.fieldsEncodedAhead()) {
            s.encoded = ahead;
            return;
        }
        if (auto bytes = encodeFieldsWithoutAssets(r.fields())) {
            s.keepEncoded(std::move(*bytes));
            return;
        }
        s.own = r.fields();
        s.fields = renamed = &s.own;
    } else {
        for (const QString& key : r.changedKeys()) {
            if (const FieldValue* v = r.value(key)) s.write.emplace(key, *v);
            else s.clear.insert(key);
        }
        renamed = &s.write;
    }
    if (!renamed) return;
    for (auto& [key, value] : *renamed) {
        auto* asset = std::get_if<Asset>(&value);
        if (!asset) continue;
        const auto name = copyAsset(asset->filePath, m_assetFolder);
        if (!name) {
            s.error = CloudError::make(CloudErrorCode::AssetFileNotFound, QStringLiteral("asset \"%1\" of %2: file %3 not readable")
                                                                              .arg(key, describe(r.recordID()), asset->filePath));
            return;
        }
        s.newAssets.push_back(*name);
        asset->filePath = *name;
    }
    if (m_policy == SavePolicy::AllKeys) s.keepEncoded(encodeFields(*s.fields));
}

void LocalModify::copyAssets() {
    for (size_t i = 0; i < m_toSave.size(); ++i) prepareSave(m_saves[i], m_toSave[i]);
}

void LocalModify::decideSave(SaveItem& s, ZoneCache& zones, qint64 nowMs, bool storedAssets, bool handingOut) {
    if (s.error) return;
    const RecordID& id = s.record->recordID();
    const auto zone = zones.find(id.zone);
    if (!zone) {
        s.error = noZoneFor(id);
        return;
    }
    s.zone = zone->id;
    s.created = nowMs;
    const bool merging = m_policy != SavePolicy::AllKeys;
    if (!merging && !storedAssets && !handingOut) return;
    auto st = m_db.prepare(kStoredStateSql);
    st.bind(1, zone->id).bind(2, id.recordName);
    const bool live = st.step() && st.int64(0) == 0;
    if ((s.error = saveRefusal(*s.record, m_policy, live, live ? st.text(1) : QString()))) return;
    if (live) s.created = st.int64(2);
    FieldMap old;
    if (live && (merging || storedAssets)) {
        auto decoded = decodeFields(st.blob(3));
        if (!decoded) {
            s.error = CloudError::make(CloudErrorCode::InternalError, QStringLiteral("unreadable fields of ") + describe(id));
            return;
        }
        old = std::move(*decoded);
    }
    const auto before = assetBlobs(old);
    if (merging) {
        s.own = std::move(old);
        for (const QString& key : s.clear) s.own.erase(key);
        for (auto& [key, value] : s.write) s.own.insert_or_assign(key, std::move(value));
        s.fields = &s.own;
    }
    if (!before.empty()) {
        const auto after = assetBlobs(*s.fields);
        for (const QString& b : before)
            if (!after.count(b)) s.droppedAssets.push_back(b);
    }
}

void LocalModify::decideDeletes(ZoneCache& zones, bool storedAssets) {
    for (size_t i = 0; i < m_toDelete.size(); ++i) {
        const RecordID& id = m_toDelete[i];
        const auto zone = zones.find(id.zone);
        if (!zone) {
            m_deleteErrors[i] = noZoneFor(id);
            continue;
        }
        // Without asset copies in the file, the write alone finds out whether there is a record.
        if (!storedAssets) {
            m_deletions[i].first = zone->id;
            continue;
        }
        auto st = m_db.prepare(kStoredStateSql);
        st.bind(1, zone->id).bind(2, id.recordName);
        if (!st.step() || st.int64(0) != 0) continue; // deleting what is gone already succeeds
        m_deletions[i].first = zone->id;
        if (auto fields = decodeFields(st.blob(3))) {
            for (const QString& b : assetBlobs(*fields)) m_deletions[i].second.push_back(b);
        }
    }
}

// First every item is decided; nothing is written before all of them are known, so an atomic
// request that fails leaves the file untouched.
void LocalModify::decide(qint64 nowMs, bool handingOut) {
    ZoneCache zones(m_db);
    // Where the file holds no asset copy, no stored record refers to one: a save of all keys
    // then needs nothing of what is stored (the write keeps a live record's creation date),
    // unless that date is handed back.
    auto st = m_db.prepare("SELECT EXISTS (SELECT 1 FROM assets)");
    const bool storedAssets = st.step() && st.int64(0) != 0;
    for (SaveItem& s : m_saves) decideSave(s, zones, nowMs, storedAssets, handingOut);
    decideDeletes(zones, storedAssets);
}

bool LocalModify::anyError() const {
    return std::any_of(m_saves.begin(), m_saves.end(), [](const SaveItem& s) { return s.error.has_value(); }) ||
           std::any_of(m_deleteErrors.begin(), m_deleteErrors.end(), [](const auto& e) { return e.has_value(); });
}

ModifyResult LocalModify::batchFailure() const {
    const CloudError batch = clouddb::batchFailed();
    ModifyResult result;
    for (const SaveItem& s : m_saves)
        result.saveResults.emplace_back(s.record->recordID(), s.error ? RecordResult(*s.error) : RecordResult(batch));
    for (size_t i = 0; i < m_toDelete.size(); ++i)
        result.deleteResults.emplace_back(m_toDelete[i], m_deleteErrors[i] ? m_deleteErrors[i] : std::optional(batch));
    return result;
}

SaveFailures LocalModify::saveFailures(bool batchFailed) const {
    SaveFailures failures;
    for (const SaveItem& s : m_saves) {
        if (s.error)
            failures.emplace_back(s.record->recordID(), *s.error);
        else if (batchFailed)
            failures.emplace_back(s.record->recordID(), clouddb::batchFailed());
    }
    return failures;
}

namespace {

constexpr const char* kUpsertSql =
    "INSERT INTO records(zone, name, type, tag, created, modified, seq, deleted, fields) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8) ON CONFLICT(zone, name) DO UPDATE SET "
    "type = excluded.type, tag = excluded.tag, "
    "created = CASE WHEN records.deleted = 0 THEN records.created ELSE excluded.created END, "
    "modified = excluded.modified, seq = excluded.seq, deleted = 0, fields = excluded.fields";

// A change tag as QString::number(seq, 36) writes it, without making the string.
struct Tag {
    explicit Tag(qint64 seq) : end(std::to_chars(digits, digits + sizeof digits, seq, 36).ptr) {}
    std::string_view utf8() const { return {digits, size_t(end - digits)}; }
    QString text() const { return QString::fromLatin1(digits, end - digits); }
    char digits[16];
    char* end;
};

} // namespace

qint64 LocalModify::writeSaves(qint64 seq, qint64 nowMs, ModifyResult* handOut) {
    if (m_saves.empty()) return seq;
    // One statement for the whole request; each record binds its own values, in place.
    auto upsert = m_db.prepare(kUpsertSql);
    const QString* type = nullptr; // a request's records mostly share one type
    std::optional<SqliteConnection::Utf8> typeUtf8;
    for (SaveItem& s : m_saves) {
        const RecordID& id = s.record->recordID();
        if (s.error) {
            if (handOut) handOut->saveResults.emplace_back(id, *s.error);
            continue;
        }
        ++seq;
        if (!type || *type != s.record->recordType()) typeUtf8.emplace(*(type = &s.record->recordType()));
        const SqliteConnection::Utf8 name(id.recordName);
        const Tag tag(seq);
        if (!s.encoded) s.keepEncoded(encodeFields(*s.fields));
        upsert.bind(1, s.zone)
            .bindTextInPlace(2, name.view())
            .bindTextInPlace(3, typeUtf8->view())
            .bindTextInPlace(4, tag.utf8())
            .bind(5, s.created)
            .bind(6, nowMs)
            .bind(7, seq)
            .bindBlobInPlace(8, *s.encoded)
            .run();
        upsert.reset();
        for (const QString& b : s.newAssets) m_db.prepare("INSERT INTO assets(blob) VALUES (?1)").bind(1, b).run();
        for (const QString& b : s.droppedAssets) {
            m_db.prepare("DELETE FROM assets WHERE blob = ?1").bind(1, b).run();
            droppedAssets.push_back(b);
        }
        if (!handOut) continue;
        const StoredRecord stored{s.record->recordType(), tag.text(), s.created, nowMs, seq, false, {}};
        FieldMap handedOut = s.fields == &s.own ? std::move(s.own) : *s.fields;
        handOut->saveResults.emplace_back(id,
                                          makeRecord(id, stored, std::move(handedOut), std::nullopt, m_assetFolder));
    }
    return seq;
}

qint64 LocalModify::writeDeletes(qint64 seq, qint64 nowMs, ModifyResult* handOut) {
    for (size_t i = 0; i < m_toDelete.size(); ++i) {
        if (handOut) handOut->deleteResults.emplace_back(m_toDelete[i], m_deleteErrors[i]);
        if (m_deletions[i].first == 0) continue;
        m_db.prepare("UPDATE records SET deleted = 1, fields = NULL, tag = ?3, modified = ?4, seq = ?5 "
                     "WHERE zone = ?1 AND name = ?2 AND deleted = 0")
            .bind(1, m_deletions[i].first)
            .bind(2, m_toDelete[i].recordName)
            .bind(3, QString::number(seq + 1, 36))
            .bind(4, nowMs)
            .bind(5, seq + 1)
            .run();
        if (m_db.changes() == 0) continue; // nothing there: the number is not used up
        ++seq;
        for (const QString& b : m_deletions[i].second) {
            m_db.prepare("DELETE FROM assets WHERE blob = ?1").bind(1, b).run();
            droppedAssets.push_back(b);
        }
    }
    return seq;
}

qint64 LocalModify::write(qint64 seq, qint64 nowMs, ModifyResult* handOut) {
    return writeDeletes(writeSaves(seq, nowMs, handOut), nowMs, handOut);
}

namespace {

// The counter moves on and the transaction leaves its mark in the change log.
void logChange(SqliteConnection& db, qint64 startSeq, qint64 seq, qint64 origin) {
    db.prepare("UPDATE meta SET value = ?1 WHERE key = 'seq'").bind(1, seq).run();
    const QByteArray mark = newHistoryMark();
    db.prepare("INSERT INTO change_log(seq, origin, first, mark) VALUES (?1, ?2, ?3, ?4)")
        .bind(1, seq)
        .bind(2, origin)
        .bind(3, startSeq + 1)
        .bind(4, mark)
        .run();
    db.prepare("DELETE FROM change_log WHERE seq < "
               "(SELECT seq FROM change_log ORDER BY seq DESC LIMIT 1 OFFSET ?1)")
        .bind(1, qint64(kChangeLogKeep - 1))
        .run();
}

} // namespace

bool LocalCloudDatabase::apply(LocalModify& request, bool atomic, ModifyResult* handOut) {
    {
        std::lock_guard lock(m_mutex);
        Tx tx(*m_db, Tx::Kind::Write);
        const qint64 nowMs = now().toMSecsSinceEpoch();
        request.decide(nowMs, handOut != nullptr);
        if (atomic && request.anyError()) return true;
        const qint64 startSeq = currentSeq(*m_db);
        const qint64 seq = request.write(startSeq, nowMs, handOut);
        if (seq != startSeq) logChange(*m_db, startSeq, seq, m_origin);
        tx.commit();
        request.committed = true;
    }
    removeAssets(m_assetFolder, request.droppedAssets);
    return false;
}

ModifyResult LocalCloudDatabase::modifyRecords(const std::vector<Record>& toSave, const std::vector<RecordID>& toDelete,
                                               SavePolicy policy, bool atomic) {
    checkFault();
    checkRequestShape(toSave, toDelete);
    LocalModify request(*m_db, m_assetFolder, toSave, toDelete, policy);
    // Asset files are copied before the lock is taken: a large file holds up nobody.
    request.copyAssets();
    ModifyResult result;
    result.saveResults.reserve(toSave.size());
    result.deleteResults.reserve(toDelete.size());
    if (apply(request, atomic, &result)) return request.batchFailure();
    return result;
}

SaveFailures LocalCloudDatabase::saveRecords(const std::vector<Record>& toSave, SavePolicy policy, bool atomic) {
    checkFault();
    static const std::vector<RecordID> kNoDeletions;
    checkRequestShape(toSave, kNoDeletions);
    LocalModify request(*m_db, m_assetFolder, toSave, kNoDeletions, policy);
    request.copyAssets();
    const bool batchFailed = apply(request, atomic, nullptr);
    return request.saveFailures(batchFailed);
}

std::vector<std::pair<RecordID, RecordResult>> LocalCloudDatabase::fetchRecords(
    const std::vector<RecordID>& ids, const std::optional<QStringList>& desiredKeys) {
    checkFault();
    checkFetchShape(ids);
    const auto desired = desiredSet(desiredKeys);
    std::vector<std::pair<RecordID, RecordResult>> out;
    out.reserve(ids.size());
    std::lock_guard lock(m_mutex);
    Tx tx(*m_db, Tx::Kind::Read);
    ZoneCache zones(*m_db);
    for (const RecordID& id : ids) {
        const auto zone = zones.find(id.zone);
        if (!zone) {
            out.emplace_back(id, noZoneFor(id));
            continue;
        }
        const auto stored = findRecord(*m_db, zone->id, id.recordName);
        if (!stored || stored->deleted) {
            out.emplace_back(id, CloudError::make(CloudErrorCode::UnknownItem, QStringLiteral("no record ") + describe(id)));
            continue;
        }
        out.emplace_back(id, readRecord(id, *stored, desired, m_assetFolder));
    }
    tx.commit();
    return out;
}

ZoneChangesPage LocalCloudDatabase::fetchZoneChanges(const ZoneID& zone, const std::optional<ChangeToken>& since,
                                                     const std::optional<QStringList>& desiredKeys,
                                                     std::optional<int> resultsLimit) {
    return listChanges(zone, since, desiredKeys, nullptr, resultsLimit);
}

ZoneChangesPage LocalCloudDatabase::fetchZoneChangesOfType(const ZoneID& zone, const std::optional<ChangeToken>& since,
                                                           const QString& recordType, std::optional<int> resultsLimit) {
    return listChanges(zone, since, std::nullopt, &recordType, resultsLimit);
}

ZoneChangesPage LocalCloudDatabase::listChanges(const ZoneID& zone, const std::optional<ChangeToken>& since,
                                                const std::optional<QStringList>& desiredKeys,
                                                const QString* recordType, std::optional<int> resultsLimit) {
    checkFault();
    const int limit = resultsLimit && *resultsLimit > 0 ? *resultsLimit : m_options.pageSize;
    const auto desired = desiredSet(desiredKeys);
    std::lock_guard lock(m_mutex);
    Tx tx(*m_db, Tx::Kind::Read);
    const ZoneRow zoneRow = requireZone(*m_db, zone);
    const qint64 counter = currentSeq(*m_db);
    const ListingStart start = listingStart(since, m_databaseID, m_tokenSecret, zoneRow.id, zoneRow.horizon, counter,
                                            [&](qint64 seq) { return historyMark(*m_db, seq); });
    ZoneChangesPage page;
    // From no token, the caller has nothing that could have been deleted.
    const qint64 last = listPage(*m_db, PageQuery{zone, zoneRow.id, start.from, since.has_value(), limit, recordType},
                                 desired, m_assetFolder, page);
    const qint64 position = page.moreComing ? last : counter;
    const qint64 tokenKeptSince = std::max(position, start.keptSince);
    page.token = makeToken(m_databaseID, m_tokenSecret,
                           TokenPosition{zoneRow.id, position, tokenKeptSince, historyMark(*m_db, tokenKeptSince)});
    return page;
}

std::vector<Record> LocalCloudDatabase::allRecords(const ZoneID& zone) {
    checkFault();
    std::lock_guard lock(m_mutex);
    Tx tx(*m_db, Tx::Kind::Read);
    const ZoneRow zoneRow = requireZone(*m_db, zone);
    auto st = m_db->prepare("SELECT name, type, tag, created, modified, seq, fields FROM records "
                            "WHERE zone = ?1 AND deleted = 0 ORDER BY seq");
    st.bind(1, zoneRow.id);
    std::vector<Record> out;
    while (st.step()) {
        const RecordID id{st.text(0), zone};
        const StoredRecord stored{st.text(1), st.text(2), st.int64(3), st.int64(4), st.int64(5), false, st.blob(6)};
        auto r = readRecord(id, stored, std::nullopt, m_assetFolder);
        if (auto* record = std::get_if<Record>(&r)) out.push_back(std::move(*record));
        else throw std::get<CloudError>(r);
    }
    return out;
}

std::vector<RecordID> LocalCloudDatabase::recordIDsWithPrefixes(const ZoneID& zone, const QStringList& prefixes) {
    checkFault();
    const QStringList distinct = outermostPrefixes(prefixes);
    std::lock_guard lock(m_mutex);
    Tx tx(*m_db, Tx::Kind::Read);
    const ZoneRow zoneRow = requireZone(*m_db, zone);
    std::vector<RecordID> out;
    for (const QString& prefix : distinct) {
        // Names compare by their UTF-8 bytes, that is by code points: those that begin with the
        // prefix lie from it up to the prefix with its last character one higher.
        QString end = prefix;
        const bool bounded = !end.isEmpty() && end.back().unicode() < 0xD7FF;
        if (bounded) end.back() = QChar(char16_t(end.back().unicode() + 1));
        auto st = m_db->prepare(bounded
                                    ? "SELECT name FROM records WHERE zone = ?1 AND name >= ?2 AND name < ?3 AND deleted = 0"
                                    : "SELECT name FROM records WHERE zone = ?1 AND name >= ?2 AND deleted = 0");
        st.bind(1, zoneRow.id).bind(2, prefix);
        if (bounded) st.bind(3, end);
        while (st.step()) {
            QString name = st.text(0);
            if (name.startsWith(prefix)) out.push_back(RecordID{std::move(name), zone});
        }
    }
    return out;
}

std::unique_ptr<PushListener> LocalCloudDatabase::listenForPushes(std::function<void()> onPush) {
    const LocalPushListener::Watching watching{m_path, ChangeNotice::pathFor(m_path), m_options.watchFiles,
                                               m_options.pushLookInterval};
    return std::make_unique<LocalPushListener>(SqliteConnection::open(m_path), m_origin, std::move(onPush), watching);
}

} // namespace pontavo::clouddb
