#include "platform/async/Clock.h"
#include "platform/clouddb/LocalCloudDatabase.h"
#include "platform/clouddb/LocalKeyValueStore.h"
#include "CloudDbNames.h"
#include "support/Hermetic.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>

#include <sys/stat.h>

using namespace pontavo;
using namespace pontavo::clouddb;
using namespace pontavo::test;

namespace {


RecordID rid(const QString& name, const ZoneID& zone = kZone) { return RecordID{name, zone}; }

Record makeRecord(const QString& name, std::initializer_list<std::pair<QString, FieldValue>> fields,
                  const QString& type = QStringLiteral("ZRCommand")) {
    Record r(type, rid(name));
    for (const auto& [k, v] : fields) r.set(k, v);
    return r;
}

const Record& recordOf(const RecordResult& r) {
    if (const auto* e = std::get_if<CloudError>(&r)) {
        ADD_FAILURE() << "expected a record, got " << e->debugDescription().toStdString();
        static const Record none;
        return none;
    }
    return std::get<Record>(r);
}

CloudErrorCode codeOf(const RecordResult& r) {
    if (const auto* e = std::get_if<CloudError>(&r)) return e->code();
    ADD_FAILURE() << "expected an error, got record " << std::get<Record>(r).recordID().recordName.toStdString();
    return CloudErrorCode::InternalError;
}

template<typename F>
CloudErrorCode thrownCode(F&& f) {
    try {
        f();
    } catch (const CloudError& e) {
        EXPECT_FALSE(e.localizedDescription().isEmpty());
        return e.code();
    }
    ADD_FAILURE() << "nothing thrown";
    return CloudErrorCode::InternalError;
}

// Polls on the test thread: push callbacks come from the listener's own thread.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(1)) {
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (std::chrono::steady_clock::now() - start > timeout) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int mode(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return st.st_mode & 0777;
}

QStringList names(const std::vector<std::pair<RecordID, RecordResult>>& changed) {
    QStringList out;
    for (const auto& [id, r] : changed) out << id.recordName;
    return out;
}

class CloudDbTest : public HermeticTest {
protected:
    void SetUp() override {
        HermeticTest::SetUp();
        db = LocalCloudDatabase::open(kContainer, options);
        db->saveZone(kZone);
    }

    ModifyResult save(const std::vector<Record>& records, SavePolicy policy = SavePolicy::AllKeys, bool atomic = true) {
        return db->modifyRecords(records, {}, policy, atomic);
    }
    Record saveOne(const Record& r, SavePolicy policy = SavePolicy::AllKeys) {
        auto result = save({r}, policy);
        return recordOf(result.saveResults.at(0).second);
    }
    RecordResult fetch(const QString& name) { return db->fetchRecords({rid(name)}, std::nullopt).at(0).second; }
    ChangeToken currentToken() {
        ZoneChangesPage page;
        std::optional<ChangeToken> token;
        do {
            page = db->fetchZoneChanges(kZone, token, QStringList{}, std::nullopt);
            token = page.token;
        } while (page.moreComing);
        return page.token;
    }

    LocalCloudDatabase::Options options;
    std::unique_ptr<LocalCloudDatabase> db;
};

TEST_F(CloudDbTest, TheFileAndItsFoldersArePrivateAndContainerNamesCannotLeaveTheFolder) {
    const QString file = dataHome() + QStringLiteral("/CorvessaHost/cloud/iCloud.Brenvik.Corvessa.sqlite");
    EXPECT_EQ(db->filePath(), file);
    saveOne(makeRecord(QStringLiteral("cmd-1"), {{QStringLiteral("status"), QStringLiteral("pending")}}));
    EXPECT_EQ(mode(file), 0600);
    EXPECT_EQ(mode(file + QStringLiteral("-wal")), 0600);
    EXPECT_EQ(mode(QFileInfo(file).absolutePath()), 0700);
    EXPECT_EQ(mode(db->assetFolder()), 0700);

    for (const QString& bad : {QString(), QStringLiteral("../x"), QStringLiteral("a/b"), QStringLiteral(".hidden"),
                               QStringLiteral("x\ny")}) {
        EXPECT_EQ(thrownCode([&] { LocalCloudDatabase::open(bad); }), CloudErrorCode::BadContainer) << bad.toStdString();
    }
}

TEST_F(CloudDbTest, TypedFieldsRoundTripThroughTheFile) {
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(1'700'000'000'123, Qt::UTC);
    const Record saved = saveOne(makeRecord(QStringLiteral("cmd-ä 1"), {
        {QStringLiteral("text"), QStringLiteral("Grüße 👋")},
        {QStringLiteral("empty"), QString()},
        {QStringLiteral("big"), std::numeric_limits<qint64>::min()},
        {QStringLiteral("real"), 2.5},
        {QStringLiteral("when"), when},
        {QStringLiteral("bytes"), QByteArray("\x00\x01\xff", 3)},
        {QStringLiteral("noBytes"), QByteArray()},
        {QStringLiteral("list"), QStringList{QStringLiteral("a"), QString(), QStringLiteral("'; DROP TABLE records; --")}},
    }));
    EXPECT_FALSE(saved.changeTag().isEmpty());

    db = LocalCloudDatabase::open(kContainer); // a restart
    const Record got = recordOf(fetch(QStringLiteral("cmd-ä 1")));
    EXPECT_EQ(got.recordType(), QStringLiteral("ZRCommand"));
    EXPECT_EQ(got.fields(), saved.fields());
    EXPECT_EQ(got.fields().size(), 8u);
    EXPECT_EQ(got.string(QStringLiteral("empty")), QString());
    EXPECT_EQ(got.int64(QStringLiteral("big")), std::numeric_limits<qint64>::min());
    EXPECT_EQ(got.date(QStringLiteral("when")), when);
    EXPECT_EQ(got.bytes(QStringLiteral("noBytes")), QByteArray());
    EXPECT_FALSE(got.real(QStringLiteral("big"))) << "an integer is not read as a double";
    EXPECT_EQ(got.changeTag(), saved.changeTag());
    EXPECT_TRUE(got.changedKeys().empty());
    EXPECT_TRUE(got.creationDate().isValid());
}

TEST_F(CloudDbTest, AllKeysReplacesTheWholeFieldSet) {
    saveOne(makeRecord(QStringLiteral("r"), {{QStringLiteral("a"), qint64(1)}, {QStringLiteral("b"), qint64(2)}}));
    Record stale = makeRecord(QStringLiteral("r"), {{QStringLiteral("a"), qint64(5)}});
    const Record saved = saveOne(stale, SavePolicy::AllKeys);
    EXPECT_EQ(saved.fields(), (std::map<QString, FieldValue>{{QStringLiteral("a"), qint64(5)}}));
    EXPECT_EQ(recordOf(fetch(QStringLiteral("r"))).fields(), saved.fields());
}

TEST_F(CloudDbTest, ChangedKeysMergesOnlyTheChangedKeysAndComparesNoTags) {
    saveOne(makeRecord(QStringLiteral("cmd-1"), {{QStringLiteral("status"), QStringLiteral("pending")},
                                                 {QStringLiteral("text"), QStringLiteral("hallo")},
                                                 {QStringLiteral("error"), QStringLiteral("alt")}}));
    Record fetched = recordOf(fetch(QStringLiteral("cmd-1")));
    // Meanwhile the other side changes the text.
    Record other = recordOf(fetch(QStringLiteral("cmd-1")));
    other.set(QStringLiteral("text"), QStringLiteral("neu"));
    saveOne(other, SavePolicy::ChangedKeys);

    fetched.set(QStringLiteral("status"), QStringLiteral("done"));
    fetched.set(QStringLiteral("error"), std::nullopt);
    const Record saved = saveOne(fetched, SavePolicy::ChangedKeys);
    EXPECT_NE(saved.changeTag(), fetched.changeTag());
    const Record now = recordOf(fetch(QStringLiteral("cmd-1")));
    EXPECT_EQ(now.string(QStringLiteral("status")), QStringLiteral("done"));
    EXPECT_EQ(now.string(QStringLiteral("text")), QStringLiteral("neu")) << "an unchanged key stays as the server has it";
    EXPECT_FALSE(now.has(QStringLiteral("error"))) << "a cleared key is removed";
}

TEST_F(CloudDbTest, AFetchedRecordDeletedMeanwhileIsOnlyMadeAgainWithAllKeys) {
    saveOne(makeRecord(QStringLiteral("cmd-1"), {{QStringLiteral("status"), QStringLiteral("pending")}}));
    Record fetched = recordOf(fetch(QStringLiteral("cmd-1")));
    db->modifyRecords({}, {rid(QStringLiteral("cmd-1"))}, SavePolicy::IfServerRecordUnchanged, true);
    fetched.set(QStringLiteral("status"), QStringLiteral("done"));
    for (const SavePolicy policy : {SavePolicy::ChangedKeys, SavePolicy::IfServerRecordUnchanged}) {
        auto result = save({fetched}, policy);
        EXPECT_EQ(codeOf(result.saveResults.at(0).second), CloudErrorCode::UnknownItem);
    }
    EXPECT_TRUE(db->allRecords(kZone).empty()) << "no stub of the changed keys";
    saveOne(fetched, SavePolicy::AllKeys);
    EXPECT_EQ(recordOf(fetch(QStringLiteral("cmd-1"))).string(QStringLiteral("status")), QStringLiteral("done"));
}

TEST_F(CloudDbTest, IfServerRecordUnchangedComparesChangeTags) {
    const Record first = saveOne(makeRecord(QStringLiteral("r"), {{QStringLiteral("a"), qint64(1)}}),
                                 SavePolicy::IfServerRecordUnchanged);
    Record mine = recordOf(fetch(QStringLiteral("r")));
    Record theirs = recordOf(fetch(QStringLiteral("r")));
    mine.set(QStringLiteral("a"), qint64(2));
    const Record second = saveOne(mine, SavePolicy::IfServerRecordUnchanged);
    EXPECT_NE(second.changeTag(), first.changeTag());

    theirs.set(QStringLiteral("a"), qint64(3));
    Record fresh = makeRecord(QStringLiteral("r"), {{QStringLiteral("a"), qint64(4)}});
    for (const Record& conflicting : {theirs, fresh}) {
        auto result = save({conflicting}, SavePolicy::IfServerRecordUnchanged);
        EXPECT_EQ(codeOf(result.saveResults.at(0).second), CloudErrorCode::ServerRecordChanged);
    }
    EXPECT_EQ(recordOf(fetch(QStringLiteral("r"))).int64(QStringLiteral("a")), 2);
}

TEST_F(CloudDbTest, AFailedAtomicRequestAppliesNothingWhileANonAtomicOneAppliesTheRest) {
    saveOne(makeRecord(QStringLiteral("keep"), {{QStringLiteral("a"), qint64(1)}}));
    const ChangeToken before = currentToken();
    const QString source = writeFile(tmpDir() + QStringLiteral("/att.txt"), "x");
    Record good = makeRecord(QStringLiteral("good"), {{QStringLiteral("asset"), Asset{source}}});
    Record bad = makeRecord(QStringLiteral("bad"), {{QStringLiteral("a"), qint64(1)}}, QString()); // no type
    Record missingZone(QStringLiteral("ZRCommand"), rid(QStringLiteral("x"), ZoneID{QStringLiteral("Nirgends")}));

    auto atomic = db->modifyRecords({good, bad}, {rid(QStringLiteral("keep"))}, SavePolicy::AllKeys, true);
    EXPECT_EQ(codeOf(atomic.saveResults.at(0).second), CloudErrorCode::BatchRequestFailed);
    EXPECT_EQ(codeOf(atomic.saveResults.at(1).second), CloudErrorCode::InvalidArguments);
    ASSERT_TRUE(atomic.deleteResults.at(0).second);
    EXPECT_EQ(atomic.deleteResults.at(0).second->code(), CloudErrorCode::BatchRequestFailed);
    const auto page = db->fetchZoneChanges(kZone, before, std::nullopt, std::nullopt);
    EXPECT_TRUE(page.changed.empty() && page.deleted.empty()) << "nothing was applied";
    EXPECT_TRUE(QDir(db->assetFolder()).isEmpty()) << "the copies of a failed request are removed";

    auto partial = db->modifyRecords({good, bad, missingZone}, {rid(QStringLiteral("keep"))}, SavePolicy::AllKeys, false);
    EXPECT_EQ(recordOf(partial.saveResults.at(0).second).recordID().recordName, QStringLiteral("good"));
    EXPECT_EQ(codeOf(partial.saveResults.at(1).second), CloudErrorCode::InvalidArguments);
    EXPECT_EQ(codeOf(partial.saveResults.at(2).second), CloudErrorCode::ZoneNotFound);
    EXPECT_FALSE(partial.deleteResults.at(0).second);
    EXPECT_EQ(codeOf(fetch(QStringLiteral("keep"))), CloudErrorCode::UnknownItem);
    EXPECT_EQ(QDir(db->assetFolder()).entryList(QDir::Files).size(), 1);
}

TEST_F(CloudDbTest, FetchGivesOneResultPerIdAndOnlyTheDesiredKeys) {
    saveOne(makeRecord(QStringLiteral("a"), {{QStringLiteral("x"), qint64(1)}, {QStringLiteral("y"), qint64(2)}}));
    saveOne(makeRecord(QStringLiteral("gone"), {{QStringLiteral("x"), qint64(1)}}));
    db->modifyRecords({}, {rid(QStringLiteral("gone")), rid(QStringLiteral("never"))}, SavePolicy::IfServerRecordUnchanged, true);

    auto results = db->fetchRecords({rid(QStringLiteral("a")), rid(QStringLiteral("gone")), rid(QStringLiteral("never")),
                                     rid(QStringLiteral("a"), ZoneID{QStringLiteral("Nirgends")})},
                                    QStringList{QStringLiteral("y")});
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(recordOf(results[0].second).fields(), (std::map<QString, FieldValue>{{QStringLiteral("y"), qint64(2)}}));
    EXPECT_EQ(codeOf(results[1].second), CloudErrorCode::UnknownItem);
    EXPECT_EQ(codeOf(results[2].second), CloudErrorCode::UnknownItem);
    EXPECT_EQ(codeOf(results[3].second), CloudErrorCode::ZoneNotFound);
    EXPECT_TRUE(recordOf(db->fetchRecords({rid(QStringLiteral("a"))}, QStringList{}).at(0).second).fields().empty());
}

TEST_F(CloudDbTest, ChangesPageThroughFromNoTokenAndFromAStoredToken) {
    for (int i = 0; i < 25; ++i) saveOne(makeRecord(QStringLiteral("r%1").arg(i), {{QStringLiteral("n"), qint64(i)}}));
    db->modifyRecords({}, {rid(QStringLiteral("r3"))}, SavePolicy::IfServerRecordUnchanged, true);

    // From no token: every current record once, in pages.
    QStringList seen;
    std::vector<bool> more;
    std::optional<ChangeToken> token;
    do {
        const auto page = db->fetchZoneChanges(kZone, token, QStringList{}, 10);
        seen += names(page.changed);
        for (const auto& [id, r] : page.changed) {
            EXPECT_EQ(recordOf(r).recordType(), QStringLiteral("ZRCommand"));
            EXPECT_TRUE(recordOf(r).fields().empty()) << "an empty key list gives ID and type only";
        }
        more.push_back(page.moreComing);
        token = page.token;
    } while (more.back());
    EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(seen.size(), 24);
    EXPECT_FALSE(seen.contains(QStringLiteral("r3")));

    // Changed twice, deleted, unchanged; the stored token survives a restart.
    const ChangeToken stored = *token;
    saveOne(makeRecord(QStringLiteral("r1"), {{QStringLiteral("n"), qint64(100)}}));
    saveOne(makeRecord(QStringLiteral("r1"), {{QStringLiteral("n"), qint64(101)}}));
    saveOne(makeRecord(QStringLiteral("new"), {{QStringLiteral("n"), qint64(7)}}, QStringLiteral("ZRPrompt")));
    db->modifyRecords({}, {rid(QStringLiteral("r2")), rid(QStringLiteral("new"))}, SavePolicy::IfServerRecordUnchanged, true);
    db = LocalCloudDatabase::open(kContainer);

    const auto page = db->fetchZoneChanges(kZone, stored, std::nullopt, std::nullopt);
    EXPECT_FALSE(page.moreComing);
    ASSERT_EQ(names(page.changed), QStringList{QStringLiteral("r1")});
    EXPECT_EQ(recordOf(page.changed[0].second).int64(QStringLiteral("n")), 101);
    ASSERT_EQ(page.deleted.size(), 2u);
    EXPECT_EQ(page.deleted[0], (std::pair{rid(QStringLiteral("r2")), QStringLiteral("ZRCommand")}));
    EXPECT_EQ(page.deleted[1], (std::pair{rid(QStringLiteral("new")), QStringLiteral("ZRPrompt")}));

    const auto after = db->fetchZoneChanges(kZone, page.token, std::nullopt, std::nullopt);
    EXPECT_TRUE(after.changed.empty() && after.deleted.empty() && !after.moreComing);
    EXPECT_EQ(after.token, page.token);

    const auto all = db->allRecords(kZone);
    EXPECT_EQ(all.size(), 23u);
}

TEST_F(CloudDbTest, ForeignGarbledOrTooOldTokensHaveExpired) {
    ManualClock clock;
    options.clock = &clock;
    db = LocalCloudDatabase::open(kContainer, options);
    const ChangeToken beforeDeletion = currentToken();
    saveOne(makeRecord(QStringLiteral("a"), {{QStringLiteral("n"), qint64(1)}}));
    db->modifyRecords({}, {rid(QStringLiteral("a"))}, SavePolicy::IfServerRecordUnchanged, true);
    const ChangeToken afterDeletion = currentToken();

    const ZoneID other{QStringLiteral("Andere")};
    db->saveZone(other);
    const ChangeToken otherZone = db->fetchZoneChanges(other, std::nullopt, std::nullopt, std::nullopt).token;
    auto foreignDb = LocalCloudDatabase::open(QStringLiteral("iCloud.Other"));
    foreignDb->saveZone(kZone);
    const ChangeToken foreign = foreignDb->fetchZoneChanges(kZone, std::nullopt, std::nullopt, std::nullopt).token;
    ChangeToken flipped = afterDeletion;
    flipped.data[flipped.data.size() / 2] = char(flipped.data[flipped.data.size() / 2] ^ 0x01);
    const ChangeToken truncated{afterDeletion.data.left(10)};

    for (const auto& [label, token] : {std::pair{"foreign", foreign}, std::pair{"flipped", flipped},
                                       std::pair{"truncated", truncated}, std::pair{"other zone", otherZone},
                                       std::pair{"empty", ChangeToken{}}}) {
        EXPECT_EQ(thrownCode([&] { db->fetchZoneChanges(kZone, token, std::nullopt, std::nullopt); }),
                  CloudErrorCode::ChangeTokenExpired)
            << label;
    }

    // The deletion is forgotten after its lifetime: only a token from before it has expired.
    clock.advance(std::chrono::hours(24 * 31));
    db = LocalCloudDatabase::open(kContainer, options);
    EXPECT_EQ(thrownCode([&] { db->fetchZoneChanges(kZone, beforeDeletion, std::nullopt, std::nullopt); }),
              CloudErrorCode::ChangeTokenExpired);
    EXPECT_NO_THROW(db->fetchZoneChanges(kZone, afterDeletion, std::nullopt, std::nullopt));
}

TEST_F(CloudDbTest, AListingFromNoTokenPagesOnPastForgottenDeletionsButNotPastLostOnes) {
    ManualClock clock;
    options.clock = &clock;
    db = LocalCloudDatabase::open(kContainer, options);
    for (int i = 0; i < 5; ++i) saveOne(makeRecord(QStringLiteral("old%1").arg(i), {{QStringLiteral("n"), qint64(i)}}));
    saveOne(makeRecord(QStringLiteral("gone"), {}));
    db->modifyRecords({}, {rid(QStringLiteral("gone"))}, SavePolicy::IfServerRecordUnchanged, true);
    clock.advance(std::chrono::hours(24 * 31));
    db = LocalCloudDatabase::open(kContainer, options); // forgets the deletion of "gone"

    // The old records lie before the forgotten deletion; a listing of them still pages through.
    QStringList seen;
    std::optional<ChangeToken> token;
    std::optional<ChangeToken> afterFirstPage;
    ZoneChangesPage page;
    do {
        page = db->fetchZoneChanges(kZone, token, QStringList{}, 2);
        seen += names(page.changed);
        token = page.token;
        if (!afterFirstPage) afterFirstPage = page.token;
    } while (page.moreComing);
    EXPECT_EQ(seen.size(), 5);
    EXPECT_NO_THROW(db->fetchZoneChanges(kZone, page.token, std::nullopt, std::nullopt));

    // A listing held while a record it handed over is deleted and then forgotten has lost
    // that deletion: its token has expired.
    db->modifyRecords({}, {rid(QStringLiteral("old0"))}, SavePolicy::IfServerRecordUnchanged, true);
    clock.advance(std::chrono::hours(24 * 31));
    db = LocalCloudDatabase::open(kContainer, options);
    EXPECT_EQ(thrownCode([&] { db->fetchZoneChanges(kZone, afterFirstPage, QStringList{}, 2); }),
              CloudErrorCode::ChangeTokenExpired);
}

TEST_F(CloudDbTest, AssetsAreCopiedIntoTheStoreUnderGeneratedNames) {
    const QString source = writeFile(tmpDir() + QStringLiteral("/Geheim-Bericht.txt"), "Inhalt");
    const Record saved = saveOne(makeRecord(QStringLiteral("att-Geheim"), {{QStringLiteral("asset"), Asset{source}}},
                                            QStringLiteral("ZRAttachment")));
    QFile::remove(source);

    const auto asset = recordOf(fetch(QStringLiteral("att-Geheim"))).asset(QStringLiteral("asset"));
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset, saved.asset(QStringLiteral("asset")));
    const QFileInfo copy(asset->filePath);
    EXPECT_EQ(copy.absolutePath(), db->assetFolder());
    EXPECT_FALSE(copy.fileName().contains(QStringLiteral("Geheim"), Qt::CaseInsensitive));
    EXPECT_EQ(mode(asset->filePath), 0600);
    QFile f(asset->filePath);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("Inhalt"));

    // Saving a fetched record again keeps a readable asset; replacing or deleting drops the old copy.
    const Record again = saveOne(recordOf(fetch(QStringLiteral("att-Geheim"))));
    EXPECT_FALSE(QFileInfo::exists(asset->filePath));
    const QString second = again.asset(QStringLiteral("asset"))->filePath;
    EXPECT_TRUE(QFileInfo::exists(second));
    db->modifyRecords({}, {rid(QStringLiteral("att-Geheim"))}, SavePolicy::IfServerRecordUnchanged, true);
    EXPECT_FALSE(QFileInfo::exists(second));

    auto missing = save({makeRecord(QStringLiteral("att-2"), {{QStringLiteral("asset"), Asset{source}}})});
    EXPECT_EQ(codeOf(missing.saveResults.at(0).second), CloudErrorCode::AssetFileNotFound);
}

TEST_F(CloudDbTest, RequestLimitsAndDuplicatesFailTheWholeRequest) {
    std::vector<Record> many;
    for (int i = 0; i < 401; ++i) many.push_back(makeRecord(QStringLiteral("r%1").arg(i), {{QStringLiteral("n"), qint64(i)}}));
    EXPECT_EQ(thrownCode([&] { save(many); }), CloudErrorCode::LimitExceeded);
    std::vector<RecordID> ids(401, rid(QStringLiteral("r0")));
    EXPECT_EQ(thrownCode([&] { db->fetchRecords(ids, std::nullopt); }), CloudErrorCode::LimitExceeded);
    EXPECT_EQ(thrownCode([&] { db->modifyRecords({many[0]}, {many[0].recordID()}, SavePolicy::AllKeys, false); }),
              CloudErrorCode::InvalidArguments);
    EXPECT_TRUE(db->allRecords(kZone).empty());

    many.pop_back();
    const auto result = save(many);
    EXPECT_EQ(result.saveResults.size(), 400u);
    EXPECT_EQ(db->allRecords(kZone).size(), 400u);
}

TEST_F(CloudDbTest, InjectedFaultsFailTheNextOperationsWithRetryAfter) {
    db->failNextOperations(2, CloudErrorCode::RequestRateLimited, 3.5);
    for (int i = 0; i < 2; ++i) {
        try {
            save({makeRecord(QStringLiteral("r"), {{QStringLiteral("n"), qint64(1)}})});
            ADD_FAILURE() << "no fault";
        } catch (const CloudError& e) {
            EXPECT_EQ(e.code(), CloudErrorCode::RequestRateLimited);
            EXPECT_EQ(e.retryAfterSeconds(), 3.5);
            EXPECT_EQ(e.localizedDescription(), QStringLiteral("Zu viele Anfragen an die Cloud-Datenbank."));
            EXPECT_TRUE(e.debugDescription().endsWith(QStringLiteral("(Code 7, erneut nach 3.5 s)")))
                << e.debugDescription().toStdString();
        }
    }
    EXPECT_TRUE(db->allRecords(kZone).empty()) << "a failed operation writes nothing";
    save({makeRecord(QStringLiteral("r"), {{QStringLiteral("n"), qint64(1)}})});
    EXPECT_EQ(db->allRecords(kZone).size(), 1u);
}

TEST_F(CloudDbTest, ConcurrentWritersLoseNothing) {
    // Separate instances have separate connections and lock the file as processes do.
    constexpr int kWriters = 4;
    constexpr int kSaves = 40;
    std::vector<std::unique_ptr<LocalCloudDatabase>> writers;
    for (int w = 0; w < kWriters; ++w) writers.push_back(LocalCloudDatabase::open(kContainer));
    saveOne(makeRecord(QStringLiteral("shared"), {}));
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kSaves; ++i) {
                try {
                    Record own = makeRecord(QStringLiteral("w%1-%2").arg(w).arg(i), {{QStringLiteral("n"), qint64(i)}});
                    Record shared(QStringLiteral("ZRCommand"), rid(QStringLiteral("shared")));
                    shared.set(QStringLiteral("k%1-%2").arg(w).arg(i), qint64(i));
                    writers[w]->modifyRecords({own}, {}, SavePolicy::AllKeys, true);
                    writers[w]->modifyRecords({shared}, {}, SavePolicy::ChangedKeys, true);
                } catch (const CloudError&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(db->allRecords(kZone).size(), size_t(kWriters * kSaves + 1));
    EXPECT_EQ(recordOf(fetch(QStringLiteral("shared"))).fields().size(), size_t(kWriters * kSaves));
}

TEST_F(CloudDbTest, APushReachesOtherInstancesButNotTheOneThatChanged) {
    auto other = LocalCloudDatabase::open(kContainer);
    std::atomic<int> heardHere = 0;
    std::atomic<int> heardThere = 0;
    auto here = db->listenForPushes([&] { ++heardHere; });
    auto there = other->listenForPushes([&] { ++heardThere; });

    saveOne(makeRecord(QStringLiteral("a"), {{QStringLiteral("n"), qint64(1)}}));
    EXPECT_TRUE(waitFor([&] { return heardThere > 0; })) << "within a second";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(heardHere, 0) << "no echo of an own change";
    EXPECT_EQ(heardThere, 1);

    there.reset();
    other->modifyRecords({}, {rid(QStringLiteral("a"))}, SavePolicy::IfServerRecordUnchanged, true);
    EXPECT_TRUE(waitFor([&] { return heardHere == 1; }));
}

class CloudKeyValueTest : public HermeticTest {};

TEST_F(CloudKeyValueTest, DictionariesKeepTheirValueTypesAndAreSharedThroughTheFile) {
    auto kv = LocalKeyValueStore::open(kContainer);
    const QString key = QStringLiteral("hostModeSettings");
    EXPECT_FALSE(kv->dictionary(key));
    kv->setDictionary(key, QVariantMap{{QStringLiteral("s1"), QStringLiteral("plan")}, {QStringLiteral("s2"), 3}});

    auto other = LocalKeyValueStore::open(kContainer);
    const auto got = other->dictionary(key);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value(QStringLiteral("s1")).typeId(), QMetaType::QString);
    EXPECT_EQ(got->value(QStringLiteral("s2")).typeId(), QMetaType::Int) << "a number stays a number";
    other->remove(key);
    EXPECT_FALSE(kv->dictionary(key));
}

} // namespace
