/*
 * Drives the cloud store against a test database that records the size of every request and can be
 * told to fail its next operations. Saves, deletions and fetches are checked for their slicing,
 * order and errors, and the lazily made set-up of zone and subscription for being shared, kept and
 * renewed. The listing tests take a change token first, make changes, then follow them from that
 * token, so the order of those steps decides what a listing contains. Counters in db add up over a
 * test, which is why later expectations include earlier requests.
 */
#include "cloud/CloudTestSupport.h"

#include "cloud/records/RecordZone.h"
#include "cloud/records/ZRAttachment.h"
#include "cloud/records/ZRCommand.h"
#include "cloud/records/ZRConversation.h"
#include "cloud/records/ZRHeartbeat.h"
#include "cloud/records/ZRMessage.h"
#include "cloud/records/ZRNotification.h"
#include "cloud/records/ZRProject.h"
#include "cloud/records/ZRPrompt.h"
#include "platform/Defaults.h"
#include "platform/async/Background.h"
#include "platform/async/Spawn.h"
#include "support/Async.h"

#include <QFile>

#include <algorithm>
#include <set>

using namespace pontavo;
using namespace pontavo::test;
using clouddb::CloudError;
using clouddb::CloudErrorCode;
using clouddb::ChangeToken;
using clouddb::Record;
using clouddb::RecordID;
using clouddb::SavePolicy;

namespace {

// The 890 milliseconds make the round trip fail if a date is cut to whole seconds.
const QDateTime kNow = QDateTime(QDate(2025, 3, 4), QTime(5, 6, 7, 890), Qt::UTC);

// A record's name follows from session and position, such as "msg-s-10". Calling this again with
// the same arguments therefore gives fresh copies with the same identifiers, which the tests use
// to fetch, delete or collide with records saved earlier.
std::vector<Record> messages(int count, const QString& session = QStringLiteral("s")) {
    std::vector<Record> records;
    for (int i = 0; i < count; ++i) {
        records.push_back(ZRMessage{.sessionID = session, .position = i, .role = ZRMessage::Role::user,
                                    .text = QStringLiteral("m%1").arg(i), .date = kNow}
                              .toRecord());
    }
    return records;
}

// Names run "cmd-c0", "cmd-c1" and so on, and the creation times lie one second apart, so a
// record's time can be told from its number.
std::vector<Record> commands(int count) {
    std::vector<Record> records;
    for (int i = 0; i < count; ++i) {
        records.push_back(ZRCommand{.id = QStringLiteral("c%1").arg(i), .sessionID = QStringLiteral("s"),
                                    .kind = ZRCommand::Kind::interrupt, .createdAt = kNow.addSecs(i)}
                              .toRecord());
    }
    return records;
}

std::vector<RecordID> idsOf(const std::vector<Record>& records) {
    std::vector<RecordID> ids;
    for (const auto& r : records) ids.push_back(r.recordID());
    return ids;
}

// A set, because the tests using it care which records are there and not in what order they came.
std::set<QString> namesOf(const std::vector<Record>& records) {
    std::set<QString> names;
    for (const auto& r : records) names.insert(r.recordID().recordName);
    return names;
}

// Runs the body and gives back the code of the cloud error it throws. If nothing is thrown the
// test is marked as failed, and InternalError is returned only because some value is needed.
// Exceptions of other types pass through.
CloudErrorCode codeOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const CloudError& e) {
        return e.code();
    }
    ADD_FAILURE() << "no cloud error was thrown";
    return CloudErrorCode::InternalError;
}

TEST_F(CloudStoreTest, EveryRecordTypeRoundTripsThroughTheDatabase) {
    // The content is four bytes long, in line with the byteCount of the attachment below.
    const QString file = writeFile(tmpDir() + QStringLiteral("/bild.jpg"), "JPEG");
    const ZRMessage message{.sessionID = "s", .position = 3, .role = ZRMessage::Role::thinking, .text = "t",
                            .date = kNow, .changePath = std::nullopt, .linesAdded = 2};
    const ZRPrompt prompt{.id = "r", .sessionID = "s", .kind = ZRPrompt::Kind::plan, .summary = "Plan",
                          .payload = "{}", .createdAt = kNow, .status = ZRPrompt::Status::answered};
    const ZRCommand command{.id = "c", .sessionID = "s", .kind = ZRCommand::Kind::setApprovalHint,
                            .answerJSON = "{\"s\":30}", .createdAt = kNow, .status = ZRCommand::Status::failed,
                            .error = "Fehler", .attachmentIDs = {"a", "b"}, .hostID = "h"};
    const ZRAttachment attachment{.id = "a", .sessionID = "s", .fileName = "bild.jpg",
                                  .kind = ZRAttachment::Kind::image, .byteCount = 4};
    ZRConversation conversation{.sessionID = "s", .title = "T", .lastActivity = kNow,
                                .status = ZRConversation::Status::running, .drivenByXcode = true};
    conversation.stats.turns = 4;
    conversation.stats.startedAt = kNow.addSecs(-5);
    // The length of the icon is given explicitly because its first byte is zero; read as a C
    // string it would come out empty.
    const std::vector<Record> written{
        conversation.toRecord(),
        message.toRecord(),
        prompt.toRecord(),
        command.toRecord(),
        attachment.toRecord(file),
        ZRProject{.path = "/p", .icon = QByteArray("\0\1", 2), .skills = {{"a/b", "d", ZRSkill::Source::user}},
                  .platforms = {"iOS"}, .hostID = "h"}
            .toRecord(),
        ZRHeartbeat{.hostID = "h", .hostName = "Mac", .lastSeen = kNow, .isPaused = true}.toRecord(true, true),
        ZRNotification{.id = "n", .sessionID = "s", .kind = ZRNotification::Kind::failed, .createdAt = kNow}
            .toRecord(),
    };
    runTask(store->save(written, SavePolicy::AllKeys));
    QFile::remove(file); // the database keeps its own copy

    const std::vector<Record> fetched = runTask(store->fetch(idsOf(written)));
    ASSERT_EQ(fetched.size(), written.size());
    // Looked up by identifier, so the order in which the fetch returns records does not matter.
    for (const Record& original : written) {
        const auto it = std::find_if(fetched.begin(), fetched.end(),
                                     [&](const Record& r) { return r.recordID() == original.recordID(); });
        ASSERT_NE(it, fetched.end()) << original.recordID().recordName.toStdString();
        EXPECT_EQ(it->recordType(), original.recordType());
        // The same number of fields, together with every original key being present, means that no
        // key was lost and none was added.
        ASSERT_EQ(it->fields().size(), original.fields().size()) << original.recordType().toStdString();
        for (const auto& [key, value] : original.fields()) {
            // The asset refers to a file, and the original file has been removed by now. Its
            // content is compared further down instead of the field itself.
            if (key == QStringLiteral("asset")) continue;
            ASSERT_TRUE(it->has(key)) << key.toStdString();
            EXPECT_EQ(*it->value(key), value) << original.recordType().toStdString() << "." << key.toStdString();
        }
        // Reading a record as another type gives nothing, so a block runs only for the record of
        // its type. This adds the way back into the struct to the field comparison above.
        if (const auto m = ZRMessage::fromRecord(*it)) {
            EXPECT_EQ(*m, message);
        }
        if (const auto p = ZRPrompt::fromRecord(*it)) {
            EXPECT_EQ(*p, prompt);
        }
        if (const auto c = ZRCommand::fromRecord(*it)) {
            EXPECT_EQ(*c, command);
        }
        if (const auto a = ZRAttachment::fromRecord(*it)) {
            EXPECT_EQ(*a, attachment);
            QFile copy(it->asset("asset")->filePath);
            ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
            EXPECT_EQ(copy.readAll(), QByteArray("JPEG"));
        }
    }
}

// 301 records go out as 300 and 1. With 600 the last slice is exactly full and no empty request
// may follow. The deletion has 302 identifiers, the 301 saved ones and one that never existed,
// hence 300 and 2, and 901 - 301 leaves 600 records.
TEST_F(CloudStoreTest, SavesAndDeletesGoOutInSlicesOfThreeHundred) {
    runTask(store->save(messages(301), SavePolicy::AllKeys));
    EXPECT_EQ(db->saveSizes(), (std::vector<std::size_t>{300, 1}));
    runTask(store->save(messages(600, "t"), SavePolicy::AllKeys));
    EXPECT_EQ(db->saveSizes(), (std::vector<std::size_t>{300, 1, 300, 300}));
    EXPECT_EQ(db->real().allRecords(recordZoneID()).size(), 901u);

    std::vector<RecordID> doomed = idsOf(messages(301));
    doomed.push_back(ZRMessage::recordID("never", 0)); // a missing record is no failure
    runTask(store->deleteRecords(doomed));
    EXPECT_EQ(db->deleteSizes(), (std::vector<std::size_t>{300, 2}));
    EXPECT_EQ(db->real().allRecords(recordZoneID()).size(), 600u);
}

TEST_F(CloudStoreTest, SavesAndDeletionsHandedInTogetherRunInTheirOrder) {
    // Gets the set-up out of the way, so the three operations below start on a prepared store. It
    // also leaves a record that the deletion must not touch.
    runTask(store->save(messages(1, "warm"), SavePolicy::AllKeys));
    // Neither awaited before the next is handed in, as a pass does with the saves ahead of it.
    Task<void> first = store->save(messages(301), SavePolicy::AllKeys);
    // Its place in the order shows in what remains: run before the first save it would leave all
    // 301 records, and run after the second save it would leave only the warm one. In the right
    // order the warm record and the two saved again are left.
    Task<void> gone = store->deleteRecords(idsOf(messages(301)));
    Task<void> again = store->save(messages(2), SavePolicy::AllKeys);
    runTask(std::move(first));
    runTask(std::move(gone));
    runTask(std::move(again));
    EXPECT_EQ(db->saveSizes(), (std::vector<std::size_t>{1, 300, 1, 2}));
    EXPECT_EQ(namesOf(db->real().allRecords(recordZoneID())),
              namesOf({messages(1, "warm")[0], messages(2)[0], messages(2)[1]}))
        << "the deletion came after the first save and before the second";
}

TEST_F(CloudStoreTest, EmptyListsSendNothingAndOnlyTheSaveSetsUp) {
    runTask(store->deleteRecords({}));
    runTask(store->deleteRecords(idsOf(messages(1))));
    EXPECT_EQ(db->zoneSaves, 0) << "a delete never sets up";
    EXPECT_FALSE(store->isPrepared());

    // An empty save still prepares zone and subscription but sends no modify request, so it can
    // serve to set up the store without writing anything.
    runTask(store->save({}, SavePolicy::AllKeys));
    EXPECT_EQ(db->zoneSaves, 1);
    EXPECT_EQ(db->subscriptionSaves, 1);
    EXPECT_TRUE(db->saveSizes().empty());
    EXPECT_EQ(db->emptyModifies(), 0);

    runTask(store->save(messages(2), SavePolicy::AllKeys));
    runTask(store->fetch(idsOf(messages(2))));
    EXPECT_EQ(db->zoneSaves, 1) << "set up once per run";
}

TEST_F(CloudStoreTest, FailedSecondSliceKeepsTheFirstAndReportsTheRecordsOwnCause) {
    // A record already stored makes an unchanged-only save of a fresh copy fail.
    std::vector<Record> records = messages(700);
    // Record 450 lies in the second slice, which covers 300 to 599. So the first slice succeeds,
    // the second fails, and the last 100 records are never sent.
    runTask(store->save({records[450]}, SavePolicy::AllKeys));

    // A slice is applied whole or not at all, so the neighbours of record 450 fail as well, with
    // an error that only says the batch failed. The caller must get the cause belonging to the
    // record that was refused.
    EXPECT_EQ(codeOf([&] { runTask(store->save(records, SavePolicy::IfServerRecordUnchanged)); }),
              CloudErrorCode::ServerRecordChanged)
        << "not the batch error of the record's neighbours";
    EXPECT_EQ(db->saveSizes(), (std::vector<std::size_t>{1, 300, 300})) << "no third slice";
    const auto stored = db->real().allRecords(recordZoneID());
    // 300 records from the first slice and record 450 from the save before.
    EXPECT_EQ(stored.size(), 301u) << "the first slice stays saved, the second is not applied";
}

TEST_F(CloudStoreTest, ASaveOfEachRecordSavesAroundTheRefusedOnesAndHandsThemBack) {
    // Fresh copies of stored records fail an unchanged-only save, one by one.
    std::vector<Record> records = messages(400);
    // One record for each slice: 10 falls into the first 300 and 350 into the remaining 100. A
    // refusal in the first slice must therefore not stop the second.
    runTask(store->save({records[10], records[350]}, SavePolicy::AllKeys));
    const clouddb::SaveFailures failures = runTask(store->saveEach(records, SavePolicy::IfServerRecordUnchanged));
    std::vector<std::pair<QString, CloudErrorCode>> refused;
    for (const auto& [id, error] : failures) refused.emplace_back(id.recordName, error.code());
    EXPECT_EQ(refused,
              (std::vector<std::pair<QString, CloudErrorCode>>{{"msg-s-10", CloudErrorCode::ServerRecordChanged},
                                                               {"msg-s-350", CloudErrorCode::ServerRecordChanged}}));
    // Each slice is sent once: the refused records do not cause another request for their
    // neighbours. The total of 400 is the 398 new records and the two stored before.
    EXPECT_EQ(db->saveSizes(), (std::vector<std::size_t>{2, 300, 100}));
    EXPECT_EQ(db->real().allRecords(recordZoneID()).size(), 400u);

    // Refusals of single records are returned, but a request that fails as a whole has no result
    // for any record and is thrown.
    db->real().failNextOperations(1, CloudErrorCode::NetworkFailure);
    EXPECT_EQ(codeOf([&] { runTask(store->saveEach(messages(1, "u"), SavePolicy::AllKeys)); }),
              CloudErrorCode::NetworkFailure)
        << "a request that fails whole";

    // A record of a zone that is gone: the next operation sets the zone up again.
    Record elsewhere(QStringLiteral("ZRMessage"),
                     RecordID{QStringLiteral("m"), clouddb::ZoneID{QStringLiteral("Gone")}});
    // Only the record of the missing zone is handed back; the one beside it is not refused. The
    // set-up is dropped even though the error arrives in the returned list and not as an
    // exception.
    const auto gone = runTask(store->saveEach({elsewhere, messages(1, "t")[0]}, SavePolicy::AllKeys));
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].second.code(), CloudErrorCode::ZoneNotFound);
    EXPECT_FALSE(store->isPrepared());
}

TEST_F(CloudStoreTest, FetchReturnsWhatExistsInOneRequest) {
    runTask(store->save(messages(2), SavePolicy::AllKeys));
    std::vector<RecordID> ids = idsOf(messages(2));
    // The missing identifier sits between two existing ones, so the fetch has to skip it and carry
    // on. All three are asked for in a single request.
    ids.insert(ids.begin() + 1, ZRMessage::recordID("s", 99));
    const auto fetched = runTask(store->fetch(ids));
    EXPECT_EQ(namesOf(fetched), (std::set<QString>{"msg-s-0", "msg-s-1"}));
    EXPECT_EQ(db->fetchSizes(), (std::vector<std::size_t>{3}));

}

TEST_F(CloudStoreTest, ConcurrentFirstCallsShareOneSetUpAndAFailedOneIsRetried) {
    // Just one operation fails. If each caller made its own set-up, the second would succeed, so
    // two equal errors and a single zone save show that they waited for the same attempt.
    db->real().failNextOperations(1, CloudErrorCode::NetworkUnavailable);
    int finished = 0;
    std::vector<CloudErrorCode> codes;
    for (int i = 0; i < 2; ++i) {
        spawn([this, i, &finished, &codes]() -> Task<void> {
            try {
                co_await store->save(messages(1, QStringLiteral("s%1").arg(i)), SavePolicy::AllKeys);
                // Marks a save that went through although it should not have; the comparison of
                // codes below then fails.
                codes.push_back(CloudErrorCode::InternalError);
            } catch (const CloudError& e) {
                codes.push_back(e.code());
            }
            ++finished;
        });
    }
    ASSERT_TRUE(runUntil([&] { return finished == 2; }));
    EXPECT_EQ(codes, (std::vector<CloudErrorCode>{CloudErrorCode::NetworkUnavailable, CloudErrorCode::NetworkUnavailable}));
    EXPECT_EQ(db->zoneSaves, 1);
    EXPECT_EQ(db->subscriptionSaves, 0) << "no subscription after a failed zone";
    EXPECT_TRUE(db->saveSizes().empty());

    // The failed attempt must not be remembered. Three new callers share one more attempt, which
    // brings the zone saves to two, the failed and the good one, and makes the first subscription
    // save.
    finished = 0;
    for (int i = 0; i < 3; ++i) {
        spawn([this, i, &finished]() -> Task<void> {
            co_await store->save(messages(1, QStringLiteral("t%1").arg(i)), SavePolicy::AllKeys);
            ++finished;
        });
    }
    ASSERT_TRUE(runUntil([&] { return finished == 3; }));
    EXPECT_EQ(db->zoneSaves, 2) << "the next callers try again, together";
    EXPECT_EQ(db->subscriptionSaves, 1);
    EXPECT_EQ(db->real().allRecords(recordZoneID()).size(), 3u);
}

// Both codes meaning that the zone is gone drop the set-up, but the failing call itself is not
// repeated: its error goes to the caller, and only the following save sets up again. Zone and
// subscription are then both renewed, so the two counters stay equal, going from 1 to 2 and 3.
TEST_F(CloudStoreTest, AZoneThatIsGoneIsSetUpAgainByTheNextOperation) {
    runTask(store->save(messages(1), SavePolicy::AllKeys));
    ASSERT_EQ(db->zoneSaves, 1);
    int setUps = 1;
    for (auto code : {CloudErrorCode::ZoneNotFound, CloudErrorCode::UserDeletedZone}) {
        db->real().failNextOperations(1, code);
        EXPECT_EQ(codeOf([&] { runTask(store->fetch(idsOf(messages(1)))); }), code) << "reaches the caller unchanged";
        EXPECT_FALSE(store->isPrepared());
        runTask(store->save(messages(2), SavePolicy::AllKeys));
        EXPECT_EQ(db->zoneSaves, ++setUps);
        EXPECT_EQ(db->subscriptionSaves, setUps);
    }

    db->real().failNextOperations(1, CloudErrorCode::NetworkFailure);
    EXPECT_EQ(codeOf([&] { runTask(store->save(messages(1), SavePolicy::AllKeys)); }), CloudErrorCode::NetworkFailure);
    EXPECT_TRUE(store->isPrepared()) << "other failures keep the set-up";
}

// What a change handler received in one call, kept as names for easy comparison. The token is the
// position after that page.
struct Page {
    std::set<QString> records;
    std::vector<QString> deleted;
    ChangeToken token;
};

TEST_F(CloudStoreTest, ChangesArriveOnePageAtATimeInOrder) {
    openStore({.pageSize = 2});
    runTask(store->save(messages(5), SavePolicy::AllKeys));
    // Everything saved so far lies before this token, so the listing below must not bring it up
    // again.
    const ChangeToken start = runTask(store->fetchAllChanges(std::nullopt)).token;
    runTask(store->save(messages(3, "v"), SavePolicy::AllKeys));
    runTask(store->deleteRecords({ZRMessage::recordID("s", 0)}));
    runTask(store->save(messages(2, "w"), SavePolicy::AllKeys));

    // Six changes follow the token: three saves, a deletion and two saves. In pages of two that is
    // v-0 and v-1, then v-2 with the deletion of s-0, then w-0 and w-1, so deletions count towards
    // a page and keep their place among the saves.
    std::vector<Page> pages;
    bool handlerRunning = false;
    bool overlapped = false;
    const auto handler = [&](std::vector<Record> records, std::vector<RecordID> deleted, ChangeToken token) -> Task<void> {
        // Becomes true if a call begins while an earlier one is still suspended. The flag only
        // means something because the handler really waits in the middle.
        overlapped = overlapped || handlerRunning;
        handlerRunning = true;
        Page page{namesOf(records), {}, token};
        for (const auto& id : deleted) page.deleted.push_back(id.recordName);
        auto nothing = [] {};
        co_await inBackground(nothing); // a handler that waits holds up the next page
        pages.push_back(page);
        handlerRunning = false;
    };
    const ChangeToken last = runTask(store->fetchChanges(start, handler));
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(pages[0].records, (std::set<QString>{"msg-v-0", "msg-v-1"}));
    EXPECT_EQ(pages[1].records, (std::set<QString>{"msg-v-2"}));
    EXPECT_EQ(pages[1].deleted, (std::vector<QString>{"msg-s-0"}));
    EXPECT_EQ(pages[2].records, (std::set<QString>{"msg-w-0", "msg-w-1"}));
    // The returned token is that of the last page, so a caller that stores either one continues
    // from the same point.
    EXPECT_EQ(last, pages[2].token);
    EXPECT_NE(pages[0].token, pages[1].token);
    // Three pages for the first listing of five records and three for the listing of the six
    // changes.
    EXPECT_EQ(db->pageFetches, 3 + 3);

    // Nothing new: one empty page, still handed over.
    pages.clear();
    const ChangeToken same = runTask(store->fetchChanges(last, handler));
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(same, pages[0].token);
    EXPECT_TRUE(pages[0].records.empty());
    EXPECT_TRUE(pages[0].deleted.empty());
}

TEST_F(CloudStoreTest, ChangesOfOneTypeComeWholeAndAloneFromADatabaseThatListsEveryType) {
    openStore({.pageSize = 4});
    runTask(store->save(messages(2), SavePolicy::AllKeys));
    const ChangeToken start = runTask(store->fetchAllChanges(std::nullopt)).token;
    runTask(store->save(messages(5, "v"), SavePolicy::AllKeys));
    runTask(store->save(commands(3), SavePolicy::AllKeys));
    runTask(store->deleteRecords({ZRMessage::recordID("s", 0)}));

    // Nine changes follow the token, in pages of four: v-0 to v-3, then v-4 with the three
    // commands, then the deletion. The handler is called for a page even if nothing of the wanted
    // type is left on it, since its token still moves the position forward.
    std::vector<Page> pages;
    std::vector<Record> handed;
    const auto handler = [&](std::vector<Record> records, std::vector<RecordID> deleted, ChangeToken token) -> Task<void> {
        Page page{namesOf(records), {}, token};
        for (const auto& id : deleted) page.deleted.push_back(id.recordName);
        pages.push_back(page);
        std::move(records.begin(), records.end(), std::back_inserter(handed));
        co_return;
    };
    const ChangeToken last = runTask(store->fetchChanges(start, handler, ZRCommand::recordType));
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].records, std::set<QString>{}) << "a page of messages only";
    EXPECT_EQ(pages[1].records, (std::set<QString>{"cmd-c0", "cmd-c1", "cmd-c2"}));
    EXPECT_EQ(pages[2].deleted, std::vector<QString>{}) << "a message's deletion is not the commands'";
    EXPECT_EQ(last, pages[2].token);
    // A typed listing first learns only which records changed and then fetches those of its type.
    // The untyped listing above gets its records along with the page and adds no entry here.
    EXPECT_EQ(db->fetchSizes(), (std::vector<std::size_t>{3})) << "only the commands are fetched";
    ASSERT_EQ(handed.size(), 3u);
    EXPECT_EQ(ZRCommand::fromRecord(handed[0])->createdAt, kNow) << "with every key";

    // The same token goes on where the typed listing ended.
    std::size_t later = 0;
    // An untyped listing from the same token finds nothing, so the messages passed over by the
    // typed one count as listed and do not turn up later.
    runTask(store->fetchChanges(last, [&later](std::vector<Record> records, auto, auto) -> Task<void> {
        later += records.size();
        co_return;
    }));
    EXPECT_EQ(later, 0u);
}

TEST_F(CloudStoreTest, AFailedPageKeepsEarlierPagesHandled) {
    openStore({.pageSize = 2});
    runTask(store->save(messages(1, "a"), SavePolicy::AllKeys));
    const ChangeToken start = runTask(store->fetchAllChanges(std::nullopt)).token;
    runTask(store->save(messages(6), SavePolicy::AllKeys));
    // Six messages in pages of two would make three pages. The failure is armed from inside the
    // handler, so that the first page arrives undisturbed and the request for the second is the
    // one that fails. Arming it before the call would stop the listing with no page handled.
    int handled = 0;
    auto* real = &db->real();
    const auto handler = [&handled, real](std::vector<Record>, std::vector<RecordID>, ChangeToken) -> Task<void> {
        ++handled;
        real->failNextOperations(1, CloudErrorCode::ServiceUnavailable, 3.0);
        co_return;
    };
    try {
        runTask(store->fetchChanges(start, handler));
        ADD_FAILURE() << "no error";
    } catch (const CloudError& e) {
        EXPECT_EQ(e.code(), CloudErrorCode::ServiceUnavailable);
        EXPECT_EQ(e.retryAfterSeconds(), 3.0) << "the hint reaches the caller";
    }
    EXPECT_EQ(handled, 1);

    // The single armed failure was used up by the second page, so this error comes from the token
    // itself. A token the database cannot read is reported like an expired one, and a caller needs
    // just one way to start over.
    EXPECT_EQ(codeOf([&] {
                  runTask(store->fetchChanges(ChangeToken{QByteArray("garbled")},
                                              [](auto, auto, auto) -> Task<void> { co_return; }));
              }),
              CloudErrorCode::ChangeTokenExpired);
}

TEST_F(CloudStoreTest, CommandSnapshotFetchesOnlyCommandsInSlices) {
    runTask(store->save(commands(650), SavePolicy::AllKeys));
    runTask(store->save(messages(20), SavePolicy::AllKeys));
    runTask(store->deleteRecords({ZRMessage::recordID("s", 0)}));

    // 650 commands are fetched in slices of 300, 300 and 50. The messages appear in none of these
    // requests, and the deletion of a message is not reported either.
    const CloudStore::Changes snapshot = runTask(store->fetchCommandSnapshot());
    EXPECT_EQ(db->fetchSizes(), (std::vector<std::size_t>{300, 300, 50}));
    EXPECT_EQ(snapshot.records.size(), 650u);
    EXPECT_TRUE(snapshot.deleted.empty());
    // Searched by name, so nothing here rests on the order of the snapshot. Command 7 was created
    // seven seconds after kNow, which shows that the record came with its fields and not just its
    // identifier.
    const auto first = std::find_if(snapshot.records.begin(), snapshot.records.end(),
                                    [](const Record& r) { return r.recordID().recordName == "cmd-c7"; });
    ASSERT_NE(first, snapshot.records.end());
    EXPECT_EQ(ZRCommand::fromRecord(*first)->createdAt, kNow.addSecs(7)) << "fetched with every key";

    // The token continues after everything listed.
    std::size_t later = 0;
    runTask(store->fetchChanges(snapshot.token, [&later](std::vector<Record> records, auto, auto) -> Task<void> {
        later += records.size();
        co_return;
    }));
    EXPECT_EQ(later, 0u);
}

TEST_F(CloudStoreTest, CommandSnapshotOfAZoneWithoutCommands) {
    runTask(store->save(messages(3), SavePolicy::AllKeys));
    const CloudStore::Changes snapshot = runTask(store->fetchCommandSnapshot());
    EXPECT_TRUE(snapshot.records.empty());
    EXPECT_TRUE(snapshot.deleted.empty());
    // A usable token is needed even when there are no commands, so that following changes can
    // start from here. No fetch is sent for an empty list of identifiers.
    EXPECT_FALSE(snapshot.token.data.isEmpty());
    EXPECT_TRUE(db->fetchSizes().empty());
}

TEST_F(CloudStoreTest, FullListingGathersEveryPage) {
    openStore({.pageSize = 3});
    runTask(store->save(messages(7), SavePolicy::AllKeys));
    // Seven records do not fit into a page of three, so the result has to be joined from several
    // pages.
    const auto mid = runTask(store->fetchAllChanges(std::nullopt));
    EXPECT_EQ(mid.records.size(), 7u);
    runTask(store->deleteRecords({ZRMessage::recordID("s", 1), ZRMessage::recordID("s", 2)}));
    runTask(store->save(messages(1, "n"), SavePolicy::AllKeys));
    // From the earlier token only the differences appear: one new record and two deletions. The
    // listing without a token further down shows the present state instead, 7 - 2 + 1 = 6 records.
    const auto since = runTask(store->fetchAllChanges(mid.token));
    EXPECT_EQ(namesOf(since.records), (std::set<QString>{"msg-n-0"}));
    std::set<QString> deleted;
    for (const auto& id : since.deleted) deleted.insert(id.recordName);
    EXPECT_EQ(deleted, (std::set<QString>{"msg-s-1", "msg-s-2"}));
    EXPECT_EQ(runTask(store->fetchAllChanges(std::nullopt)).records.size(), 6u);
}

TEST_F(CloudStoreTest, ChangeTokenKeptInTheDefaults) {
    const QString key = QStringLiteral("hostChangeToken");
    EXPECT_EQ(loadChangeToken(key), std::nullopt);
    runTask(store->save(messages(1), SavePolicy::AllKeys));
    const ChangeToken token = runTask(store->fetchAllChanges(std::nullopt)).token;
    storeChangeToken(token, key);
    Defaults::resetShared(); // as after a restart
    EXPECT_EQ(loadChangeToken(key), token);
    // Storing no token removes the key altogether instead of leaving an empty value behind.
    storeChangeToken(std::nullopt, key);
    EXPECT_FALSE(Defaults::shared().contains(key));

    // A value that is not a token reads as none, so a caller starts from the beginning. Loading
    // must not erase or rewrite what it could not use.
    Defaults::shared().set(key, QStringLiteral("kein Token"));
    EXPECT_EQ(loadChangeToken(key), std::nullopt);
    EXPECT_EQ(Defaults::shared().string(key), QStringLiteral("kein Token")) << "left as it is";
}

} // namespace
