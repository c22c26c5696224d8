/*
 * Holds the local file database and the one on PostgreSQL to the same behaviour by running each
 * CloudDbTest once per backend against the CloudDatabase interface; LocalCloudDbTest covers what
 * only the file has. Tests build records with makeRecord, write them through save or saveOne and
 * read them back by ID, by name prefix or as changes since a token. Results come per record as
 * either a record or an error, and recordOf and codeOf unpack them, turning the wrong kind into a
 * test failure. Assigning a newly opened database to db stands for a restart, and options such as
 * a manual clock take effect only through such an opening.
 */
#include "CloudDbBackends.h"
#include "CloudDbNames.h"
#include "platform/async/Clock.h"
#include "support/Hermetic.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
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

// Each field goes through set and so counts as changed, which makes the record usable with
// ChangedKeys as well. The record has no change tag, as it was never fetched. An empty type makes
// one that the database refuses, which the tests of failed requests use.
Record makeRecord(const QString& name, std::initializer_list<std::pair<QString, FieldValue>> fields,
                  const QString& type = QStringLiteral("ZRCommand")) {
    Record r(type, rid(name));
    for (const auto& [k, v] : fields) r.set(k, v);
    return r;
}

// The reference points into r. A caller that passes a temporary, such as the result of fetch, has
// to copy the record or finish with it in the same statement.
const Record& recordOf(const RecordResult& r) {
    if (const auto* e = std::get_if<CloudError>(&r)) {
        ADD_FAILURE() << "expected a record, got " << e->debugDescription().toStdString();
        // Static because a reference is returned: it must outlive the call when there is no record
        // to refer to.
        static const Record none;
        return none;
    }
    return std::get<Record>(r);
}

// The counterpart of recordOf for results that should have failed. A record found instead is named
// in the failure, and InternalError is returned so that the comparison at the caller fails as
// well.
CloudErrorCode codeOf(const RecordResult& r) {
    if (const auto* e = std::get_if<CloudError>(&r)) return e->code();
    ADD_FAILURE() << "expected an error, got record " << std::get<Record>(r).recordID().recordName.toStdString();
    return CloudErrorCode::InternalError;
}

// For requests that fail as a whole by throwing, in contrast to the per-record errors codeOf
// reads. It also holds each such error to having a text for the user.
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
    // A missing file gives -1, which equals no mode, so a check of the permissions also checks
    // that the file exists.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return st.st_mode & 0777;
}

// Keeps the order of the listing, so a comparison with it also checks the order of the changes.
// The names come from the IDs and do not depend on whether a result is a record.
QStringList names(const std::vector<std::pair<RecordID, RecordResult>>& changed) {
    QStringList out;
    for (const auto& [id, r] : changed) out << id.recordName;
    return out;
}

// The contract of the cloud database, once per backend.
class CloudDbTest : public HermeticTest, public ::testing::WithParamInterface<BackendKind> {
protected:
    // A backend that cannot be made fails the test here, and its body is then skipped.
    void SetUp() override {
        HermeticTest::SetUp();
        try {
            backend = GetParam().make();
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        // The options are still the defaults at this point. A test that wants its own clock sets
        // options.clock and opens db again.
        db = backend->open(options);
        db->saveZone(kZone);
    }

    ModifyResult save(const std::vector<Record>& records, SavePolicy policy = SavePolicy::AllKeys, bool atomic = true) {
        return db->modifyRecords(records, {}, policy, atomic);
    }
    Record saveOne(const Record& r, SavePolicy policy = SavePolicy::AllKeys) {
        auto result = save({r}, policy);
        // Returns a copy, because result ends with this function. A refused save is recorded as a
        // failure by recordOf, and the caller gets an empty record.
        return recordOf(result.saveResults.at(0).second);
    }
    RecordResult fetch(const QString& name) { return db->fetchRecords({rid(name)}, std::nullopt).at(0).second; }
    // Reads the zone's changes to their end and returns the last page's token, which stands for
    // the state at this moment. The empty key list leaves the field values out, since only the
    // token is wanted. Tests take it before a step and later list just what that step changed.
    ChangeToken currentToken() {
        ZoneChangesPage page;
        std::optional<ChangeToken> token;
        do {
            page = db->fetchZoneChanges(kZone, token, QStringList{}, std::nullopt);
            // Each page continues from the one before. Starting again without the token would
            // return the first page for ever.
            token = page.token;
        } while (page.moreComing);
        return page.token;
    }

    std::unique_ptr<CloudBackend> backend;
    DatabaseOptions options;
    std::unique_ptr<CloudDatabase> db;
};

// Each TEST_P below runs once for each of the two backends.
INSTANTIATE_TEST_SUITE_P(Backends, CloudDbTest, ::testing::Values(kLocalBackend, kPostgresBackend), backendName);

// What only the local file has: its folders and the fault hook.
class LocalCloudDbTest : public HermeticTest {
protected:
    // Keeps the concrete type, since filePath and failNextOperations are used here and are not
    // part of what the shared tests rely on.
    void SetUp() override {
        HermeticTest::SetUp();
        db = LocalCloudDatabase::open(kContainer);
        db->saveZone(kZone);
    }
    ModifyResult save(const std::vector<Record>& records) { return db->modifyRecords(records, {}, SavePolicy::AllKeys, true); }
    std::unique_ptr<LocalCloudDatabase> db;
};

TEST_F(LocalCloudDbTest, TheFileAndItsFoldersArePrivateAndContainerNamesCannotLeaveTheFolder) {
    const QString file = dataHome() + QStringLiteral("/CorvessaHost/cloud/iCloud.Brenvik.Corvessa.sqlite");
    EXPECT_EQ(db->filePath(), file);
    // A write comes first so that SQLite's write-ahead log exists beside the file. It holds the
    // same data as the file and must be just as private.
    save({makeRecord(QStringLiteral("cmd-1"), {{QStringLiteral("status"), QStringLiteral("pending")}})});
    EXPECT_EQ(mode(file), 0600);
    EXPECT_EQ(mode(file + QStringLiteral("-wal")), 0600);
    EXPECT_EQ(mode(QFileInfo(file).absolutePath()), 0700);
    EXPECT_EQ(mode(db->assetFolder()), 0700);

    // The container's name becomes part of the file name. An empty name, a step to the parent
    // folder, a slash, a leading dot and a control character are refused before any of them can
    // become a path.
    for (const QString& bad : {QString(), QStringLiteral("../x"), QStringLiteral("a/b"), QStringLiteral(".hidden"),
                               QStringLiteral("x\ny")}) {
        EXPECT_EQ(thrownCode([&] { LocalCloudDatabase::open(bad); }), CloudErrorCode::BadContainer) << bad.toStdString();
    }
}

TEST_P(CloudDbTest, TypedFieldsRoundTripThroughTheFile) {
    // The last three digits are milliseconds: a store that kept whole seconds would return another
    // time and fail the comparison below.
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(1'700'000'000'123, Qt::UTC);
    // The values sit at the edges of their types: an empty string and empty bytes that must not
    // turn into missing fields, the smallest 64-bit integer, bytes with a zero in the middle of
    // the data (hence the explicit length), an empty list entry and a text that would be SQL if it
    // were pasted into a statement.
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

    // The fetch below goes through a new instance, so it sees what was stored and not what the
    // saving one may still hold in memory.
    db = backend->open(); // a restart
    const Record got = recordOf(fetch(QStringLiteral("cmd-ä 1")));
    EXPECT_EQ(got.recordType(), QStringLiteral("ZRCommand"));
    EXPECT_EQ(got.fields(), saved.fields());
    EXPECT_EQ(got.fields().size(), 8u);
    EXPECT_EQ(got.string(QStringLiteral("empty")), QString());
    EXPECT_EQ(got.int64(QStringLiteral("big")), std::numeric_limits<qint64>::min());
    EXPECT_EQ(got.date(QStringLiteral("when")), when);
    // The accessor returns an optional, so a missing field would differ from the empty bytes
    // expected here.
    EXPECT_EQ(got.bytes(QStringLiteral("noBytes")), QByteArray());
    EXPECT_FALSE(got.real(QStringLiteral("big"))) << "an integer is not read as a double";
    EXPECT_EQ(got.changeTag(), saved.changeTag());
    // A fetched record starts with no changed keys. If loading counted as a change, a later
    // ChangedKeys save would write every field back over the other side's.
    EXPECT_TRUE(got.changedKeys().empty());
    EXPECT_TRUE(got.creationDate().isValid());
}

TEST_P(CloudDbTest, AllKeysReplacesTheWholeFieldSet) {
    saveOne(makeRecord(QStringLiteral("r"), {{QStringLiteral("a"), qint64(1)}, {QStringLiteral("b"), qint64(2)}}));
    // Has neither the field b nor a change tag. AllKeys compares no tags and takes the record as
    // the whole truth, so b is gone afterwards, where ChangedKeys would have kept it.
    Record stale = makeRecord(QStringLiteral("r"), {{QStringLiteral("a"), qint64(5)}});
    const Record saved = saveOne(stale, SavePolicy::AllKeys);
    EXPECT_EQ(saved.fields(), (std::map<QString, FieldValue>{{QStringLiteral("a"), qint64(5)}}));
    EXPECT_EQ(recordOf(fetch(QStringLiteral("r"))).fields(), saved.fields());
}

// Fields encoded ahead (as the publisher's reading threads do) are what a save of all keys
// stores, unless a field changed since; a merge and an asset are never taken from them.
TEST_P(CloudDbTest, FieldsEncodedAheadAreStoredOnlyWhileTheyHoldTheRecordsFields) {
    // A stored record with a field that the later merge does not mention, so that a merge that
    // wrongly stored the prepared bytes would be seen to lose it.
    saveOne(makeRecord(QStringLiteral("merged"), {{QStringLiteral("kept"), qint64(1)}, {QStringLiteral("a"), qint64(1)}}));
    const QString source = writeFile(tmpDir() + QStringLiteral("/att.txt"), "x");
    const auto ahead = [](Record r) {
        r.encodeFieldsAhead();
        return r;
    };
    Record asIs = ahead(makeRecord(QStringLiteral("asIs"), {{QStringLiteral("text"), QStringLiteral("Grüße")}}));
    Record changed = ahead(makeRecord(QStringLiteral("changed"), {{QStringLiteral("text"), QStringLiteral("alt")},
                                                                  {QStringLiteral("gone"), qint64(1)}}));
    // Changed after the encoding, so the prepared bytes still say "alt" and still hold "gone". The
    // save has to notice this and encode anew; one field is replaced and the other removed to
    // cover both kinds of change.
    changed.set(QStringLiteral("text"), QStringLiteral("neu"));
    changed.set(QStringLiteral("gone"), std::nullopt);
    // Only a is in the prepared bytes. Stored as they are, they would leave {a: 5}, but the merge
    // must end with {kept: 1, a: 5}.
    Record merged(QStringLiteral("ZRCommand"), rid(QStringLiteral("merged")));
    merged.set(QStringLiteral("a"), qint64(5));
    merged.encodeFieldsAhead();
    const Record withAsset = ahead(makeRecord(QStringLiteral("asset"), {{QStringLiteral("file"), Asset{source}}}));
    // A stored asset points at the copy in the asset folder, whose name is not known before the
    // save, so its record cannot be encoded ahead.
    EXPECT_FALSE(withAsset.fieldsEncodedAhead());
    EXPECT_EQ(asIs, makeRecord(QStringLiteral("asIs"), {{QStringLiteral("text"), QStringLiteral("Grüße")}}))
        << "the bytes do not tell records apart";

    // saveRecords returns the failures alone, so an empty result means that all three were saved.
    EXPECT_TRUE(db->saveRecords({asIs, changed, withAsset}, SavePolicy::AllKeys, true).empty());
    EXPECT_TRUE(db->saveRecords({merged}, SavePolicy::ChangedKeys, true).empty());
    EXPECT_EQ(recordOf(fetch(QStringLiteral("asIs"))).fields(), asIs.fields());
    EXPECT_EQ(recordOf(fetch(QStringLiteral("changed"))).fields(),
              (std::map<QString, FieldValue>{{QStringLiteral("text"), QStringLiteral("neu")}}));
    EXPECT_EQ(recordOf(fetch(QStringLiteral("merged"))).fields(),
              (std::map<QString, FieldValue>{{QStringLiteral("kept"), qint64(1)}, {QStringLiteral("a"), qint64(5)}}));
    const auto asset = recordOf(fetch(QStringLiteral("asset"))).asset(QStringLiteral("file"));
    ASSERT_TRUE(asset);
    EXPECT_EQ(QFileInfo(asset->filePath).absolutePath(), backend->assetFolder());
}

// Whether or not the file holds asset copies (which a stored record may refer to): a save of all
// keys keeps a live record's creation date and starts a deleted one's anew, and deleting what is
// missing or gone already changes nothing.
TEST_P(CloudDbTest, CreationDatesAndDeletionsHoldWithAndWithoutStoredAssets) {
    // With the time under the test's control the dates can be compared for equality.
    ManualClock clock;
    options.clock = &clock;
    db = backend->open(options);
    const QString source = writeFile(tmpDir() + QStringLiteral("/att.txt"), "x");
    // The second round repeats the steps with an asset copy in the store. It can use the same
    // names because the first round deletes its records at the end.
    for (const bool withAsset : {false, true}) {
        SCOPED_TRACE(withAsset ? "with an asset copy" : "without asset copies");
        if (withAsset) saveOne(makeRecord(QStringLiteral("holder"), {{QStringLiteral("file"), Asset{source}}}));
        const QDateTime made = clock.now();
        saveOne(makeRecord(QStringLiteral("kept"), {{QStringLiteral("n"), qint64(1)}}));
        saveOne(makeRecord(QStringLiteral("gone"), {{QStringLiteral("n"), qint64(1)}}));
        db->modifyRecords({}, {rid(QStringLiteral("gone"))}, SavePolicy::AllKeys, true);
        // Moves the clock between the first save and the second. Otherwise a creation date that
        // was wrongly renewed would equal the one that was kept.
        clock.advance(std::chrono::minutes(5));

        const ChangeToken before = currentToken();
        // One ID was deleted before and the other never existed. Neither counts as an error, and
        // neither may write a deletion into the change log, as the listing from before then shows.
        auto deleted = db->modifyRecords({}, {rid(QStringLiteral("gone")), rid(QStringLiteral("never"))},
                                         SavePolicy::AllKeys, true);
        EXPECT_FALSE(deleted.deleteResults.at(0).second || deleted.deleteResults.at(1).second);
        const auto unchanged = db->fetchZoneChanges(kZone, before, QStringList{}, std::nullopt);
        EXPECT_TRUE(unchanged.changed.empty() && unchanged.deleted.empty()) << "nothing was there to delete";

        const Record kept = saveOne(makeRecord(QStringLiteral("kept"), {{QStringLiteral("n"), qint64(2)}}));
        // The record was never fetched, so it brings no creation date of its own. The date has to
        // come from the one already stored.
        EXPECT_EQ(kept.creationDate(), made);
        EXPECT_EQ(kept.modificationDate(), clock.now());
        EXPECT_TRUE(db->saveRecords({makeRecord(QStringLiteral("gone"), {{QStringLiteral("n"), qint64(2)}})},
                                    SavePolicy::AllKeys, true)
                        .empty());
        EXPECT_EQ(recordOf(fetch(QStringLiteral("kept"))).creationDate(), made);
        EXPECT_EQ(recordOf(fetch(QStringLiteral("gone"))).creationDate(), clock.now()) << "made anew";
        const auto changed = db->fetchZoneChanges(kZone, before, QStringList{}, std::nullopt);
        // Changes are listed in the order they were made: kept was saved first, then gone.
        EXPECT_EQ(names(changed.changed), (QStringList{QStringLiteral("kept"), QStringLiteral("gone")}));
        db->modifyRecords({}, {rid(QStringLiteral("kept")), rid(QStringLiteral("gone"))}, SavePolicy::AllKeys, true);
    }
    // The one copy left is that of holder, saved in the second round and never deleted.
    EXPECT_EQ(backend->storedAssets(), 1);
}

TEST_P(CloudDbTest, ChangedKeysMergesOnlyTheChangedKeysAndComparesNoTags) {
    saveOne(makeRecord(QStringLiteral("cmd-1"), {{QStringLiteral("status"), QStringLiteral("pending")},
                                                 {QStringLiteral("text"), QStringLiteral("hallo")},
                                                 {QStringLiteral("error"), QStringLiteral("alt")}}));
    // Two copies of one state: this one is saved last, although the record has moved on by then,
    // and must not undo what the other wrote.
    Record fetched = recordOf(fetch(QStringLiteral("cmd-1")));
    // Meanwhile the other side changes the text.
    Record other = recordOf(fetch(QStringLiteral("cmd-1")));
    other.set(QStringLiteral("text"), QStringLiteral("neu"));
    saveOne(other, SavePolicy::ChangedKeys);

    // fetched still carries the text "hallo" from before, but text is not among its changed keys,
    // so the merge leaves "neu" alone. Its change tag is outdated too, which ChangedKeys does not
    // mind.
    fetched.set(QStringLiteral("status"), QStringLiteral("done"));
    fetched.set(QStringLiteral("error"), std::nullopt);
    const Record saved = saveOne(fetched, SavePolicy::ChangedKeys);
    EXPECT_NE(saved.changeTag(), fetched.changeTag());
    const Record now = recordOf(fetch(QStringLiteral("cmd-1")));
    EXPECT_EQ(now.string(QStringLiteral("status")), QStringLiteral("done"));
    EXPECT_EQ(now.string(QStringLiteral("text")), QStringLiteral("neu")) << "an unchanged key stays as the server has it";
    EXPECT_FALSE(now.has(QStringLiteral("error"))) << "a cleared key is removed";
}

TEST_P(CloudDbTest, AFetchedRecordDeletedMeanwhileIsOnlyMadeAgainWithAllKeys) {
    saveOne(makeRecord(QStringLiteral("cmd-1"), {{QStringLiteral("status"), QStringLiteral("pending")}}));
    Record fetched = recordOf(fetch(QStringLiteral("cmd-1")));
    db->modifyRecords({}, {rid(QStringLiteral("cmd-1"))}, SavePolicy::IfServerRecordUnchanged, true);
    fetched.set(QStringLiteral("status"), QStringLiteral("done"));
    // ChangedKeys does create a record that never existed, but this one carries the tag of its
    // fetch, so the save knows that it was there once. Writing it would leave a record of status
    // alone, and both policies therefore report it as unknown.
    for (const SavePolicy policy : {SavePolicy::ChangedKeys, SavePolicy::IfServerRecordUnchanged}) {
        auto result = save({fetched}, policy);
        EXPECT_EQ(codeOf(result.saveResults.at(0).second), CloudErrorCode::UnknownItem);
    }
    EXPECT_TRUE(db->allRecords(kZone).empty()) << "no stub of the changed keys";
    // AllKeys carries the complete set of fields, so nothing is missing from the record it makes
    // again.
    saveOne(fetched, SavePolicy::AllKeys);
    EXPECT_EQ(recordOf(fetch(QStringLiteral("cmd-1"))).string(QStringLiteral("status")), QStringLiteral("done"));
}

TEST_P(CloudDbTest, IfServerRecordUnchangedComparesChangeTags) {
    // With nothing stored under the name yet, a record without a tag is accepted and created.
    const Record first = saveOne(makeRecord(QStringLiteral("r"), {{QStringLiteral("a"), qint64(1)}}),
                                 SavePolicy::IfServerRecordUnchanged);
    // Both copies hold the same tag. The first save to arrive matches and moves the tag on, which
    // makes the second copy outdated.
    Record mine = recordOf(fetch(QStringLiteral("r")));
    Record theirs = recordOf(fetch(QStringLiteral("r")));
    mine.set(QStringLiteral("a"), qint64(2));
    const Record second = saveOne(mine, SavePolicy::IfServerRecordUnchanged);
    EXPECT_NE(second.changeTag(), first.changeTag());

    theirs.set(QStringLiteral("a"), qint64(3));
    Record fresh = makeRecord(QStringLiteral("r"), {{QStringLiteral("a"), qint64(4)}});
    // Two ways to conflict: theirs has a tag that is no longer current, and fresh has none at all
    // although the record exists. The value stays at 2, so neither got through.
    for (const Record& conflicting : {theirs, fresh}) {
        auto result = save({conflicting}, SavePolicy::IfServerRecordUnchanged);
        EXPECT_EQ(codeOf(result.saveResults.at(0).second), CloudErrorCode::ServerRecordChanged);
    }
    EXPECT_EQ(recordOf(fetch(QStringLiteral("r"))).int64(QStringLiteral("a")), 2);
}

TEST_P(CloudDbTest, AFailedAtomicRequestAppliesNothingWhileANonAtomicOneAppliesTheRest) {
    saveOne(makeRecord(QStringLiteral("keep"), {{QStringLiteral("a"), qint64(1)}}));
    const ChangeToken before = currentToken();
    const QString source = writeFile(tmpDir() + QStringLiteral("/att.txt"), "x");
    // Has an asset so that its file is copied before the request fails, which the count of stored
    // copies then checks.
    Record good = makeRecord(QStringLiteral("good"), {{QStringLiteral("asset"), Asset{source}}});
    Record bad = makeRecord(QStringLiteral("bad"), {{QStringLiteral("a"), qint64(1)}}, QString()); // no type
    Record missingZone(QStringLiteral("ZRCommand"), rid(QStringLiteral("x"), ZoneID{QStringLiteral("Nirgends")}));

    // The record at fault gets its own error, and the others, the deletion included, get
    // BatchRequestFailed. Results stand in the order of the request, so a caller can find the
    // cause by position.
    auto atomic = db->modifyRecords({good, bad}, {rid(QStringLiteral("keep"))}, SavePolicy::AllKeys, true);
    EXPECT_EQ(codeOf(atomic.saveResults.at(0).second), CloudErrorCode::BatchRequestFailed);
    EXPECT_EQ(codeOf(atomic.saveResults.at(1).second), CloudErrorCode::InvalidArguments);
    ASSERT_TRUE(atomic.deleteResults.at(0).second);
    EXPECT_EQ(atomic.deleteResults.at(0).second->code(), CloudErrorCode::BatchRequestFailed);
    const auto page = db->fetchZoneChanges(kZone, before, std::nullopt, std::nullopt);
    EXPECT_TRUE(page.changed.empty() && page.deleted.empty()) << "nothing was applied";
    EXPECT_EQ(backend->storedAssets(), 0) << "the copies of a failed request are removed";

    // The same records without atomic: each one succeeds or fails by itself. An unknown zone is
    // then an error of that record and does not stop the rest.
    auto partial = db->modifyRecords({good, bad, missingZone}, {rid(QStringLiteral("keep"))}, SavePolicy::AllKeys, false);
    EXPECT_EQ(recordOf(partial.saveResults.at(0).second).recordID().recordName, QStringLiteral("good"));
    EXPECT_EQ(codeOf(partial.saveResults.at(1).second), CloudErrorCode::InvalidArguments);
    EXPECT_EQ(codeOf(partial.saveResults.at(2).second), CloudErrorCode::ZoneNotFound);
    EXPECT_FALSE(partial.deleteResults.at(0).second);
    EXPECT_EQ(codeOf(fetch(QStringLiteral("keep"))), CloudErrorCode::UnknownItem);
    EXPECT_EQ(backend->storedAssets(), 1);
}

// A save that hands back only what failed: the saved ones are stored as modifyRecords stores
// them, and each failure names its record, in request order.
TEST_P(CloudDbTest, ASaveReportsOnlyItsFailuresAndStoresTheRest) {
    Record stale = saveOne(makeRecord(QStringLiteral("stale"), {{QStringLiteral("a"), qint64(1)}}));
    // Leaves stale holding the tag of the first save, so that it is refused when it is saved with
    // IfServerRecordUnchanged.
    saveOne(makeRecord(QStringLiteral("stale"), {{QStringLiteral("a"), qint64(2)}})); // its tag moves on
    saveOne(
        makeRecord(QStringLiteral("merged"), {{QStringLiteral("kept"), qint64(1)}, {QStringLiteral("a"), qint64(1)}}));
    const QString source = writeFile(tmpDir() + QStringLiteral("/att.txt"), "x");
    stale.set(QStringLiteral("a"), qint64(3));
    Record merged(QStringLiteral("ZRCommand"), rid(QStringLiteral("merged")));
    merged.set(QStringLiteral("a"), qint64(5));
    const Record withAsset = makeRecord(QStringLiteral("asset"), {{QStringLiteral("file"), Asset{source}}});
    const Record fresh = makeRecord(QStringLiteral("fresh"), {{QStringLiteral("a"), qint64(7)}});
    const Record untyped = makeRecord(QStringLiteral("untyped"), {{QStringLiteral("a"), qint64(1)}}, QString());

    struct Case {
        const char* label;
        std::vector<Record> records;
        SavePolicy policy;
        bool atomic;
        std::vector<std::pair<QString, CloudErrorCode>> failures;
        QStringList stored; // what a listing from before shows
    };
    // The order matters. The second case stores fresh with a = 7, and the third then tries the
    // same record beside an untyped one. As that request is atomic, fresh must not show up as
    // changed again.
    const std::vector<Case> cases = {
        {"saved", {withAsset, merged}, SavePolicy::ChangedKeys, true, {}, {"asset", "merged"}},
        {"one refused",
         {fresh, stale},
         SavePolicy::IfServerRecordUnchanged,
         false,
         {{"stale", CloudErrorCode::ServerRecordChanged}},
         {"fresh"}},
        {"atomic",
         {fresh, untyped},
         SavePolicy::AllKeys,
         true,
         {{"fresh", CloudErrorCode::BatchRequestFailed}, {"untyped", CloudErrorCode::InvalidArguments}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Taken anew for each case, so the listing at its end shows what this case changed and
        // nothing from the ones before.
        const ChangeToken before = currentToken();
        const int assetsBefore = backend->storedAssets();
        std::vector<std::pair<QString, CloudErrorCode>> failures;
        for (const auto& [id, error] : db->saveRecords(c.records, c.policy, c.atomic))
            failures.emplace_back(id.recordName, error.code());
        EXPECT_EQ(failures, c.failures);
        QStringList stored = names(db->fetchZoneChanges(kZone, before, QStringList{}, std::nullopt).changed);
        // The listing comes in the order of the changes, while the expected names are written
        // alphabetically.
        stored.sort();
        EXPECT_EQ(stored, c.stored);
        if (c.stored.contains(QStringLiteral("asset")))
            EXPECT_EQ(backend->storedAssets(), assetsBefore + 1);
        else
            EXPECT_EQ(backend->storedAssets(), assetsBefore) << "no copy is left of what was not saved";
    }
    // Read after all the cases: the merge kept the field it did not mention, the refused save left
    // the value 2, and fresh still holds a usable tag.
    const Record mergedNow = recordOf(fetch(QStringLiteral("merged")));
    EXPECT_EQ(mergedNow.int64(QStringLiteral("kept")), 1);
    EXPECT_EQ(mergedNow.int64(QStringLiteral("a")), 5);
    EXPECT_EQ(recordOf(fetch(QStringLiteral("stale"))).int64(QStringLiteral("a")), 2);
    EXPECT_FALSE(recordOf(fetch(QStringLiteral("fresh"))).changeTag().isEmpty());
    const auto asset = recordOf(fetch(QStringLiteral("asset"))).asset(QStringLiteral("file"));
    ASSERT_TRUE(asset);
    // Reads the copy itself, since a record that merely points into the folder would not show that
    // the content arrived.
    QFile copy(asset->filePath);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), QByteArray("x"));
}

TEST_P(CloudDbTest, FetchGivesOneResultPerIdAndOnlyTheDesiredKeys) {
    saveOne(makeRecord(QStringLiteral("a"), {{QStringLiteral("x"), qint64(1)}, {QStringLiteral("y"), qint64(2)}}));
    saveOne(makeRecord(QStringLiteral("gone"), {{QStringLiteral("x"), qint64(1)}}));
    db->modifyRecords({}, {rid(QStringLiteral("gone")), rid(QStringLiteral("never"))}, SavePolicy::IfServerRecordUnchanged, true);

    // The last ID has the name of a stored record but lies in a zone that was never saved. That is
    // reported as a missing zone, apart from a missing record, and the results keep the order of
    // the IDs.
    auto results = db->fetchRecords({rid(QStringLiteral("a")), rid(QStringLiteral("gone")), rid(QStringLiteral("never")),
                                     rid(QStringLiteral("a"), ZoneID{QStringLiteral("Nirgends")})},
                                    QStringList{QStringLiteral("y")});
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(recordOf(results[0].second).fields(), (std::map<QString, FieldValue>{{QStringLiteral("y"), qint64(2)}}));
    EXPECT_EQ(codeOf(results[1].second), CloudErrorCode::UnknownItem);
    EXPECT_EQ(codeOf(results[2].second), CloudErrorCode::UnknownItem);
    EXPECT_EQ(codeOf(results[3].second), CloudErrorCode::ZoneNotFound);
    // An empty list asks for no field at all, while nullopt asks for all of them. The record still
    // comes back, which makes this a cheap test of existence.
    EXPECT_TRUE(recordOf(db->fetchRecords({rid(QStringLiteral("a"))}, QStringList{}).at(0).second).fields().empty());
}

TEST_P(CloudDbTest, ChangesPageThroughFromNoTokenAndFromAStoredToken) {
    // Of 25 records one is deleted, which leaves 24. In pages of 10 they come as 10, 10 and 4,
    // hence two pages with more to come and one without.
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
    // Saved twice, yet it must come once, with the latest value: the listing gives each record's
    // current state and not its history.
    saveOne(makeRecord(QStringLiteral("r1"), {{QStringLiteral("n"), qint64(100)}}));
    saveOne(makeRecord(QStringLiteral("r1"), {{QStringLiteral("n"), qint64(101)}}));
    // Made and deleted again after the stored token. The listing shows just its deletion, and with
    // the right type, although the record itself is gone by then.
    saveOne(makeRecord(QStringLiteral("new"), {{QStringLiteral("n"), qint64(7)}}, QStringLiteral("ZRPrompt")));
    db->modifyRecords({}, {rid(QStringLiteral("r2")), rid(QStringLiteral("new"))}, SavePolicy::IfServerRecordUnchanged, true);
    db = backend->open();

    const auto page = db->fetchZoneChanges(kZone, stored, std::nullopt, std::nullopt);
    EXPECT_FALSE(page.moreComing);
    ASSERT_EQ(names(page.changed), QStringList{QStringLiteral("r1")});
    EXPECT_EQ(recordOf(page.changed[0].second).int64(QStringLiteral("n")), 101);
    ASSERT_EQ(page.deleted.size(), 2u);
    EXPECT_EQ(page.deleted[0], (std::pair{rid(QStringLiteral("r2")), QStringLiteral("ZRCommand")}));
    EXPECT_EQ(page.deleted[1], (std::pair{rid(QStringLiteral("new")), QStringLiteral("ZRPrompt")}));

    const auto after = db->fetchZoneChanges(kZone, page.token, std::nullopt, std::nullopt);
    EXPECT_TRUE(after.changed.empty() && after.deleted.empty() && !after.moreComing);
    // With nothing new the token stays the same, so a caller can store it again without any
    // effect.
    EXPECT_EQ(after.token, page.token);

    // Of the 24 records r2 was deleted, and new came and went, which leaves 23.
    const auto all = db->allRecords(kZone);
    EXPECT_EQ(all.size(), 23u);
}

// The command poll lists only its own type among many records of others.
TEST_P(CloudDbTest, ChangesOfOneTypeComeAloneAndWholeWhileTheTokenPassesTheOthers) {
    const QString prompt = QStringLiteral("ZRPrompt");
    // The twelve prompts lie before the commands in the log. A page size that counted them would
    // give pages without any command in them.
    for (int i = 0; i < 12; ++i) saveOne(makeRecord(QStringLiteral("m%1").arg(i), {{QStringLiteral("n"), qint64(i)}}, prompt));
    saveOne(makeRecord(QStringLiteral("c0"), {{QStringLiteral("n"), qint64(100)}}));

    // From no token, in pages of that type's records only.
    QStringList seen;
    std::vector<bool> more;
    std::optional<ChangeToken> token;
    for (const int i : {1, 2}) saveOne(makeRecord(QStringLiteral("c%1").arg(i), {{QStringLiteral("n"), qint64(100 + i)}}));
    do {
        // With a limit of 2 the first page holds c0 and c1 and the second c2, so the limit counts
        // records of this type alone.
        const auto page = db->fetchZoneChangesOfType(kZone, token, QStringLiteral("ZRCommand"), 2);
        seen += names(page.changed);
        // The name gives the expected value: c2 has to hold 102.
        for (const auto& [id, r] : page.changed) EXPECT_EQ(recordOf(r).int64(QStringLiteral("n")), 100 + id.recordName.mid(1).toInt());
        more.push_back(page.moreComing);
        token = page.token;
    } while (more.back());
    EXPECT_EQ(seen, (QStringList{"c0", "c1", "c2"}));
    EXPECT_EQ(more, (std::vector<bool>{true, false}));

    // Other types' changes and deletions are passed over; the token is where a full listing's is.
    const ChangeToken before = *token;
    saveOne(makeRecord(QStringLiteral("m0"), {{QStringLiteral("n"), qint64(50)}}, prompt));
    db->modifyRecords({}, {rid(QStringLiteral("m1")), rid(QStringLiteral("c1"))}, SavePolicy::IfServerRecordUnchanged, true);
    const auto typed = db->fetchZoneChangesOfType(kZone, before, QStringLiteral("ZRCommand"), std::nullopt);
    EXPECT_TRUE(typed.changed.empty());
    ASSERT_EQ(typed.deleted.size(), 1u);
    EXPECT_EQ(typed.deleted[0], (std::pair{rid(QStringLiteral("c1")), QStringLiteral("ZRCommand")}));
    // The typed listing did not report the changes to m0 and m1. A full listing from its token
    // finds nothing either, so the token has moved past them and a later poll need not read them
    // again.
    const auto after = db->fetchZoneChanges(kZone, typed.token, std::nullopt, std::nullopt);
    EXPECT_TRUE(after.changed.empty() && after.deleted.empty() && !after.moreComing);
}

TEST_P(CloudDbTest, ForeignGarbledOrTooOldTokensHaveExpired) {
    ManualClock clock;
    options.clock = &clock;
    db = backend->open(options);
    // One token from before the deletion and one from after it. Both are good now; the difference
    // shows once the deletion has been forgotten.
    const ChangeToken beforeDeletion = currentToken();
    saveOne(makeRecord(QStringLiteral("a"), {{QStringLiteral("n"), qint64(1)}}));
    db->modifyRecords({}, {rid(QStringLiteral("a"))}, SavePolicy::IfServerRecordUnchanged, true);
    const ChangeToken afterDeletion = currentToken();

    const ZoneID other{QStringLiteral("Andere")};
    db->saveZone(other);
    // Tokens that are well formed but belong elsewhere: this one to another zone of the same
    // database, the foreign one to a zone of the same name in another database. Read as a mere
    // position, either could skip changes without a sign.
    const ChangeToken otherZone = db->fetchZoneChanges(other, std::nullopt, std::nullopt, std::nullopt).token;
    auto foreignDb = backend->openForeign();
    foreignDb->saveZone(kZone);
    const ChangeToken foreign = foreignDb->fetchZoneChanges(kZone, std::nullopt, std::nullopt, std::nullopt).token;
    ChangeToken flipped = afterDeletion;
    // One bit in the middle is turned over and the length stays as it was, so the content of the
    // token has to be checked and not just its size.
    flipped.data[flipped.data.size() / 2] = char(flipped.data[flipped.data.size() / 2] ^ 0x01);
    const ChangeToken truncated{afterDeletion.data.left(10)};

    // All of these give the one code that tells a caller to list the zone again from the start,
    // even the empty token, which does not count as having none.
    for (const auto& [label, token] : {std::pair{"foreign", foreign}, std::pair{"flipped", flipped},
                                       std::pair{"truncated", truncated}, std::pair{"other zone", otherZone},
                                       std::pair{"empty", ChangeToken{}}}) {
        EXPECT_EQ(thrownCode([&] { db->fetchZoneChanges(kZone, token, std::nullopt, std::nullopt); }),
                  CloudErrorCode::ChangeTokenExpired)
            << label;
    }

    // The deletion is forgotten after its lifetime: only a token from before it has expired.
    clock.advance(std::chrono::hours(24 * 31));
    // The opening is the moment at which deletions past their lifetime are forgotten, so moving
    // the clock alone would not be enough.
    db = backend->open(options);
    EXPECT_EQ(thrownCode([&] { db->fetchZoneChanges(kZone, beforeDeletion, std::nullopt, std::nullopt); }),
              CloudErrorCode::ChangeTokenExpired);
    EXPECT_NO_THROW(db->fetchZoneChanges(kZone, afterDeletion, std::nullopt, std::nullopt));
}

TEST_P(CloudDbTest, AListingFromNoTokenPagesOnPastForgottenDeletionsButNotPastLostOnes) {
    ManualClock clock;
    options.clock = &clock;
    db = backend->open(options);
    // These five lie before the deletion in the log. Tokens from the middle of their listing are
    // therefore older than the forgotten deletion, just like those that have really lost
    // something.
    for (int i = 0; i < 5; ++i) saveOne(makeRecord(QStringLiteral("old%1").arg(i), {{QStringLiteral("n"), qint64(i)}}));
    saveOne(makeRecord(QStringLiteral("gone"), {}));
    db->modifyRecords({}, {rid(QStringLiteral("gone"))}, SavePolicy::IfServerRecordUnchanged, true);
    clock.advance(std::chrono::hours(24 * 31));
    db = backend->open(options); // forgets the deletion of "gone"

    // The old records lie before the forgotten deletion; a listing of them still pages through.
    QStringList seen;
    std::optional<ChangeToken> token;
    std::optional<ChangeToken> afterFirstPage;
    ZoneChangesPage page;
    do {
        // The five come in pages of 2, 2 and 1. A caller who began without a token has never been
        // given "gone", so its missing deletion does no harm and the tokens between the pages must
        // stay good.
        page = db->fetchZoneChanges(kZone, token, QStringList{}, 2);
        seen += names(page.changed);
        token = page.token;
        // Keeps the token at which old0 has already been handed over and the listing is not
        // finished yet.
        if (!afterFirstPage) afterFirstPage = page.token;
    } while (page.moreComing);
    EXPECT_EQ(seen.size(), 5);
    EXPECT_NO_THROW(db->fetchZoneChanges(kZone, page.token, std::nullopt, std::nullopt));

    // A listing held while a record it handed over is deleted and then forgotten has lost
    // that deletion: its token has expired.
    db->modifyRecords({}, {rid(QStringLiteral("old0"))}, SavePolicy::IfServerRecordUnchanged, true);
    clock.advance(std::chrono::hours(24 * 31));
    db = backend->open(options);
    // This caller holds old0 and could no longer learn that it was deleted. Paging on would leave
    // it with a record that does not exist, so it has to start over.
    EXPECT_EQ(thrownCode([&] { db->fetchZoneChanges(kZone, afterFirstPage, QStringList{}, 2); }),
              CloudErrorCode::ChangeTokenExpired);
}

TEST_P(CloudDbTest, AssetsAreCopiedIntoTheStoreUnderGeneratedNames) {
    // The word is in the file's name and in the record's name, so the check below catches a copy
    // named after either of them.
    const QString source = writeFile(tmpDir() + QStringLiteral("/Geheim-Bericht.txt"), "Inhalt");
    const Record saved = saveOne(makeRecord(QStringLiteral("att-Geheim"), {{QStringLiteral("asset"), Asset{source}}},
                                            QStringLiteral("ZRAttachment")));
    // From here on the content can come only from the store's own copy.
    QFile::remove(source);

    const auto asset = recordOf(fetch(QStringLiteral("att-Geheim"))).asset(QStringLiteral("asset"));
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset, saved.asset(QStringLiteral("asset")));
    const QFileInfo copy(asset->filePath);
    EXPECT_EQ(copy.absolutePath(), backend->assetFolder());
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

    // The source was removed above. The save reports this for the record instead of storing a
    // reference to nothing.
    auto missing = save({makeRecord(QStringLiteral("att-2"), {{QStringLiteral("asset"), Asset{source}}})});
    EXPECT_EQ(codeOf(missing.saveResults.at(0).second), CloudErrorCode::AssetFileNotFound);
}

TEST_P(CloudDbTest, RequestLimitsAndDuplicatesFailTheWholeRequest) {
    std::vector<Record> many;
    // One more than the 400 records a request may hold; the same number with a record less goes
    // through at the end.
    for (int i = 0; i < 401; ++i) many.push_back(makeRecord(QStringLiteral("r%1").arg(i), {{QStringLiteral("n"), qint64(i)}}));
    EXPECT_EQ(thrownCode([&] { save(many); }), CloudErrorCode::LimitExceeded);
    std::vector<RecordID> ids(401, rid(QStringLiteral("r0")));
    EXPECT_EQ(thrownCode([&] { db->fetchRecords(ids, std::nullopt); }), CloudErrorCode::LimitExceeded);
    // The same name in the same zone is the same record; the error names the first one named again.
    const ZoneID other{QStringLiteral("Anderswo")};
    db->saveZone(other);
    const Record inOther(QStringLiteral("ZRCommand"), rid(QStringLiteral("r1"), other));
    struct Case {
        const char* label;
        std::vector<Record> saves;
        std::vector<RecordID> deletes;
        const char* twice; // how the error names the record
    };
    // The second case runs r2, r1, r1, r2. Read in order, r1 is the first to come a second time,
    // so it is the one named, although r2 was the first of all. In the last case r1 in kZone is no
    // duplicate; the clash is between the save and the deletion in Anderswo.
    const std::vector<Case> cases = {
        {"saved and deleted", {many[0]}, {many[0].recordID()}, "r0 in zone "},
        {"saved twice, later one first", {many[2], many[1], many[1], many[2]}, {}, "r1 in zone "},
        {"deleted twice", {}, {rid(QStringLiteral("r3")), rid(QStringLiteral("r3"))}, "r3 in zone "},
        {"one name in two zones", {many[1], inOther}, {rid(QStringLiteral("r1"), other)}, "r1 in zone Anderswo/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            // Not atomic, and still the request throws as a whole: with one record named twice it
            // is not clear what its result should be.
            db->modifyRecords(c.saves, c.deletes, SavePolicy::AllKeys, false);
            ADD_FAILURE() << "nothing thrown";
        } catch (const CloudError& e) {
            EXPECT_EQ(e.code(), CloudErrorCode::InvalidArguments);
            EXPECT_TRUE(e.debugDescription().contains(QStringLiteral("record %1").arg(QLatin1String(c.twice))))
                << e.debugDescription().toStdString();
        }
    }
    EXPECT_TRUE(db->allRecords(kZone).empty());
    EXPECT_TRUE(db->saveRecords({many[1], inOther}, SavePolicy::AllKeys, true).empty()) << "two zones, two records";
    EXPECT_EQ(db->allRecords(kZone).size(), 1u);
    // Removes the record of the check before, so that the 400 saved next are all there is in
    // kZone.
    db->modifyRecords({}, {many[1].recordID()}, SavePolicy::AllKeys, true);

    many.pop_back();
    const auto result = save(many);
    EXPECT_EQ(result.saveResults.size(), 400u);
    EXPECT_EQ(db->allRecords(kZone).size(), 400u);
}

TEST_P(CloudDbTest, ALookupByNamePrefixFindsTheCurrentRecordsThatBeginSoExactly) {
    std::vector<Record> records;
    // Near misses around "msg-a-": a longer word, a capital letter, a name shorter than the prefix
    // and one that differs from the start. The last one matches but is deleted next, so it must
    // not be found.
    for (const char* name : {"msg-a-1", "msg-a-10", "msg-a-x", "msg-ab-1", "msg-A-1", "msg-", "conv-a", "msg-a-2"})
        records.push_back(makeRecord(QString::fromLatin1(name), {{QStringLiteral("n"), qint64(1)}}));
    save(records);
    db->modifyRecords({}, {rid(QStringLiteral("msg-a-2"))}, SavePolicy::AllKeys, true);
    std::vector<RecordID> found = db->recordIDsWithPrefix(kZone, QStringLiteral("msg-a-"));
    // Sorted so that the comparison does not depend on the order in which the lookup returns the
    // IDs.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found,
              (std::vector<RecordID>{rid(QStringLiteral("msg-a-1")), rid(QStringLiteral("msg-a-10")),
                                     rid(QStringLiteral("msg-a-x"))}));
    EXPECT_TRUE(db->recordIDsWithPrefix(kZone, QStringLiteral("msg-b-")).empty());

    // Several prefixes in one lookup; a name that begins with two of them comes once.
    found = db->recordIDsWithPrefixes(kZone, {QStringLiteral("msg-a-1"), QStringLiteral("msg-ab-"), QStringLiteral("msg-a-"),
                                              QStringLiteral("conv-"), QStringLiteral("msg-b-")});
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<RecordID>{rid(QStringLiteral("conv-a")), rid(QStringLiteral("msg-a-1")),
                                            rid(QStringLiteral("msg-a-10")), rid(QStringLiteral("msg-a-x")),
                                            rid(QStringLiteral("msg-ab-1"))}));
    // No prefixes find nothing, whereas a single empty prefix would be the beginning of each name.
    EXPECT_TRUE(db->recordIDsWithPrefixes(kZone, {}).empty());
}

TEST_F(LocalCloudDbTest, InjectedFaultsFailTheNextOperationsWithRetryAfter) {
    // Each failing save uses up one of the two faults, so the third save goes through with nothing
    // to reset.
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

TEST_P(CloudDbTest, ConcurrentWritersLoseNothing) {
    // Separate instances have separate connections and lock the file as processes do.
    constexpr int kWriters = 4;
    constexpr int kSaves = 40;
    std::vector<std::unique_ptr<CloudDatabase>> writers;
    // One instance per thread, so the writers meet in the store and not inside a shared object.
    for (int w = 0; w < kWriters; ++w) writers.push_back(backend->open());
    saveOne(makeRecord(QStringLiteral("shared"), {}));
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        // w is captured by value because the loop changes it while the threads are starting; the
        // rest outlives them, as they are joined below.
        threads.emplace_back([&, w] {
            for (int i = 0; i < kSaves; ++i) {
                try {
                    Record own = makeRecord(QStringLiteral("w%1-%2").arg(w).arg(i), {{QStringLiteral("n"), qint64(i)}});
                    Record shared(QStringLiteral("ZRCommand"), rid(QStringLiteral("shared")));
                    shared.set(QStringLiteral("k%1-%2").arg(w).arg(i), qint64(i));
                    writers[w]->modifyRecords({own}, {}, SavePolicy::AllKeys, true);
                    // Sends just this writer's new key. With AllKeys each save would replace the
                    // whole record and the last one would leave a single field.
                    writers[w]->modifyRecords({shared}, {}, SavePolicy::ChangedKeys, true);
                } catch (const CloudError&) {
                    // Counted instead of thrown on, since an exception that leaves a thread's
                    // function ends the program.
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    // 4 writers with 40 saves each make 160 records, and the shared one makes 161. The shared
    // record ends with 160 fields, one for each merge.
    EXPECT_EQ(db->allRecords(kZone).size(), size_t(kWriters * kSaves + 1));
    EXPECT_EQ(recordOf(fetch(QStringLiteral("shared"))).fields().size(), size_t(kWriters * kSaves));
}

TEST_P(CloudDbTest, IfUnchangedIncrementsOfOneRecordFromSeveralWritersEndExact) {
    constexpr int kWriters = 4;
    constexpr int kIncrements = 15;
    saveOne(makeRecord(QStringLiteral("counter"), {{QStringLiteral("n"), qint64(0)}}));
    std::vector<std::unique_ptr<CloudDatabase>> writers;
    for (int w = 0; w < kWriters; ++w) writers.push_back(backend->open());
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kIncrements; ++i) {
                // Reads, adds one and saves on the condition that nobody wrote in between. On a
                // conflict it fetches again, because adding to the old value would lose the other
                // writer's step.
                for (;;) {
                    try {
                        auto fetched = writers[w]->fetchRecords({rid(QStringLiteral("counter"))}, std::nullopt);
                        Record r = std::get<Record>(fetched.at(0).second);
                        r.set(QStringLiteral("n"), *r.int64(QStringLiteral("n")) + 1);
                        auto result = writers[w]->modifyRecords({r}, {}, SavePolicy::IfServerRecordUnchanged, true);
                        const auto* error = std::get_if<CloudError>(&result.saveResults.at(0).second);
                        if (!error) break;
                        // Losing the race is the expected outcome and not counted. Another error
                        // is, and the step is then tried again all the same.
                        if (error->code() != CloudErrorCode::ServerRecordChanged) ++failures;
                    } catch (const std::exception&) {
                        ++failures;
                    }
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    // 4 writers with 15 steps each end at 60. A lower number would mean that an outdated copy was
    // accepted.
    EXPECT_EQ(recordOf(fetch(QStringLiteral("counter"))).int64(QStringLiteral("n")), kWriters * kIncrements);
}

TEST_P(CloudDbTest, APushReachesOtherInstancesButNotTheOneThatChanged) {
    auto other = backend->open();
    std::atomic<int> heardHere = 0;
    std::atomic<int> heardThere = 0;
    // Both listen before the change is made, so the instance that makes it has the chance to hear
    // itself.
    auto here = db->listenForPushes([&] { ++heardHere; });
    auto there = other->listenForPushes([&] { ++heardThere; });

    saveOne(makeRecord(QStringLiteral("a"), {{QStringLiteral("n"), qint64(1)}}));
    EXPECT_TRUE(waitFor([&] { return heardThere > 0; })) << "within a second";
    // That something does not arrive can be shown only by waiting. The pause gives an echo, or a
    // second push for the same change, time to come.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(heardHere, 0) << "no echo of an own change";
    EXPECT_EQ(heardThere, 1);

    // Dropping the handle ends the listening. The roles are then swapped: other makes the change,
    // and db has to hear it.
    there.reset();
    other->modifyRecords({}, {rid(QStringLiteral("a"))}, SavePolicy::IfServerRecordUnchanged, true);
    EXPECT_TRUE(waitFor([&] { return heardHere == 1; }));
}

TEST_P(CloudDbTest, KeyValueDictionariesKeepTheirValueTypesAndAreShared) {
    auto kv = backend->openKeyValue();
    const QString key = QStringLiteral("hostModeSettings");
    // A key never written gives no dictionary at all, which differs from an empty one.
    EXPECT_FALSE(kv->dictionary(key));
    // One text and one number, since a store that turned values into text would bring the 3 back
    // as "3".
    kv->setDictionary(key, QVariantMap{{QStringLiteral("s1"), QStringLiteral("plan")}, {QStringLiteral("s2"), 3}});

    auto other = backend->openKeyValue();
    const auto got = other->dictionary(key);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value(QStringLiteral("s1")).typeId(), QMetaType::QString);
    EXPECT_EQ(got->value(QStringLiteral("s2")).typeId(), QMetaType::Int) << "a number stays a number";
    // Each reads its own writes and, at its next read, what the other wrote meanwhile.
    EXPECT_EQ(kv->dictionary(key), got);
    other->setDictionary(key, QVariantMap{{QStringLiteral("s1"), QStringLiteral("auto")}});
    // The new dictionary replaces the old one completely: s2 is gone and not merged in.
    EXPECT_EQ(kv->dictionary(key), (QVariantMap{{QStringLiteral("s1"), QStringLiteral("auto")}}));
    other->remove(key);
    EXPECT_FALSE(kv->dictionary(key));
}

} // namespace
