/*
 * Exercises the state a CloudPublisher keeps between publishing passes: shared projects and
 * folders, pause, purged sessions, published ends and session statuses. The fixture builds the
 * publisher on the first publisher() call, so settings written before that call are what it starts
 * from, and restart() drops it so that the next call reads them again. The tests change state
 * through setters and check four outlets: getters, stored Defaults, Qt signals counted by
 * SignalCount and bus posts caught by PostWatch. The last tests cover the folder matching rule,
 * the expiry of explicit statuses under a manual clock, and the cancellable wait for a reachable
 * host.
 */
#include "PublisherTestSupport.h"

#include "platform/Defaults.h"
#include "publisher/WakeSignals.h"


using namespace pontavo;
using namespace pontavo::test;
using Status = ZRConversation::Status;

namespace {

using PublisherStateTest = PublisherTest;

TEST_F(PublisherStateTest, StartsFromTheStoredSettingsAndTreatsWrongTypesAsAbsent) {
    Defaults& defaults = Defaults::shared();
    defaults.set("sharedProjectPaths", QStringList{"/p/a", "/p/b", "/p/a"});
    // Empty and relative folder entries would share the wrong paths: they are dropped.
    defaults.set("sharedFolderPaths", QStringList{"/z/last", "", "relative", "/a/first"});
    defaults.set("publishingPaused", true);
    // The duplicate counts once, so these three entries give a purged count of 2.
    defaults.set("purgedSessionIDs", QStringList{"abc", "abc", "def"});
    defaults.set("publishedEnds", QVariantMap{{"s1", 12}, {"s2", 40}});

    CloudPublisher& p = publisher();
    EXPECT_EQ(p.status(), "Noch nichts veröffentlicht");
    EXPECT_EQ(p.sharedProjects().projects, (QSet<QString>{"/p/a", "/p/b"}));
    EXPECT_EQ(p.sharedProjects().folders, (QStringList{"/z/last", "/a/first"})); // stored order
    EXPECT_TRUE(p.isPaused());
    EXPECT_EQ(p.purgedCount(), 2);
    EXPECT_EQ(p.publishedEnds(), (QHash<QString, qint64>{{"s1", 12}, {"s2", 40}}));
    EXPECT_EQ(p.updateVersionProvider()(), std::nullopt);

    // Dropping the publisher before the writes matters: the next one is made by the first
    // publisher() call below, after all three bad values are stored.
    restart();
    // One value of the wrong type voids the whole map: "s1" is a proper number, yet the result is
    // empty because "40" is a string. The project list with a 3 in it is dropped whole in the same
    // way.
    defaults.set("publishedEnds", QVariantMap{{"s1", 12}, {"s2", "40"}});
    defaults.set("publishingPaused", "yes");
    defaults.set("sharedProjectPaths", QVariantList{"/p/a", 3});
    EXPECT_TRUE(publisher().publishedEnds().isEmpty());
    EXPECT_FALSE(publisher().isPaused());
    EXPECT_TRUE(publisher().sharedProjects().projects.isEmpty());
}

TEST_F(PublisherStateTest, WholeValuesTellOnRealChangesAndEntryChangesAlways) {
    CloudPublisher& p = publisher();
    SignalCount statuses(&p, &CloudPublisher::sessionStatusesChanged);
    SignalCount hosts(&p, &CloudPublisher::hostAgentSessionsChanged);
    SignalCount versions(&p, &CloudPublisher::updateVersionProviderChanged);

    // The whole-value setter compares first, so the equal second call stays silent and the count
    // is 1. The entry calls below don't compare: setting the same status and removing a missing
    // key add one signal each, giving 3.
    p.setSessionStatuses({{"s", Status::running}});
    p.setSessionStatuses({{"s", Status::running}});
    EXPECT_EQ(statuses.count(), 1);
    p.setSessionStatus("s", Status::running); // the same entry, in place
    p.removeSessionStatus("missing");
    EXPECT_EQ(statuses.count(), 3);

    p.setHostAgentSessions({"s"});
    p.setHostAgentSessions({"s"});
    // Inserting an id that is already present still signals: 1 for the first set, 0 for the equal
    // one, 1 for this.
    p.insertHostAgentSession("s");
    EXPECT_EQ(hosts.count(), 2);

    // Functions do not compare: every assignment tells.
    p.setUpdateVersionProvider([] { return std::optional<QString>("2.0"); });
    p.setUpdateVersionProvider([] { return std::optional<QString>("2.0"); });
    EXPECT_EQ(versions.count(), 2);
    EXPECT_EQ(p.updateVersionProvider()(), "2.0");
}

TEST_F(PublisherStateTest, WithoutPublishedConversationsNothingIsActive) {
    CloudPublisher& p = publisher();
    // Explicit statuses alone don't make a conversation active. The overall status stays idle
    // although "b" is running, while effectiveStatus still reports the explicit value per session
    // and falls back to idle for the unknown "c".
    p.setSessionStatuses({{"a", Status::waiting}, {"b", Status::running}});
    EXPECT_EQ(p.overallStatus(), Status::idle);
    EXPECT_TRUE(p.activeConversations().isEmpty());
    EXPECT_EQ(p.effectiveStatus("a"), Status::waiting);
    EXPECT_EQ(p.effectiveStatus("c"), Status::idle);
    EXPECT_EQ(p.publishedStats("a"), std::nullopt);
}

TEST_F(PublisherStateTest, PauseAndResumeWriteLogAndWakeOnlyOnARealChange) {
    CloudPublisher& p = publisher();
    {
        // A PostWatch listens from its construction and awaits a single post, so once it has heard
        // one it stays true. Each step therefore needs its own watch in its own block.
        PostWatch reachable(hostBecameReachable);
        p.setPaused(false);
        EXPECT_FALSE(reachable.heard());
        EXPECT_FALSE(Defaults::shared().contains("publishingPaused"));
        EXPECT_TRUE(logLines().isEmpty());
    }
    {
        PostWatch reachable(hostBecameReachable);
        SignalCount paused(&p, &CloudPublisher::isPausedChanged);
        p.setPaused(true);
        p.setPaused(true);
        EXPECT_TRUE(reachable.heard());
        EXPECT_EQ(paused.count(), 1);
        EXPECT_EQ(Defaults::shared().boolean("publishingPaused"), true);
    }
    {
        PostWatch reachable(hostBecameReachable);
        p.setPaused(false);
        EXPECT_TRUE(reachable.heard());
        // Resuming stores an explicit false rather than removing the key, unlike the call at the
        // start that changed nothing and left the key absent.
        EXPECT_EQ(Defaults::shared().boolean("publishingPaused"), false);
    }
    EXPECT_EQ(logLines(), (QStringList{"Pausiert", "Fortgesetzt"}));
}

TEST_F(PublisherStateTest, ClearingPurgedSessionsForgetsThemAndAsksForAPass) {
    Defaults::shared().set("purgedSessionIDs", QStringList{"a", "b"});
    CloudPublisher& p = publisher();
    SignalCount counted(&p, &CloudPublisher::purgedCountChanged);
    PostWatch requested(publishRequested);
    p.clearPurgedSessions();
    EXPECT_TRUE(requested.heard());
    EXPECT_FALSE(Defaults::shared().contains("purgedSessionIDs"));
    EXPECT_EQ(p.purgedCount(), 0);
    // Nothing is left to clear, so this second call emits no signal and the count stays at 1.
    p.clearPurgedSessions();
    EXPECT_EQ(counted.count(), 1);
}

TEST_F(PublisherStateTest, SharedFoldersAreStandardisedSortedAndStored) {
    CloudPublisher& p = publisher();
    SignalCount shared(&p, &CloudPublisher::sharedProjectsChanged);
    PostWatch requested(publishRequested);

    p.addSharedFolder("/Users/me/Dev/../Code/");
    EXPECT_EQ(p.sharedProjects().folders, QStringList{"/Users/me/Code"});
    // Removing the key makes a write visible: if adding the known folder stored the list again,
    // the key would be back.
    Defaults::shared().remove("sharedFolderPaths");
    p.addSharedFolder("/Users/me/Code");
    EXPECT_FALSE(Defaults::shared().contains("sharedFolderPaths")); // nothing written again
    p.addSharedFolder("/Users/me/Apps");
    p.addSharedFolder("/Users/me/apps");
    // The order is by character code, so capitals come before small letters: "Apps", "Code",
    // "apps". Paths that differ only in case are separate entries.
    const QStringList sorted{"/Users/me/Apps", "/Users/me/Code", "/Users/me/apps"};
    EXPECT_EQ(p.sharedProjects().folders, sorted);
    EXPECT_EQ(Defaults::shared().stringArray("sharedFolderPaths"), sorted);

    Defaults::shared().remove("sharedFolderPaths");
    p.removeSharedFolder("/not/there");
    EXPECT_EQ(Defaults::shared().stringArray("sharedFolderPaths"), sorted); // written all the same
    p.removeSharedFolder("/Users/me/Code");
    EXPECT_EQ(Defaults::shared().stringArray("sharedFolderPaths"), (QStringList{"/Users/me/Apps", "/Users/me/apps"}));

    p.setProjectShared(true, "/p/one");
    p.setProjectShared(true, "/p/two");
    p.setProjectShared(false, "/p/one");
    p.setProjectShared(false, "/p/none");
    EXPECT_EQ(Defaults::shared().stringArray("sharedProjectPaths"), QStringList{"/p/two"});
    EXPECT_EQ(p.sharedProjects().projects, QSet<QString>{"/p/two"});

    // Three folder additions that changed the list, two removals and four project changes.
    EXPECT_EQ(shared.count(), 3 + 2 + 4);
    // The watch has been open since before the first change, so none of the folder or project
    // edits above asked for a publishing pass.
    EXPECT_FALSE(requested.heard());

    restart();
    EXPECT_EQ(publisher().sharedProjects().folders, (QStringList{"/Users/me/Apps", "/Users/me/apps"}));
}

TEST(SharedFolderTest, APathCountsWhenItIsTheFolderOrBelowIt) {
    struct Case {
        const char* path;
        QStringList folders;
        bool inside;
    };
    // Matching goes by whole path components and respects case: "/a/bc" starts with the text
    // "/a/b" but isn't below it. A trailing slash on the folder makes no difference, "/" covers
    // every absolute path, and one match in the list is enough.
    const Case cases[] = {
        {"/a/b/c", {"/a/b"}, true},  {"/a/b", {"/a/b"}, true},   {"/a/bc", {"/a/b"}, false},
        {"/A/b/c", {"/a/b"}, false}, {"/x/y", {"/"}, true},      {"/a/b/c", {}, false},
        {"/a/b/c", {"/a/b/"}, true}, {"/a/b", {"/q", "/a"}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isInSharedFolder(c.path, c.folders), c.inside) << c.path << " in " << c.folders.join(',').toStdString();
    }
}

TEST_F(PublisherStateTest, AnExplicitStatusEndsOnceTheTranscriptShowsTheTurnIsOver) {
    CloudPublisher& p = publisher();
    const QDateTime start = clock.now();
    struct Case {
        const char* name;
        bool turnInProgress;
        qint64 modifiedSecondsAgo; // relative to the check, 10 s after the status was first seen
        bool expires;
    };
    // With the status first seen at T and the check at T+10, the ages 6, 4 and 11 put the last
    // modification at T+4, T+6 and T-1. Expiry needs a finished turn, a change after T, and a
    // quiet time that 6 s meets and 4 s doesn't.
    const Case cases[] = {
        {"quiet for 6 s after the status", false, 6, true},
        {"quiet for only 4 s", false, 4, false},
        {"modified before the status was seen", false, 11, false},
        {"turn still in progress", true, 6, false},
    };
    for (const Case& c : cases) {
        // The previous case left the clock 10 s ahead, so it goes back before the status is set
        // again.
        clock.setNow(start);
        p.setSessionStatuses({{"s", Status::running}});
        // This first call records when the status was seen. Without it the later check would have
        // no earlier date to compare the modification time with.
        p.expireExplicitStatus("s", c.turnInProgress, start.addSecs(-100)); // first seen now
        ASSERT_EQ(p.statusChangedAt().value("s").date, start) << c.name;
        clock.setNow(start.addSecs(10));
        p.expireExplicitStatus("s", c.turnInProgress, clock.now().addSecs(-c.modifiedSecondsAgo));
        EXPECT_EQ(p.sessionStatuses().value("s"), c.expires ? Status::idle : Status::running) << c.name;
        EXPECT_EQ(p.statusChangedAt().contains("s"), !c.expires) << c.name;
        p.setSessionStatuses({});
        p.expireExplicitStatus("s", false, start); // no explicit status: the entry goes
        EXPECT_FALSE(p.statusChangedAt().contains("s")) << c.name;
    }

    // A new explicit value restarts its date.
    clock.setNow(start);
    p.setSessionStatus("s", Status::running);
    // Passing a turn in progress keeps the status from expiring, so only the date is under test.
    // It is first recorded at the start, then moves to start + 3 s when the value becomes waiting.
    p.expireExplicitStatus("s", true, start);
    clock.advance(std::chrono::seconds(3));
    p.setSessionStatus("s", Status::waiting);
    p.expireExplicitStatus("s", true, start);
    EXPECT_EQ(p.statusChangedAt().value("s"), (CloudPublisher::StatusSince{Status::waiting, clock.now()}));
}

TEST_F(PublisherStateTest, WaitingForReachabilityHearsOnlyLaterPostsAndEndsWhenStopped) {
    Bus::shared().post(hostBecameReachable); // before the wait: not remembered
    bool ended = false;
    StopSource stop;
    // The lambda captures nothing: token and flag pointer are parameters, so the coroutine's own
    // frame holds them while it is suspended. The flag is set after the await, so it also shows
    // that the wait returned normally instead of throwing.
    auto wait = [](StopToken token, bool* done) -> Task<void> {
        co_await waitForHostReachable(std::move(token));
        *done = true;
    };
    wait(stop.token(), &ended);
    settle();
    EXPECT_FALSE(ended);
    Bus::shared().post(hostBecameReachable);
    EXPECT_TRUE(runUntil([&] { return ended; }));

    ended = false;
    wait(stop.token(), &ended);
    // No post follows here, so the stop request alone has to end the wait.
    stop.requestStop();
    EXPECT_TRUE(runUntil([&] { return ended; }));

    ended = false;
    wait(stop.token(), &ended); // already stopped
    settle();
    EXPECT_TRUE(ended);
}

} // namespace
