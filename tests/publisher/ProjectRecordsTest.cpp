#include "PublisherTestSupport.h"

#include "cloud/records/ZRProject.h"
#include "platform/Defaults.h"
#include "publisher/WakeSignals.h"

using namespace pontavo;
using namespace pontavo::test;

namespace {

class ProjectRecordsTest : public PublisherTest {
protected:
    void SetUp() override {
        PublisherTest::SetUp();
        app = root() + "/work/app";
        writeSession(app, "s", items(1));
        writeFile(app + "/.git/config", "[remote \"origin\"]\n\turl = git@example.org:me/app.git\n");
        Defaults::shared().set("sharedProjectPaths", QStringList{app});
    }

    // Runs a pass and lets its platform lookups finish.
    void pass() {
        runTask(publisher().publishOnce());
        ASSERT_TRUE(runUntil([&] { return publisher().platformLookups().isEmpty(); }));
        settle();
    }

    // The project records the requests since the last call saved.
    std::vector<clouddb::Record> projectSaves() {
        std::vector<clouddb::Record> out;
        for (const auto& request : database->takeRequests()) {
            for (const auto& record : request.saved) {
                if (record.recordType() == ZRProject::recordType) out.push_back(record);
            }
        }
        return out;
    }

    QString app;
};

TEST_F(ProjectRecordsTest, ARecordIsSavedWhenItsFactsChangeAndOnlyThen) {
    pass();
    auto saved = projectSaves();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].recordID(), ZRProject::recordID(app, hostIdentifier()));
    EXPECT_EQ(saved[0].string("repoURL"), "https://example.org/me/app");
    EXPECT_EQ(saved[0].string("hostID"), hostIdentifier());

    pass();
    EXPECT_TRUE(database->takeRequests().empty()); // nothing new anywhere: no cloud call at all

    writeFile(app + "/.claude/commands/deploy.md", "---\ndescription: Ausliefern\n---\nText\n");
    pass();
    saved = projectSaves();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_TRUE(saved[0].string("skills")->contains("deploy"));
}

TEST_F(ProjectRecordsTest, ANewRepositoryAddressIsSavedAndTheRecordFromBeforeHostIdentifiersGoes) {
    // The project's record as a host without an identifier saved it.
    const ZRProject unowned{.path = app, .repoURL = QStringLiteral("https://example.org/me/app")};
    runTask(store->save({unowned.toRecord()}, clouddb::SavePolicy::AllKeys));
    ASSERT_TRUE(inZone(ZRProject::recordID(app, QString()).recordName));
    database->takeRequests();
    pass();
    EXPECT_FALSE(inZone(ZRProject::recordID(app, QString()).recordName));
    ASSERT_EQ(projectSaves().size(), 1u);

    // Only the remote changes.
    writeFile(app + "/.git/config", "[remote \"origin\"]\n\turl = https://example.org/me/renamed.git\n");
    pass();
    const auto saved = projectSaves();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].string("repoURL"), "https://example.org/me/renamed");
}

TEST_F(ProjectRecordsTest, ANewPlatformListAsksForAPassThatSavesItAndTheSameListAsksForNothing) {
    {
        PostWatch requested(publishRequested);
        pass(); // no manifest yet: an empty list, announced all the same
        EXPECT_TRUE(requested.heard());
    }
    projectSaves();
    writeFile(app + "/Package.swift", "let package = Package(platforms: [.iOS(.v17), .macOS(.v14)])\n");
    pass();
    EXPECT_TRUE(projectSaves().empty()); // the cached list is fresh for 900 s

    clock.advance(std::chrono::seconds(900));
    {
        PostWatch requested(publishRequested);
        pass();
        EXPECT_TRUE(requested.heard());
    }
    EXPECT_EQ(publisher().projectPlatforms().value(app).platforms, (QStringList{"iOS", "macOS"}));
    pass();
    const auto saved = projectSaves();
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved.back().string("platforms"), "iOS,macOS");

    clock.advance(std::chrono::seconds(900));
    PostWatch requested(publishRequested);
    pass();
    EXPECT_FALSE(requested.heard());
}

TEST_F(ProjectRecordsTest, AFailedSaveDoesNotStopTheNextProjectAndIsTriedAgain) {
    const QString second = root() + "/work/second";
    writeSession(second, "t", items(1), 7200, "q");
    Defaults::shared().set("sharedProjectPaths", QStringList{app, second});
    prepareZone();
    database->real().failNextOperations(1, clouddb::CloudErrorCode::NetworkFailure);
    pass();
    const auto first = projectSaves();
    ASSERT_EQ(first.size(), 2u); // the refused one and the next
    EXPECT_FALSE(inZone(first[0].recordID().recordName));
    EXPECT_TRUE(inZone(first[1].recordID().recordName));

    pass();
    const auto again = projectSaves();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].recordID(), first[0].recordID());
    EXPECT_TRUE(inZone(first[0].recordID().recordName));
}

} // namespace
