/*
 * Runs whole publish passes over projects on disk and checks when their records are saved, tried
 * again or left alone. A pass saves a project whose facts differ from those last saved, then
 * deletes the twin record that carries no host identifier; a platform lookup it starts ends later
 * and reaches the record by way of another pass. The tests change a file, the clock or the
 * database's answers between passes and read the recorded requests, which each reading empties.
 */
#include "PublisherTestSupport.h"

#include "cloud/records/ZRProject.h"
#include "platform/Defaults.h"
#include "publisher/WakeSignals.h"
#include "support/QtPrinters.h"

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
        // A lookup can outlive the pass that started it. Waiting here keeps its result and its
        // request for a pass from falling into the next step of the test.
        ASSERT_TRUE(runUntil([&] { return publisher().platformLookups().isEmpty(); }));
        settle();
    }

    // The project records the requests since the last call saved.
    std::vector<clouddb::Record> projectSaves() {
        std::vector<clouddb::Record> out;
        // Taking the requests drops those of other record types too, so a test that needs them
        // must read them itself.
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
    // The identifier is built from path and host together, so the same path on another host, or
    // without one, names a different record.
    EXPECT_EQ(saved[0].recordID(), ZRProject::recordID(app, hostIdentifier()));
    EXPECT_EQ(saved[0].string("repoURL"), "https://example.org/me/app");
    EXPECT_EQ(saved[0].string("hostID"), hostIdentifier());

    pass();
    EXPECT_TRUE(database->takeRequests().empty()); // nothing new anywhere: no cloud call at all

    // A new command file changes the skills in the record while the sessions stay as they were.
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
    // Drops the request that stored the old record, so that the count below holds just what the
    // pass saved.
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
        // The watch has to exist before the pass begins, as it is meant to hear what is posted
        // while the pass and its lookup run.
        PostWatch requested(publishRequested);
        pass(); // no manifest yet: an empty list, announced all the same
        EXPECT_TRUE(requested.heard());
    }
    // Empties the recording, so the check after the manifest is written sees that one pass alone.
    projectSaves();
    writeFile(app + "/Package.swift", "let package = Package(platforms: [.iOS(.v17), .macOS(.v14)])\n");
    pass();
    EXPECT_TRUE(projectSaves().empty()); // the cached list is fresh for 900 s

    // At exactly 900 s the list counts as stale. The next pass looks the manifest up again but has
    // sent its own records by then, so the list needs the pass it asks for.
    clock.advance(std::chrono::seconds(900));
    {
        PostWatch requested(publishRequested);
        pass();
        EXPECT_TRUE(requested.heard());
    }
    // The platforms keep the manifest's order and lose their versions: .iOS(.v17) becomes iOS.
    EXPECT_EQ(publisher().projectPlatforms().value(app).platforms, (QStringList{"iOS", "macOS"}));
    pass();
    const auto saved = projectSaves();
    // Two passes have run since the recording was last emptied, so the last save is the one that
    // must carry the new list.
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved.back().string("platforms"), "iOS,macOS");

    clock.advance(std::chrono::seconds(900));
    PostWatch requested(publishRequested);
    // The lookup runs again as the list is stale once more, but finds the same two platforms and
    // therefore posts nothing.
    pass();
    EXPECT_FALSE(requested.heard());
}

TEST_F(ProjectRecordsTest, ARefusedRecordLeavesTheOthersSavedWithTheirTwinsGoneAndIsTriedAgain) {
    const QString second = root() + "/work/second";
    const QString third = root() + "/work/third";
    writeSession(second, "t", items(1), 7200, "q");
    // The ages of 7200 and 10800 s put these projects in a known order, which the expected saves
    // and deletions below rely on.
    writeSession(third, "u", items(1), 10800, "r");
    writeSession(app, "s2", items(1), 3600, "p2"); // the same project from a second folder
    Defaults::shared().set("sharedProjectPaths", QStringList{app, second, third});
    auto owned = [](const QString& path) { return ZRProject::recordID(path, hostIdentifier()).recordName; };
    auto unowned = [](const QString& path) { return ZRProject::recordID(path, QString()).recordName; };
    std::vector<clouddb::Record> twins;
    // Each project gets a twin without a host identifier, so the test can tell for each one
    // whether its twin was deleted.
    for (const QString& path : {app, second, third}) twins.push_back(ZRProject{.path = path}.toRecord());
    runTask(store->save(twins, clouddb::SavePolicy::AllKeys));

    // A request that fails whole saves none, and none counts as saved.
    database->takeRequests();
    database->real().failNextOperations(1, clouddb::CloudErrorCode::NetworkFailure);
    pass();
    EXPECT_FALSE(inZone(owned(app)));
    // The skills kept per project double as the mark that its record was saved; an entry here
    // would keep the next pass from sending it.
    EXPECT_TRUE(publisher().publishedSkills().isEmpty());

    database->takeRequests();
    // Refuses one record of the request while the others in it go through, unlike the failure
    // above that hits the whole request.
    database->refuseSavesOf(owned(second));
    pass();
    std::vector<QStringList> saves;
    std::vector<QStringList> deletions;
    for (const auto& request : database->takeRequests()) {
        std::vector<clouddb::Record> projects;
        std::copy_if(request.saved.begin(), request.saved.end(), std::back_inserter(projects),
                     [](const auto& r) { return r.recordType() == ZRProject::recordType; });
        if (!projects.empty()) saves.push_back(namesOf(projects));
        if (!request.deleted.empty()) deletions.push_back(namesOf(request.deleted));
    }
    EXPECT_EQ(saves, (std::vector<QStringList>{{owned(app), owned(second), owned(third)}})) << "each project once";
    ASSERT_FALSE(deletions.empty());
    // Twins are deleted for the records that did get saved. Deleting the one of the refused
    // project as well would leave that project with no record at all.
    EXPECT_EQ(deletions.front(), (QStringList{unowned(app), unowned(third)}));
    EXPECT_TRUE(inZone(owned(app)) && inZone(owned(third)));
    EXPECT_FALSE(inZone(owned(second)));
    EXPECT_FALSE(inZone(unowned(app)) || inZone(unowned(third)));
    EXPECT_TRUE(inZone(unowned(second))) << "its record is not saved, so its twin stays";
    const QList<QString> published = publisher().publishedSkills().keys();
    EXPECT_EQ(QSet<QString>(published.begin(), published.end()), (QSet<QString>{app, third}));

    database->refuseSavesOf(QString());
    pass();
    const auto again = projectSaves();
    // The other two counted as saved in the pass before, so the refused one is sent alone, and its
    // twin goes once it is in the zone.
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].recordID().recordName, owned(second));
    EXPECT_TRUE(inZone(owned(second)));
    EXPECT_FALSE(inZone(unowned(second)));
}

} // namespace
