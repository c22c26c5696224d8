/*
 * Checks how a purge takes a published session out of the cloud zone and keeps it out. Transcripts
 * are written, a pass publishes them, purge() runs, and then the recorded requests, the zone and
 * the publisher's own maps are compared with what is expected. Where requests are compared,
 * takeRequests() is called beforehand so that earlier saves do not count. The head line that
 * writeSession puts before the items is a message too, so items(3) makes four.
 */
#include "PublisherTestSupport.h"

#include "cloud/records/ZRConversation.h"
#include "platform/Defaults.h"
#include "platform/async/Spawn.h"
#include "publisher/WakeSignals.h"

using namespace pontavo;
using namespace pontavo::test;
using clouddb::CloudErrorCode;
using Status = ZRConversation::Status;

namespace {

class PurgeTest : public PublisherTest {
protected:
    void SetUp() override {
        PublisherTest::SetUp();
        // The tests write their sessions beneath this folder; sharing it is what lets a pass
        // publish them.
        Defaults::shared().set("sharedFolderPaths", QStringList{root() + "/work"});
    }

    // Gathers the deleted names over several requests, in the order they were recorded. Requests
    // that delete nothing are skipped, so `calls` holds one size for each deleting request; it may
    // be null when only the names matter.
    QStringList deletedBy(const std::vector<RecordingDatabase::Request>& requests, std::vector<std::size_t>* calls) {
        QStringList names;
        for (const auto& request : requests) {
            if (request.deleted.empty()) continue;
            if (calls) calls->push_back(request.deleted.size());
            names << namesOf(request.deleted);
        }
        return names;
    }

    // The ends are looked up twice, in the publisher and in the stored defaults, because an entry
    // left in the defaults would outlive a restart.
    void expectForgotten(const QString& id) {
        CloudPublisher& p = publisher();
        EXPECT_FALSE(p.cursors().contains(id));
        EXPECT_FALSE(p.publishedEnds().contains(id));
        EXPECT_FALSE(Defaults::shared().dictionary("publishedEnds").value_or(QVariantMap()).contains(id));
        EXPECT_FALSE(p.publishedConversations().contains(id));
        EXPECT_FALSE(p.previousStatuses().contains(id));
        EXPECT_FALSE(p.lastAssistantTexts().contains(id));
    }
};

// 399 items and the head line fill positions 0 to 399, so the cursor stands at 400. The purge
// names 440 messages, 0 to 439, which is 40 beyond the cursor, and then the conversation: 441
// names, sent as 300 and 141.
TEST_F(PurgeTest, WithACursorItsPositionsAndTheConversationGoInSlices) {
    writeSession(root() + "/work/app", "Big", items(399));
    runTask(publisher().publishOnce());
    // The fallback carries -1, so a missing cursor fails here.
    ASSERT_EQ(publisher().cursors().value("Big", {TranscriptReader(QString()), -1}).nextPosition, 400);
    database->takeRequests();

    PostWatch requested(publishRequested);
    runTask(publisher().purge("Big"));
    std::vector<std::size_t> calls;
    const QStringList deleted = deletedBy(database->takeRequests(), &calls);
    EXPECT_EQ(calls, (std::vector<std::size_t>{300, 141}));
    ASSERT_EQ(deleted.size(), 441);
    EXPECT_EQ(deleted.front(), "msg-Big-0");
    EXPECT_EQ(deleted[439], "msg-Big-439");
    EXPECT_EQ(deleted.back(), "conv-Big");
    EXPECT_TRUE(messagesInZone("Big").empty());
    EXPECT_FALSE(inZone("conv-Big"));
    // The identifier is kept in lower case, "Big" as "big".
    EXPECT_EQ(Defaults::shared().stringArray("purgedSessionIDs"), QStringList{"big"});
    EXPECT_EQ(publisher().purgedCount(), 1);
    EXPECT_TRUE(requested.heard());
    expectForgotten("Big");

    // It stays out of the zone, however its transcript grows.
    append(agentFolder("p") + "/Big.jsonl", items(2, "late", 1));
    runTask(publisher().publishOnce());
    EXPECT_FALSE(inZone("conv-Big"));
    EXPECT_TRUE(messagesInZone("Big").empty());
}

// Taken back before a pass has seen it: the next pass publishes the session again from its start.
TEST_F(PurgeTest, APurgeTakenBackBeforeTheNextPassIsPublishedAgain) {
    writeSession(root() + "/work/app", "s", items(3));
    writeSession(root() + "/work/app", "other", items(1), 7200);
    for (int i = 0; i < 2; ++i) runTask(publisher().publishOnce());
    database->takeRequests();

    runTask(publisher().purge("s"));
    publisher().clearPurgedSessions();
    database->takeRequests();
    runTask(publisher().publishOnce());
    const auto requests = database->takeRequests();
    QStringList saved;
    for (const auto& request : requests) saved << namesOf(request.saved);
    EXPECT_TRUE(saved.contains("conv-s"));
    EXPECT_TRUE(inZone("conv-s"));
    EXPECT_EQ(messagesInZone("s").size(), 4u);
    // The other session had nothing new, so taking the purge back must not write it again.
    EXPECT_FALSE(saved.contains("conv-other"));
}

// The identifiers are easily confused: one differs only in case, another begins with the purged
// one. Without a cursor the purge deletes just the names it finds, three messages and the
// conversation, with no margin beyond the last position.
TEST_F(PurgeTest, WithoutACursorALookupByNameFindsTheSessionsMessagesExactly) {
    writeSession(root() + "/work/app", "AbC", items(2));
    // The separate agent folder keeps "abc" from landing in the same file as "AbC" on a file
    // system that ignores case.
    writeSession(root() + "/work/other", "abc", items(4), 3600, "q");
    writeSession(root() + "/work/other", "AbC-2", items(2), 7200, "r");
    runTask(publisher().publishOnce());
    restart(); // no cursor any more
    database->takeRequests();
    const int listings = database->listings();

    runTask(publisher().purge("AbC"));
    EXPECT_EQ(database->listings(), listings) << "the zone is not listed";
    const QStringList deleted = deletedBy(database->takeRequests(), nullptr);
    EXPECT_EQ(deleted.size(), 4);
    EXPECT_EQ(deleted.back(), "conv-AbC");
    EXPECT_TRUE(messagesInZone("AbC").empty());
    EXPECT_EQ(messagesInZone("abc").size(), 5u); // a different session, whose letters differ in case
    EXPECT_EQ(messagesInZone("AbC-2").size(), 3u); // one whose identifier only begins the same
    EXPECT_EQ(Defaults::shared().stringArray("purgedSessionIDs"), QStringList{"abc"});

    // Purged twice: the listing finds nothing but the conversation.
    runTask(publisher().purge("AbC"));
    EXPECT_EQ(deletedBy(database->takeRequests(), nullptr), QStringList{"conv-AbC"});
}

// The identifier counts as purged even though the cloud call failed, while the cursor and the
// published conversation stay until a deletion has succeeded. No wake signal is posted either.
TEST_F(PurgeTest, AFailedListingOrDeletionIsThrownAndForgetsNothing) {
    writeSession(root() + "/work/app", "s", items(2));
    runTask(publisher().publishOnce());
    // A copy, not a reference, so the comparison after the failed purge is against the state
    // before it.
    const auto published = publisher().publishedConversations();

    // With a cursor only the deletion talks to the cloud.
    database->real().failNextOperations(1, CloudErrorCode::NetworkFailure);
    {
        PostWatch requested(publishRequested);
        EXPECT_THROW(runTask(publisher().purge("s")), clouddb::CloudError);
        EXPECT_FALSE(requested.heard());
    }
    EXPECT_EQ(publisher().publishedConversations(), published);
    EXPECT_TRUE(publisher().cursors().contains("s"));
    EXPECT_EQ(publisher().purgedCount(), 1);
    EXPECT_TRUE(inZone("conv-s"));

    restart();
    // With the cursor gone the lookup comes first, so this failure strikes before anything is
    // deleted.
    database->real().failNextOperations(1, CloudErrorCode::NetworkFailure);
    EXPECT_THROW(runTask(publisher().purge("s")), clouddb::CloudError);
    EXPECT_TRUE(inZone("conv-s"));
    // Still one: the count survived the restart, and purging again did not add the identifier
    // twice.
    EXPECT_EQ(publisher().purgedCount(), 1);
}

TEST_F(PurgeTest, APurgeThatBeginsWhileAPassReadsTheSessionKeepsItOutOfTheZone) {
    writeSession(root() + "/work/app", "s", items(2));
    writeSession(root() + "/work/app", "t", items(2));
    runTask(publisher().publishOnce());
    append(agentFolder("p") + "/s.jsonl", items(2, "more", 1));
    append(agentFolder("p") + "/t.jsonl", items(2, "more", 1));

    // The pass has read "s" when its explicit status is looked at; the purge starts then.
    CloudPublisher& p = publisher();
    p.setSessionStatus("s", Status::running);
    std::shared_ptr<bool> purged;
    // Connected only after the status is set, so that a signal from the setter could not start the
    // purge ahead of the pass. The null check lets the purge start once, however often the signal
    // comes.
    QObject::connect(&p, &CloudPublisher::statusChangedAtChanged, &p, [&] {
        if (!purged) purged = launch(p.purge("s"));
    });
    runTask(p.publishOnce());
    ASSERT_TRUE(purged);
    // The purge may outlast the pass it began in, so the zone is looked at only when both have
    // ended.
    ASSERT_TRUE(runUntil([&] { return *purged; }));

    EXPECT_FALSE(inZone("conv-s"));
    EXPECT_TRUE(messagesInZone("s").empty());
    EXPECT_EQ(messagesInZone("t").size(), 5u); // the pass saved the other session
    expectForgotten("s");
    runTask(p.publishOnce());
    EXPECT_FALSE(inZone("conv-s"));
    EXPECT_FALSE(p.publishedConversations().contains("s"));
}

} // namespace
