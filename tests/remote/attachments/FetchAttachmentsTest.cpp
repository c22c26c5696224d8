/*
 * Checks the way of an attachment from a cloud record to a file on this computer. A test saves
 * records through `phone`, names their ids in a send command and lets the executor fetch them,
 * which copies each asset into the attachment store, then deletes the records and refreshes the
 * store's counts. That order is what the failure cases rely on: an attachment that is missing
 * leaves all records in place, while a deletion that fails does not cost the copies already made.
 */
#include "remote/executor/ExecutorTestSupport.h"

#include "platform/clouddb/CloudError.h"
#include "remote/executor/RemoteCommandError.h"
#include "support/ForwardingDatabase.h"

#include <QDirIterator>
#include <QFileInfo>

using namespace pontavo;
using namespace pontavo::test;

namespace {

class FetchAttachmentsTest : public ExecutorTest {
protected:
    // The base class goes first, because the session, the publisher and the executor used here
    // come from it. The project folder is called "My App" so that the tests can recognise it as
    // the label folder of the copies.
    void SetUp() override {
        ExecutorTest::SetUp();
        project = root() + QStringLiteral("/My App");
        session = newSessionID();
        makeSession(project, session);
        publisher->setProjectShared(true, project);
        controller = runTask(executor->controller(session));
    }

    // An attachment the phone uploaded.
    void upload(const QString& id, const QString& fileName, ZRAttachment::Kind kind, const QByteArray& bytes) {
        // The content reaches the record as a file, so each id gets its own below /phone; a second
        // upload with the same id would overwrite it.
        const QString file = writeFile(root() + "/phone/" + id, bytes);
        const ZRAttachment a{.id = id, .sessionID = session, .fileName = fileName, .kind = kind, .byteCount = bytes.size()};
        phone->modifyRecords({a.toRecord(file)}, {}, clouddb::SavePolicy::AllKeys, true);
    }
    // The ids keep the order given, which is also the order expected of the copies.
    ZRCommand send(const QStringList& ids) const {
        ZRCommand c = command("c1", ZRCommand::Kind::send);
        c.sessionID = session;
        c.attachmentIDs = ids;
        return c;
    }
    // Looks at the disk itself and not at the store's count, which can lag behind after a failed
    // fetch. The names are sorted because QDirIterator promises no order.
    QStringList copies() const {
        QStringList names;
        QDirIterator it(AttachmentStore::folderURL(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) names << QDir(AttachmentStore::folderURL()).relativeFilePath(it.next());
        names.sort();
        return names;
    }

    QString project;
    QString session;
    RemoteCommandExecutor::Controller controller;
};

TEST_F(FetchAttachmentsTest, NoAttachmentsTouchNothing) {
    database->failNextOperations(1, clouddb::CloudErrorCode::NetworkFailure); // any cloud call would fail
    // The controller was already obtained in SetUp, so the failure armed above is still waiting
    // and would hit the first cloud call made by fetchAttachments.
    EXPECT_TRUE(runTask(executor->fetchAttachments(send({}), controller)).empty());
    EXPECT_EQ(attachments->fileCount(), 0);
}

TEST_F(FetchAttachmentsTest, CopiesInOrderDeletesTheRecordsAndRefreshesTheCounts) {
    upload("b", "Foto.png", ZRAttachment::Kind::image, "png");
    upload("a", "Notiz: neu.txt", ZRAttachment::Kind::file, "text!");
    // "b" is asked for before "a", so a result sorted by id would fail the checks below.
    const auto copied = runTask(executor->fetchAttachments(send({"b", "a"}), controller));
    ASSERT_EQ(copied.size(), 2u);
    EXPECT_EQ(copied[0].fileName, QStringLiteral("Foto.png"));
    EXPECT_EQ(copied[0].kind, ZRAttachment::Kind::image);
    EXPECT_EQ(copied[1].fileName, QStringLiteral("Notiz: neu.txt"));
    EXPECT_EQ(QFileInfo(copied[1].url).absolutePath(), AttachmentStore::folderURL() + "/My App");
    // The colon is replaced only in the name on disk; the returned fileName keeps what the phone
    // sent.
    EXPECT_TRUE(QFileInfo(copied[1].url).fileName().endsWith("_Notiz- neu.txt"));
    QFile copy(copied[0].url);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), "png");
    EXPECT_FALSE(stored(ZRAttachment::recordID("a")));
    EXPECT_FALSE(stored(ZRAttachment::recordID("b")));
    EXPECT_EQ(attachments->fileCount(), 2);
    // Three bytes of "png" and five of "text!". The test never calls refresh(), so the new numbers
    // come from the fetch itself.
    EXPECT_EQ(attachments->totalBytes(), 8);
}

// More than one request of the database may carry.
TEST_F(FetchAttachmentsTest, AMessageWithHundredsOfAttachmentsGetsEveryOne) {
    // Fifty more than the limit, so neither fetching nor deleting can manage with a single
    // request.
    const int count = clouddb::LocalCloudDatabase::kMaxItemsPerRequest + 50;
    QStringList ids;
    std::vector<clouddb::Record> records;
    for (int i = 0; i < count; ++i) {
        const QString id = QString::number(i);
        // Each file holds its own number, which shows a copy that ended up at the wrong place in
        // the result.
        const QString file = writeFile(root() + "/phone/" + id, id.toUtf8());
        records.push_back(ZRAttachment{.id = id, .sessionID = session, .fileName = id + ".txt"}.toRecord(file));
        ids << id;
    }
    // Saving all records at once would break the same limit, so they go up in slices of at most
    // 200. With 450 records these would be 200, 200 and 50; std::min keeps the last slice from
    // running past the end.
    for (std::size_t start = 0; start < records.size(); start += 200) {
        const std::vector<clouddb::Record> slice(records.begin() + qsizetype(start),
                                                 records.begin() + qsizetype(std::min(records.size(), start + 200)));
        phone->modifyRecords(slice, {}, clouddb::SavePolicy::AllKeys, true);
    }
    const auto copied = runTask(executor->fetchAttachments(send(ids), controller));
    ASSERT_EQ(copied.size(), std::size_t(count));
    // The first and the last attachment cannot share a request, so together they show that the
    // parts are joined in order.
    for (int i : {0, count - 1}) {
        QFile copy(copied[std::size_t(i)].url);
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
        EXPECT_EQ(copy.readAll(), QByteArray::number(i));
    }
    // The last id lies beyond the first request, so its record is gone only if the deletion is
    // split up too.
    EXPECT_FALSE(stored(ZRAttachment::recordID(ids.last())));
    EXPECT_EQ(attachments->fileCount(), count);
}

TEST_F(FetchAttachmentsTest, AMissingAttachmentStopsTheCopiesAndKeepsEveryRecord) {
    upload("a", "eins.txt", ZRAttachment::Kind::file, "1");
    upload("c", "drei.txt", ZRAttachment::Kind::file, "3");
    try {
        // "b" was never uploaded. The copy of "a" is made before the gap is noticed, "c" is not
        // reached, and no record is deleted because deletion waits until all copies are done.
        runTask(executor->fetchAttachments(send({"a", "b", "c"}), controller));
        ADD_FAILURE() << "no error";
    } catch (const RemoteCommandError& e) {
        EXPECT_EQ(e.code(), RemoteCommandError::Code::attachmentMissing);
        EXPECT_EQ(e.localizedDescription(), QStringLiteral("Ein Anhang ist nicht angekommen."));
    }
    ASSERT_EQ(copies().size(), 1);
    EXPECT_TRUE(copies().first().endsWith("_eins.txt"));
    EXPECT_TRUE(stored(ZRAttachment::recordID("a")));
    EXPECT_TRUE(stored(ZRAttachment::recordID("c")));
    EXPECT_EQ(attachments->fileCount(), 0) << "counted again only at the next refresh";
}

// The real database, except that every deletion fails as a lost connection would.
class RefusingDeletions : public ForwardingDatabase {
public:
    using ForwardingDatabase::ForwardingDatabase;
    clouddb::ModifyResult modifyRecords(const std::vector<clouddb::Record>& toSave,
                                        const std::vector<clouddb::RecordID>& toDelete, clouddb::SavePolicy policy,
                                        bool atomic) override {
        // Throws before anything is forwarded, so a call that both saves and deletes saves nothing
        // either. Calls without deletions reach the real database.
        if (!toDelete.empty()) throw clouddb::CloudError::make(clouddb::CloudErrorCode::NetworkFailure, QStringLiteral("offline"));
        return ForwardingDatabase::modifyRecords(toSave, toDelete, policy, atomic);
    }
};

TEST_F(FetchAttachmentsTest, AFailedDeletionOfTheRecordsStillHandsOverTheCopies) {
    upload("a", "eins.txt", ZRAttachment::Kind::file, "1");
    CloudStore refusing(std::make_shared<RefusingDeletions>(database));
    // Shares the publisher, attachment store and clock with the fixture's executor and differs
    // only in its cloud store. The wrapped database is the same one, so the upload above is
    // visible to it.
    RemoteCommandExecutor offline(*publisher, *attachments, *alwaysAllow, refusing, clock);
    const auto copied = runTask(offline.fetchAttachments(send({"a"}), runTask(offline.controller(session))));
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_TRUE(QFileInfo(copied[0].url).fileName().endsWith("_eins.txt"));
    EXPECT_TRUE(stored(ZRAttachment::recordID("a"))) << "left for the daily clean-up";
    // The counts are refreshed although the deletion failed, since the copy is on disk either way.
    EXPECT_EQ(attachments->fileCount(), 1);
}

TEST_F(FetchAttachmentsTest, ARecordWithoutAssetIsMissing) {
    ZRAttachment a{.id = "x", .sessionID = session, .fileName = "x.txt"};
    clouddb::Record record = a.toRecord(writeFile(root() + "/x", "x"));
    // The record itself exists and can be fetched, but has no file to copy. That has to count as
    // an error and not lead to an empty copy.
    record.set(QStringLiteral("asset"), std::nullopt);
    phone->modifyRecords({record}, {}, clouddb::SavePolicy::AllKeys, true);
    EXPECT_THROW(runTask(executor->fetchAttachments(send({"x"}), controller)), RemoteCommandError);
}

} // namespace
