// The database file under hostile conditions: linked folders and files, a file restored from
// an older copy, tampered asset names, and diagnostic texts of odd paths; and the push between
// processes woken through the file system; the write-ahead log copied back off the writer's way.

#include "CloudDbNames.h"
#include "SqliteDirect.h"
#include "platform/Error.h"
#include "platform/Paths.h"
#include "platform/clouddb/ChangeNotice.h"
#include "platform/clouddb/CloudFile.h"
#include "platform/clouddb/FieldCodec.h"
#include "platform/clouddb/LocalCloudDatabase.h"
#include "platform/clouddb/SqliteConnection.h"
#include "support/Hermetic.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageAuthenticationCode>
#include <QThread>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <poll.h>

using namespace pontavo;
using namespace pontavo::clouddb;
using namespace pontavo::test;

namespace {


Record record(const QString& name, const QString& key, const FieldValue& value) {
    Record r(QStringLiteral("ZRAttachment"), RecordID{name, kZone});
    r.set(key, value);
    return r;
}

void saveOne(LocalCloudDatabase& db, const Record& r) {
    const auto result = db.modifyRecords({r}, {}, SavePolicy::AllKeys, true);
    ASSERT_TRUE(std::holds_alternative<Record>(result.saveResults.at(0).second));
}

ChangeToken tokenNow(LocalCloudDatabase& db) {
    return db.fetchZoneChanges(kZone, std::nullopt, QStringList{}, std::nullopt).token;
}

QStringList changedSince(LocalCloudDatabase& db, const ChangeToken& token) {
    QStringList out;
    for (const auto& [id, r] : db.fetchZoneChanges(kZone, token, QStringList{}, std::nullopt).changed) out << id.recordName;
    return out;
}

bool waitFor(const std::function<bool()>& done) {
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class CloudDbFileTest : public HermeticTest {
protected:
    std::unique_ptr<LocalCloudDatabase> openDb(const QString& container = kContainer) {
        auto db = LocalCloudDatabase::open(container);
        db->saveZone(kZone);
        return db;
    }
};

TEST_F(CloudDbFileTest, EveryConnectionWritesDurably) {
    const QString path = CloudFile::pathFor(kContainer);
    auto db = CloudFile::connect(path);
    auto journal = db->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(journal.step());
    EXPECT_EQ(journal.text(0), "wal");
    auto synchronous = db->prepare("PRAGMA synchronous");
    ASSERT_TRUE(synchronous.step());
    EXPECT_EQ(synchronous.int64(0), 2); // FULL
}

TEST_F(CloudDbFileTest, ALinkedDataFolderOpensWhileALinkedDatabaseFileIsRefused) {
    const QString real = root() + QStringLiteral("/real-data");
    QDir().mkpath(real);
    ASSERT_TRUE(QFile::link(real, root() + QStringLiteral("/linked-data")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(root() + QStringLiteral("/linked-data")));

    auto db = openDb();
    saveOne(*db, record(QStringLiteral("a"), QStringLiteral("n"), qint64(1)));
    EXPECT_EQ(db->allRecords(kZone).size(), 1u);
    EXPECT_NO_THROW(db->listenForPushes([] {}));
    EXPECT_TRUE(QFileInfo::exists(real + QStringLiteral("/CorvessaHost/cloud/") + kContainer + QStringLiteral(".sqlite")));

    const QString victim = writeFile(root() + QStringLiteral("/victim"), "keep");
    const QString linked = real + QStringLiteral("/CorvessaHost/cloud/iCloud.Linked.sqlite");
    ASSERT_TRUE(QFile::link(victim, linked));
    EXPECT_THROW(LocalCloudDatabase::open(QStringLiteral("iCloud.Linked")), CloudError);
    EXPECT_EQ(readFile(victim), QByteArray("keep"));
    EXPECT_TRUE(QFileInfo(linked).isSymLink());
}

TEST_F(CloudDbFileTest, AFileRestoredFromAnOlderCopyRefusesTokensOfTheLostHistory) {
    const QString file = paths::appSupport() + QStringLiteral("/cloud/") + kContainer + QStringLiteral(".sqlite");
    const QString copy = root() + QStringLiteral("/copy.sqlite");
    auto db = openDb();
    saveOne(*db, record(QStringLiteral("before-copy"), QStringLiteral("n"), qint64(1)));
    const ChangeToken shared = tokenNow(*db);
    db.reset(); // the last connection folds the log into the file
    ASSERT_TRUE(QFile::copy(file, copy));

    db = openDb();
    saveOne(*db, record(QStringLiteral("lost"), QStringLiteral("n"), qint64(2)));
    const ChangeToken lost = tokenNow(*db);
    db.reset();

    for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) QFile::remove(file + suffix);
    ASSERT_TRUE(QFile::copy(copy, file));
    db = openDb();
    saveOne(*db, record(QStringLiteral("after-restore"), QStringLiteral("n"), qint64(3)));

    try {
        db->fetchZoneChanges(kZone, lost, std::nullopt, std::nullopt);
        ADD_FAILURE() << "a token of the lost history was accepted";
    } catch (const CloudError& e) {
        EXPECT_EQ(e.code(), CloudErrorCode::ChangeTokenExpired);
    }
    EXPECT_EQ(changedSince(*db, shared), QStringList{QStringLiteral("after-restore")})
        << "a token from before the copy still holds";
}

TEST_F(CloudDbFileTest, AFileOfTheFirstSchemaAndItsTokensKeepWorking) {
    auto db = openDb();
    saveOne(*db, record(QStringLiteral("old"), QStringLiteral("n"), qint64(1)));
    const QString file = db->filePath();
    db.reset();
    // The first schema kept no history marks; its tokens carried none.
    for (const char* sql : {"ALTER TABLE change_log DROP COLUMN first", "ALTER TABLE change_log DROP COLUMN mark",
                            "PRAGMA user_version = 1"})
        execDirectly(file, QString::fromLatin1(sql), {});
    const auto be64 = [](qint64 v) {
        QByteArray b(8, '\0');
        for (int k = 0; k < 8; ++k) b[k] = char(quint64(v) >> (56 - 8 * k));
        return b;
    };
    const qint64 zone = queryDirectly(file, QStringLiteral("SELECT id FROM zones WHERE name = 'Velmora'")).toLongLong();
    const QByteArray payload = "PCT2" + queryDirectly(file, QStringLiteral("SELECT value FROM meta WHERE key = 'id'")) +
                               be64(zone) + be64(1) + be64(1);
    const QByteArray secret = queryDirectly(file, QStringLiteral("SELECT value FROM meta WHERE key = 'secret'"));
    const ChangeToken old{payload + QMessageAuthenticationCode::hash(payload, secret, QCryptographicHash::Sha256).left(16)};

    db = openDb();
    saveOne(*db, record(QStringLiteral("new"), QStringLiteral("n"), qint64(2)));
    EXPECT_EQ(changedSince(*db, old), QStringList{QStringLiteral("new")});
    const ChangeToken current = tokenNow(*db);
    saveOne(*db, record(QStringLiteral("newer"), QStringLiteral("n"), qint64(3)));
    EXPECT_EQ(changedSince(*db, current), QStringList{QStringLiteral("newer")});
}

TEST_F(CloudDbFileTest, AStoredAssetNameTheStoreDidNotMakeIsNeitherHandedOutNorDeleted) {
    auto db = openDb();
    const QString source = writeFile(root() + QStringLiteral("/source"), "bild");
    saveOne(*db, record(QStringLiteral("att"), QStringLiteral("asset"), Asset{source}));
    const QString victim = writeFile(root() + QStringLiteral("/victim"), "keep");
    const QString crafted = QStringLiteral("../../../../..") + victim;
    FieldMap fields;
    fields.emplace(QStringLiteral("asset"), Asset{crafted});
    execDirectly(db->filePath(), QStringLiteral("UPDATE records SET fields = ?1 WHERE name = 'att'"), encodeFields(fields));

    const auto fetched = db->fetchRecords({RecordID{QStringLiteral("att"), kZone}}, std::nullopt).at(0).second;
    ASSERT_TRUE(std::holds_alternative<CloudError>(fetched));
    EXPECT_EQ(std::get<CloudError>(fetched).code(), CloudErrorCode::InternalError);
    EXPECT_THROW(db->allRecords(kZone), CloudError);

    db->modifyRecords({}, {RecordID{QStringLiteral("att"), kZone}}, SavePolicy::AllKeys, true);
    EXPECT_EQ(readFile(victim), QByteArray("keep"));
}

TEST_F(CloudDbFileTest, DiagnosticTextsKeepAPathWithPlaceholdersAsItIs) {
    const QString odd = root() + QStringLiteral("/a%1b%2");
    const auto debugOf = [](const auto& f) {
        try {
            f();
        } catch (const Error& e) {
            return e.debugDescription();
        }
        return QStringLiteral("nothing thrown");
    };

    const QString missing = odd + QStringLiteral("/missing/x.sqlite");
    EXPECT_TRUE(debugOf([&] { SqliteConnection::open(missing); }).contains(missing));

    QDir().mkpath(odd);
    auto connection = SqliteConnection::open(odd + QStringLiteral("/x.sqlite"));
    const QString failed = debugOf([&] { connection->exec("NOT SQL"); });
    EXPECT_TRUE(failed.contains(odd + QStringLiteral("/x.sqlite"))) << failed.toStdString();
    EXPECT_TRUE(failed.contains(QStringLiteral("NOT SQL"))) << failed.toStdString();

    const QString blocked = writeFile(odd + QStringLiteral("/file"), "");
    qputenv("TMPDIR", QFile::encodeName(blocked));
    const QString tmp = debugOf([] { paths::tempDir(); });
    EXPECT_TRUE(tmp.contains(blocked + QStringLiteral("/pontavo-"))) << tmp.toStdString();
}

} // namespace

namespace {

// Every write heard, one after another: woken by the file system (with a look interval too
// long to hide a missed notice), and by the plain look where the folder is not watched.
TEST_F(CloudDbFileTest, EachWriteOfAnotherInstanceIsHeardWithOrWithoutTheFileWatch) {
    struct Case {
        const char* label;
        LocalCloudDatabase::Options options;
    };
    const std::vector<Case> cases = {
        {"watched", {.pushLookInterval = std::chrono::hours(1)}},
        {"looking every 200 ms", {.watchFiles = false}},
    };
    auto writer = openDb();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto listening = LocalCloudDatabase::open(kContainer, c.options);
        std::atomic<int> heard = 0;
        auto listener = listening->listenForPushes([&] { ++heard; });
        for (int i = 0; i < 20; ++i) {
            saveOne(*writer, record(QStringLiteral("w%1").arg(i), QStringLiteral("n"), qint64(i)));
            ASSERT_TRUE(waitFor([&] { return heard > i; })) << "write " << i;
        }
        // Looks skipped while the files stay as they were still hear the next write.
        QThread::msleep(2500);
        saveOne(*writer, record(QStringLiteral("settled"), QStringLiteral("n"), qint64(0)));
        ASSERT_TRUE(waitFor([&] { return heard > 20; }));
        // A removed notice file is made again by the next write, private as the database.
        const QString notice = listening->filePath() + QStringLiteral("-push");
        QFile::remove(notice);
        saveOne(*writer, record(QStringLiteral("again"), QStringLiteral("n"), qint64(0)));
        EXPECT_TRUE(waitFor([&] { return heard > 21; }));
        EXPECT_EQ(QFileInfo(notice).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup |
                                                     QFile::WriteOther),
                  QFile::Permissions{});
    }
}

// A writer that leaves no notice (an older program, a plain SQLite client) is heard through its
// writes to the database's files, also by a listener that has rested since the files settled.
TEST_F(CloudDbFileTest, AWriterThatLeavesNoNoticeIsHeardAfterTheFilesHaveSettled) {
    auto writer = openDb();
    auto listening = LocalCloudDatabase::open(kContainer);
    std::atomic<int> heard = 0;
    auto listener = listening->listenForPushes([&] { ++heard; });
    for (int i = 0; i < 2; ++i) {
        QThread::msleep(3500);
        execDirectly(writer->filePath(),
                     QStringLiteral("INSERT INTO change_log(seq, origin) SELECT MAX(seq) + 1, 7 FROM change_log"), {});
        ASSERT_TRUE(waitFor([&] { return heard > i; })) << "write " << i;
    }
}

// The database's own files are written many times per request: only the notice itself wakes a
// watch, whether it is touched or made.
TEST_F(CloudDbFileTest, OnlyTheNoticeWakesTheWatchNotTheDatabasesOtherFiles) {
    const QString folder = root() + QStringLiteral("/watched");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString notice = ChangeNotice::pathFor(folder + QStringLiteral("/db.sqlite"));
    ChangeNoticeWatch watch(notice);
    ASSERT_TRUE(watch.isValid());
    const auto readable = [&] {
        pollfd fd{watch.fd(), POLLIN, 0};
        return ::poll(&fd, 1, 0) > 0;
    };
    QFile wal(folder + QStringLiteral("/db.sqlite-wal"));
    ASSERT_TRUE(wal.open(QIODevice::WriteOnly));
    ASSERT_TRUE(watch.drain() == false && !readable());
    for (int i = 0; i < 3; ++i) {
        wal.write("frame");
        wal.flush();
    }
    EXPECT_FALSE(readable());
    ChangeNotice::announce(notice); // made
    EXPECT_TRUE(readable() && watch.drain());
    ChangeNotice::announce(notice); // touched
    EXPECT_TRUE(readable() && watch.drain());
}

} // namespace

namespace {

constexpr int kLogPages = 20; // the writer's checkpoint threshold in these tests

// Pages the write-ahead log has ever held: the file keeps its size when it starts over.
qint64 logPagesOf(const QString& database) {
    const qint64 size = QFileInfo(database + QStringLiteral("-wal")).size();
    return size > 32 ? (size - 32) / (4096 + 24) : 0;
}

// Ten records of a page or more each.
constexpr int kPagesPerSliceAtLeast = 10;
std::vector<Record> pageSlice(int slice) {
    std::vector<Record> out;
    for (int i = 0; i < 10; ++i)
        out.push_back(record(QStringLiteral("s%1-%2").arg(slice).arg(i), QStringLiteral("b"), QByteArray(3000, char('a' + i))));
    return out;
}

void saveSlice(LocalCloudDatabase& db, int slice) {
    ASSERT_TRUE(db.saveRecords(pageSlice(slice), SavePolicy::AllKeys, true).empty());
}

// A log that kept every page would hold them all; one that starts over now and then (when a
// checkpoint has copied it all and no reader is on it) holds a small part.
qint64 aQuarterOf(int slices) { return qint64(slices) * kPagesPerSliceAtLeast / 4; }

// The log is copied back by the instance's own thread without a further write, while another
// instance, woken by pushes, reads every save; the log does not grow with what is written, and
// a close leaves no log behind.
TEST_F(CloudDbFileTest, TheLogIsCopiedBackByAThreadOfItsOwnAndStaysBoundedWhileAnotherInstanceReads) {
    const LocalCloudDatabase::Options options{.logCheckpointPages = kLogPages};
    auto writer = LocalCloudDatabase::open(kContainer, options);
    writer->saveZone(kZone);
    const QString path = writer->filePath();
    const qint64 untouched = QFileInfo(path).size();
    int slices = 0;
    // Past the threshold, well short of where the writer copies itself.
    while (logPagesOf(path) < kLogPages) saveSlice(*writer, slices++);
    ASSERT_LT(logPagesOf(path), LogCheckpointer::kWriterCopiesAt * kLogPages);
    EXPECT_TRUE(waitFor([&] { return QFileInfo(path).size() > untouched; }));

    auto reader = LocalCloudDatabase::open(kContainer);
    std::mutex seenMutex;
    std::set<QString> seen;
    std::optional<ChangeToken> token;
    auto listener = reader->listenForPushes([&] {
        ZoneChangesPage page;
        do {
            page = reader->fetchZoneChanges(kZone, token, QStringList{}, std::nullopt);
            token = page.token;
            std::lock_guard lock(seenMutex);
            for (const auto& [id, r] : page.changed) seen.insert(id.recordName);
        } while (page.moreComing);
    });
    qint64 mostPages = 0;
    const int more = 300;
    for (int i = 0; i < more; ++i) {
        saveSlice(*writer, slices++);
        mostPages = std::max(mostPages, logPagesOf(path));
    }
    EXPECT_LT(mostPages, aQuarterOf(more));
    // Every save heard and read, the last one included.
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard lock(seenMutex);
        return seen.size() == std::size_t(10 * slices);
    }));
    listener.reset();
    reader.reset();
    writer.reset();
    EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral("-wal")));
    EXPECT_EQ(LocalCloudDatabase::open(kContainer)->allRecords(kZone).size(), std::size_t(10 * slices));
}

// A reader that keeps an old snapshot lets no checkpoint copy past it: saves go on all the
// same, and once it ends, the log stops growing.
TEST_F(CloudDbFileTest, ALongReaderHoldsUpNoSaveAndTheLogIsBoundedOnceItEnds) {
    const LocalCloudDatabase::Options options{.logCheckpointPages = kLogPages};
    auto writer = LocalCloudDatabase::open(kContainer, options);
    writer->saveZone(kZone);
    const QString path = writer->filePath();
    int slices = 0;
    {
        auto longReader = SqliteConnection::open(path);
        SqliteConnection::Transaction snapshot(*longReader, SqliteConnection::Transaction::Kind::Read);
        longReader->prepare("SELECT COUNT(*) FROM records").step();
        while (logPagesOf(path) < 3 * LogCheckpointer::kWriterCopiesAt * kLogPages) saveSlice(*writer, slices++);
    }
    const qint64 pagesWhenItEnded = logPagesOf(path);
    const int more = 150;
    for (int i = 0; i < more; ++i) saveSlice(*writer, slices++);
    EXPECT_LT(logPagesOf(path) - pagesWhenItEnded, aQuarterOf(more));
    EXPECT_EQ(writer->allRecords(kZone).size(), std::size_t(10 * slices));
}

} // namespace
