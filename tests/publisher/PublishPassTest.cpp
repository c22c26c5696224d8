/*
 * Runs publish passes over transcripts written to disk and compares the records sent, the records
 * left in the zone and the state the publisher keeps. A pass reads each session from its cursor,
 * or from a window near its end when the session is met afresh, sends project records first and
 * then messages and conversations in slices, and moves cursors, published ends and statuses on
 * once the saves went through. Many tests therefore come in pairs: a pass that is refused or finds
 * nothing new, then one that must send exactly what is due. The resume command is checked
 * separately at the end.
 */
#include "PublisherTestSupport.h"

#include "cloud/DefaultsKeys.h"
#include "cloud/records/ZRConversation.h"
#include "cloud/records/ZRNotification.h"
#include "cloud/records/ZRProject.h"
#include "cloud/settings/SessionSettings.h"
#include "platform/Defaults.h"
#include "platform/Process.h"

#include <set>

using namespace pontavo;
using namespace pontavo::test;
namespace tx = pontavo::test::transcript;
using Status = ZRConversation::Status;

namespace {

// The helpers turn the recorded requests into record names and positions, so a test can state in
// numbers what a pass sent and deleted.
class PublishPassTest : public PublisherTest {
protected:
    QString project(const QString& name) const { return root() + QStringLiteral("/work/") + name; }

    // The positions of the session's message records among `names`, in order.
    static QList<qint64> positions(const QStringList& names, const QString& sessionID) {
        QList<qint64> out;
        // The closing dash keeps session s1 apart from s10. A rest that is no number reads as 0,
        // so a record of session s0-1 that turned up under s0 would show as a stray position
        // instead of vanishing.
        const QString prefix = QStringLiteral("msg-") + sessionID + u'-';
        for (const QString& name : names) {
            if (name.startsWith(prefix)) out << name.mid(prefix.size()).toLongLong();
        }
        return out;
    }

    static QList<qint64> range(qint64 from, qint64 to) { // inclusive
        QList<qint64> out;
        for (qint64 p = from; p <= to; ++p) out << p;
        return out;
    }

    // What one pass asked for, with the names of all its requests strung together in order.
    // Refused requests are in it too, so it tells what was tried, not what reached the zone.
    struct Sent {
        QStringList saved;
        QStringList deleted;
    };
    Sent sentBy(const std::vector<RecordingDatabase::Request>& requests) {
        Sent sent;
        for (const auto& request : requests) {
            sent.saved << namesOf(request.saved);
            sent.deleted << namesOf(request.deleted);
        }
        return sent;
    }

    qint64 nextPosition(const QString& id) {
        const auto cursor = publisher().cursors().constFind(id);
        // The -1 stands for a session without a cursor, which differs from one whose next position
        // is 0.
        return cursor == publisher().cursors().cend() ? -1 : cursor->nextPosition;
    }

    Sent pass() {
        runTask(publisher().publishOnce());
        // Requests left over from earlier steps would be counted as the pass's own, so a test that
        // writes to the zone first has to empty the recording before it calls this.
        return sentBy(database->takeRequests());
    }
};

TEST_F(PublishPassTest, ASessionMetAfreshSendsTheWindowTheNumberingAllowsAndDeletesTheOldRecordsOutsideIt) {
    // Records an earlier host left in the zone, in and outside the windows a fresh session
    // deletes; a session whose identifier only begins the same keeps its own.
    const QList<qint64> old{5, 25, 59, 60, 99, 100, 120, 139, 140, 200};
    struct Case {
        const char* name;
        int items;
        bool numberingWithThinking;
        std::optional<qint64> publishedEnd;
        QList<qint64> sent;
        QList<qint64> deleted; // of the old records, in the windows' order
    };
    // With 100 items the last 40 go out, 60 to 99, and old records in the 40 places after the end,
    // 100 to 139, are deleted. The old numbering also clears the 40 places before the window, 20
    // to 59, hence 25 and 59. A published end of 95 is taken up where it stands and deletes
    // nothing; one of 120 lies past the transcript, so the session counts as having none. With 30
    // items the places after the end are 30 to 69, which hold 59 and 60.
    const Case cases[] = {
        {"100 items, old numbering", 100, false, std::nullopt, range(60, 99), {100, 120, 139, 25, 59}},
        {"30 items, old numbering", 30, false, std::nullopt, range(0, 29), {59, 60}},
        {"published end inside", 100, true, 95, range(95, 99), {}},
        {"published end beyond", 100, true, 120, range(60, 99), {100, 120, 139}},
        {"published end exactly at the end", 100, true, 100, {}, {}},
        {"no published end yet", 100, true, std::nullopt, range(60, 99), {100, 120, 139}},
    };
    prepareZone();
    int n = 0;
    for (const Case& c : cases) {
        const QString id = QStringLiteral("s%1").arg(n++);
        // A restart and a session of its own for each case keep cursors and records of the case
        // before out of it.
        restart();
        std::vector<clouddb::Record> earlier;
        for (const qint64 p : old) earlier.push_back(ZRMessage{.sessionID = id, .position = p, .text = "alt"}.toRecord());
        // Position 101 lies inside the range that several cases delete, so this record survives
        // only if sessions are matched by their whole identifier.
        earlier.push_back(ZRMessage{.sessionID = id + "-1", .position = 101, .text = "alt"}.toRecord());
        runTask(store->save(std::move(earlier), clouddb::SavePolicy::AllKeys));
        database->takeRequests();
        Defaults::shared().set("numberingWithThinking", c.numberingWithThinking);
        QVariantMap ends;
        if (c.publishedEnd) ends.insert(id, *c.publishedEnd);
        // Written even when the case has no end, as the map of the previous case would otherwise
        // stay in the defaults.
        Defaults::shared().set("publishedEnds", ends);
        const QString path = project(id);
        // The transcript opens with one item that writeSession adds itself, so items - 1 more give
        // the wanted count.
        writeSession(path, id, items(c.items - 1), 3600, id);
        Defaults::shared().set("sharedProjectPaths", QStringList{path});

        const Sent sent = pass();
        EXPECT_EQ(positions(sent.saved, id), c.sent) << c.name;
        EXPECT_EQ(positions(sent.deleted, id), c.deleted) << c.name;
        // The expected zone is the old positions without the deleted ones, plus those sent.
        // Positions such as 60 and 99 are in both and count once, as the new record replaces the
        // old under the same name.
        std::set<qint64> kept(old.begin(), old.end());
        for (const qint64 p : c.deleted) kept.erase(p);
        kept.insert(c.sent.begin(), c.sent.end());
        std::set<qint64> inZone;
        for (const auto& [p, text] : messagesInZone(id)) inZone.insert(p);
        EXPECT_EQ(inZone, kept) << c.name;
        EXPECT_EQ(messagesInZone(id + "-1").size(), 1u) << c.name;
        EXPECT_TRUE(sent.saved.contains(QStringLiteral("conv-") + id)) << c.name;
        // The end is the number of items, whichever window was sent, and it is stored in the
        // defaults as well, from where a restarted publisher takes it up.
        EXPECT_EQ(publisher().publishedEnds().value(id), c.items) << c.name;
        EXPECT_EQ(Defaults::shared().dictionary("publishedEnds")->value(id).toLongLong(), c.items) << c.name;
        EXPECT_EQ(Defaults::shared().boolean("numberingWithThinking"), true) << c.name;
    }

    // The cursor carries on: three new items get the next three positions, nothing is deleted.
    const QString id = QStringLiteral("s0");
    restart();
    Defaults::shared().set("sharedProjectPaths", QStringList{project(id)});
    // After the restart this pass finds the published end of 100 and sets the cursor there, so the
    // items appended next start at 100.
    pass();
    append(agentFolder(id) + QStringLiteral("/s0.jsonl"), items(3, QStringLiteral("more"), 1));
    const Sent more = pass();
    EXPECT_EQ(positions(more.saved, id), range(100, 102));
    EXPECT_TRUE(positions(more.deleted, id).isEmpty());
}

TEST_F(PublishPassTest, AFailedLookupOfOldRecordsKeepsThemAndThePassSavesAllTheSame) {
    prepareZone();
    std::vector<clouddb::Record> earlier;
    // The session has two items, so position 3 lies in the range after its end that would be
    // cleared, while 45 lies beyond it. With the lookup failed both stay, next to the new 0 and 1:
    // four records.
    for (const qint64 p : {3, 45}) earlier.push_back(ZRMessage{.sessionID = "s", .position = p, .text = "alt"}.toRecord());
    runTask(store->save(std::move(earlier), clouddb::SavePolicy::AllKeys));
    const QString path = project("App");
    writeSession(path, "s", items(1));
    Defaults::shared().set("sharedProjectPaths", QStringList{path});
    database->takeRequests();

    database->failNextLookup();
    const Sent sent = pass();
    EXPECT_TRUE(publisher().status().endsWith(" Records gesendet")) << publisher().status().toStdString();
    EXPECT_EQ(positions(sent.saved, "s"), range(0, 1));
    EXPECT_TRUE(positions(sent.deleted, "s").isEmpty());
    EXPECT_EQ(messagesInZone("s").size(), 4u);
    EXPECT_EQ(nextPosition("s"), 2);
}

TEST_F(PublishPassTest, AFailedSaveChangesNothingAndTheNextSaveSendsTheSameRecordsAndTheEdge) {
    const QString path = project("App");
    const QString file = writeSession(path, "s", items(1));
    Defaults::shared().set("sharedProjectPaths", QStringList{path});
    // The first pass has to publish the session as running; without that there is no change from
    // running to finished for the later pass to announce.
    publisher().setSessionStatus("s", Status::running);
    pass();
    ASSERT_TRUE(publisher().status().endsWith(" Records gesendet")) << publisher().status().toStdString();

    // The agent finishes its turn; the save of that pass is refused.
    publisher().removeSessionStatus("s");
    // Three items are due now: two answers and the closing one, whose bold marks must be gone from
    // the notification's text.
    append(file, items(2, "b", 1) + tx::assistant("fin", QJsonArray{tx::text("**Fertig** mit allem.")}).json());
    database->real().failNextOperations(1, clouddb::CloudErrorCode::ServiceUnavailable);
    const qint64 position = nextPosition("s");
    runTask(publisher().publishOnce());
    const auto failed = database->takeRequests();
    EXPECT_TRUE(publisher().status().startsWith("Fehler: ")) << publisher().status().toStdString();
    // Cursor, published end, previous status and published conversation move together. If one of
    // them went ahead after a refused save, the next pass would skip messages or lose the finished
    // notification.
    EXPECT_EQ(nextPosition("s"), position);
    EXPECT_EQ(publisher().publishedEnds().value("s"), position);
    EXPECT_EQ(publisher().previousStatuses().value("s"), Status::running);
    EXPECT_EQ(publisher().publishedConversations().value("s").status, Status::running);
    EXPECT_TRUE(notesIn(failed).isEmpty());

    const auto retried = database->takeRequests();
    runTask(publisher().publishOnce());
    const auto later = database->takeRequests();
    ASSERT_FALSE(failed.empty());
    ASSERT_FALSE(later.empty());
    // The last request of the refused pass is compared with the first of the next. Equal names
    // mean that each item kept its position, so the retry writes the same records and makes no
    // second copies.
    EXPECT_EQ(namesOf(later.front().saved), namesOf(failed.back().saved)); // the same records again
    EXPECT_EQ(positions(namesOf(later.front().saved), "s"), range(position, position + 2));
    EXPECT_EQ(notesIn(later), (QList<Note>{{"s", "finished", "App · Titel s\nFertig mit allem."}}));
    EXPECT_EQ(publisher().postedNotifications().size(), 1);
    EXPECT_EQ(nextPosition("s"), position + 3);

    // A restart sends nothing that is in the zone already, and no position changes its text.
    const auto before = messagesInZone("s");
    // The published end survives the restart. With the position at 2 before the three new items,
    // the zone holds 5 messages, and the new publisher finds nothing to add.
    restart();
    runTask(publisher().publishOnce());
    EXPECT_TRUE(positions(sentBy(database->takeRequests()).saved, "s").isEmpty());
    EXPECT_EQ(messagesInZone("s"), before);
    EXPECT_EQ(before.size(), std::size_t(position + 3));
}

// A pass saves a conversation again exactly when one of its facts changed since it was saved.
TEST_F(PublishPassTest, AConversationIsSavedAgainWhenOneOfItsFactsChangesAndOnlyThen) {
    const QString path = project("App");
    const QString file = writeSession(path, "s", items(1));
    // A second session in the same project shows that a change to one does not have its neighbour
    // saved along with it.
    writeSession(path, "other", items(1), 7200);
    Defaults::shared().set("sharedProjectPaths", QStringList{path});
    pass();
    // The changes run in this order on one publisher and add up, so each is measured against the
    // state the one before left. They are functions because each must happen between two passes.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"nothing", [] {}},
        {"the model", [&] { storeSessionSetting(kModelSettingsKey, QStringLiteral("opus"), QStringLiteral("s")); }},
        {"the mode", [&] { storeSessionSetting(kModeSettingsKey, QStringLiteral("plan"), QStringLiteral("s")); }},
        {"the last activity alone", [&] { touch(file, 60); }},
        // At the modification time the last case gave: only the size tells.
        {"the statistics", [&] { append(file, items(2, "n", 1), 60); }},
        // Last: the host's status marks stay.
        {"the status", [&] { publisher().setSessionStatus("s", Status::running); }},
        {"the phone's control", [&] { publisher().insertHostAgentSession("s"); }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        const ZRConversation before = publisher().publishedConversations().value("s");
        change();
        const Sent sent = pass();
        // The string_view makes this a comparison of text; two const char pointers would be
        // compared by address.
        const bool changed = std::string_view(name) != "nothing";
        EXPECT_EQ(sent.saved.contains("conv-s"), changed);
        EXPECT_FALSE(sent.saved.contains("conv-other"));
        EXPECT_EQ(publisher().publishedConversations().value("s") != before, changed);
        // The second pass has to find the saved conversation remembered as published, otherwise it
        // would go out on every pass.
        EXPECT_FALSE(pass().saved.contains("conv-s")) << "saved twice";
    }
}

TEST_F(PublishPassTest, ManySessionsAreReadAndSavedAGroupAtATimeAsOnePass) {
    // 300 sessions in 12 projects: more than one group of reads, the first saved before the
    // last is read.
    for (int p = 0; p < 12; ++p) {
        for (int s = 0; s < 25; ++s) {
            const QString id = QStringLiteral("p%1s%2").arg(p).arg(s);
            // Each session has 12 items, its opening one and 11 answers. Over all 300 that makes
            // 3600 messages and 300 conversations.
            writeSession(project(QStringLiteral("P%1").arg(p)), id, items(11), 3600, QStringLiteral("p%1").arg(p));
        }
    }
    Defaults::shared().set("sharedFolderPaths", QStringList{root() + QStringLiteral("/work")});

    // The pass's first save of messages is refused: nothing of the pass counts.
    database->failNextMessageSave();
    runTask(publisher().publishOnce());
    const auto refused = database->takeRequests();
    EXPECT_TRUE(publisher().status().startsWith("Fehler: ")) << publisher().status().toStdString();
    // No cursor may be left even for sessions whose messages were in no refused request, as the
    // pass counts as a whole or not at all.
    EXPECT_TRUE(publisher().cursors().isEmpty());
    EXPECT_TRUE(publisher().publishedEnds().isEmpty());
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.front().saved.size(), 12u) << "the project records go out before the first messages";
    EXPECT_EQ(refused.front().saved.front().recordType(), "ZRProject");

    // A save in the middle is refused while the next ones are already handed over: the pass
    // ends with the error, hands over no more and keeps nothing.
    const QString middle = ZRMessage::recordID("p6s0", 3).recordName;
    database->refuseSavesOf(middle);
    runTask(publisher().publishOnce());
    const auto stopped = database->takeRequests();
    EXPECT_TRUE(publisher().status().startsWith("Fehler: ")) << publisher().status().toStdString();
    EXPECT_TRUE(publisher().cursors().isEmpty());
    EXPECT_TRUE(publisher().publishedEnds().isEmpty());
    // Looks for the request that carried the refused record; the distance from it to the end
    // counts that request itself, hence the limit of 2 for one follower.
    const auto refusedAt = std::find_if(stopped.begin(), stopped.end(), [&](const auto& request) {
        return std::any_of(request.saved.begin(), request.saved.end(),
                           [&](const auto& r) { return r.recordID().recordName == middle; });
    });
    ASSERT_NE(refusedAt, stopped.end());
    EXPECT_LE(stopped.end() - refusedAt, 2) << "at most the one save already handed over follows the refused one";
    database->refuseSavesOf(QString());

    runTask(publisher().publishOnce());
    const auto requests = database->takeRequests();
    const Sent sent = sentBy(requests);
    EXPECT_TRUE(publisher().status().endsWith(": 3900 Records gesendet")) << publisher().status().toStdString();
    std::vector<std::size_t> saves;
    for (const auto& request : requests) {
        if (!request.saved.empty()) saves.push_back(request.saved.size());
    }
    // The 3900 records fill 13 slices of 300 exactly. No request of 12 is among them: the project
    // records got through in the first pass, though its messages were refused, and are not sent
    // again.
    EXPECT_EQ(saves, std::vector<std::size_t>(13, 300)) << "whole slices: the records of a short one wait for the next";
    EXPECT_EQ(publisher().cursors().size(), 300);
    // First, middle and last sessions of the listing stand for the rest: each has positions 0 to
    // 11 and goes on at 12.
    for (const QString id : {"p0s0", "p5s24", "p11s24"}) {
        EXPECT_EQ(positions(sent.saved, id), range(0, 11)) << id.toStdString();
        EXPECT_EQ(messagesInZone(id).size(), 12u) << id.toStdString();
        EXPECT_EQ(nextPosition(id), 12) << id.toStdString();
    }
}

TEST_F(PublishPassTest, ASlowSaveOfTheProjectRecordsKeepsEveryMessageSaveBehindThemAndTheirTwinsDeletion) {
    QStringList paths;
    for (int p = 0; p < 4; ++p) {
        paths << project(QStringLiteral("P%1").arg(p));
        for (int s = 0; s < 25; ++s) writeSession(paths.back(), QStringLiteral("p%1s%2").arg(p).arg(s), items(11), 3600);
    }
    // Without these twins the pass would have no deletion to make, and the order could not be
    // checked.
    std::vector<clouddb::Record> twins;
    for (const QString& path : paths) twins.push_back(ZRProject{.path = path}.toRecord());
    runTask(store->save(twins, clouddb::SavePolicy::AllKeys));
    Defaults::shared().set("sharedFolderPaths", QStringList{root() + QStringLiteral("/work")});
    database->takeRequests();

    // While they are saved, the pass queues more slices than it may hand over ahead.
    database->slowDownSavesOf("ZRProject", std::chrono::milliseconds(300));
    runTask(publisher().publishOnce());
    EXPECT_TRUE(publisher().status().endsWith(": 1300 Records gesendet")) << publisher().status().toStdString();
    const auto requests = database->takeRequests();
    std::vector<std::string> order; // what each request did, in the order the database saw them
    for (const auto& request : requests) {
        // A request with deletions counts as a deletion whatever else it holds; those with neither
        // deletions nor saves are passed over.
        if (!request.deleted.empty()) order.push_back("deletion");
        else if (!request.saved.empty()) order.push_back(request.saved.front().recordType() == "ZRProject" ? "projects" : "messages");
    }
    // The 100 sessions give 1200 messages and 100 conversations, which make four slices of 300 and
    // one of 100: five requests. The status counts these 1300 and leaves the four project records
    // out.
    EXPECT_EQ(order, (std::vector<std::string>{"projects", "deletion", "messages", "messages", "messages", "messages", "messages"}))
        << "the twins go before any message";
}

TEST_F(PublishPassTest, OneSessionNamedTwiceInTheListingIsPublishedOnceFromItsFirstPlace) {
    writeSession(project("older"), "same", items(1), 7200, "a");
    // The later activity, 60 s against 7200 s ago, puts this copy first in the listing, so its
    // project is the one the conversation must name.
    writeSession(project("newer"), "same", items(3), 60, "b");
    Defaults::shared().set("sharedFolderPaths", QStringList{root() + "/work"});
    const Sent sent = pass();
    EXPECT_TRUE(publisher().status().endsWith(" Records gesendet")) << publisher().status().toStdString();
    EXPECT_EQ(sent.saved.count("conv-same"), 1);
    EXPECT_EQ(publisher().publishedConversations().value("same").projectPath, project("newer"));
}

TEST_F(PublishPassTest, ASessionWhoseTranscriptMovedIsReadAfreshFromItsNewFile) {
    const QString path = project("app");
    const QString first = writeSession(path, "s", items(3), 3600, "a");
    Defaults::shared().set("sharedProjectPaths", QStringList{path});
    pass();
    ASSERT_EQ(nextPosition("s"), 4);

    // The same session now lives in another folder, with two more items.
    QFile::remove(first);
    writeSession(path, "s", items(5), 3600, "b");
    const Sent moved = pass();
    // A fresh reader starts at the top of the new file, but the published end of 4 still holds, so
    // of its six items just positions 4 and 5 are sent.
    EXPECT_EQ(positions(moved.saved, "s"), range(4, 5)); // from the published end on
    EXPECT_EQ(nextPosition("s"), 6);
    EXPECT_EQ(publisher().cursors().constFind("s")->reader.url(), agentFolder("b") + "/s.jsonl");
}

// Only the last 40 items of a session met afresh are built and sent; the turn's last assistant
// text is taken from the whole transcript all the same.
TEST_F(PublishPassTest, ASessionMetAfreshTakesItsTurnTextFromBeforeTheWindow) {
    const QString path = project("app");
    // The text sits at position 1, after the opening item, and 45 tool calls follow: 47 items in
    // all. The window of 40 begins at 7, so the text itself is never sent but must still be found.
    QByteArray lines = tx::assistant("a0", QJsonArray{tx::text("Ich baue jetzt")}, "tool_use").json();
    for (int i = 0; i < 45; ++i)
        lines += tx::assistant(QStringLiteral("t%1").arg(i), QJsonArray{tx::toolUse(QStringLiteral("b%1").arg(i), "Bash", {{"command", "ls"}})},
                               "tool_use")
                     .json();
    writeSession(path, "s", lines);
    Defaults::shared().set("sharedProjectPaths", QStringList{path});
    const Sent sent = pass();
    EXPECT_EQ(positions(sent.saved, "s"), range(7, 46));
    EXPECT_EQ(messagesInZone("s").at(46), "Bash ls");
    EXPECT_EQ(publisher().lastAssistantTexts().value("s"), "Ich baue jetzt");
}

// A mode stored before only the phone's three were taken reads as the agent would start with it.
TEST_F(PublishPassTest, TheConversationCarriesTheStoredModeAsTheAgentWouldStartWithIt) {
    const QString path = project("app");
    Defaults::shared().set("sharedProjectPaths", QStringList{path});
    // The first value serves as session identifier and as stored mode, the second is the mode the
    // record must carry: bypassPermissions becomes auto, while plan stays as it is.
    const std::vector<std::pair<const char*, std::optional<QString>>> cases{
        {"plan", "plan"}, {"bypassPermissions", "auto"}, {"none", std::nullopt}};
    for (const auto& [id, stored] : cases) {
        writeSession(path, id, items(1), 60, "a");
        // The session of the last case gets no setting at all, so its conversation must come out
        // without a mode.
        if (stored) storeSessionSetting(kModeSettingsKey, QString::fromLatin1(id), QString::fromLatin1(id));
    }
    pass();
    for (const auto& [id, stored] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(publisher().publishedConversations().value(id).modeSetting, stored.value_or(QString()));
    }
}

void git(const QString& dir, const QStringList& args) {
    ProcessSpec spec;
    spec.program = QStringLiteral("git");
    // The name and address are given on the command line, so a commit works on a machine where git
    // has no user configured.
    spec.arguments = QStringList{QStringLiteral("-C"), dir, QStringLiteral("-c"), QStringLiteral("user.name=T"),
                                 QStringLiteral("-c"), QStringLiteral("user.email=t@example.org")} +
                     args;
    // Error output is merged in so that a failing command shows its reason in the assertion. That
    // assertion leaves only this helper; the calling test runs on with the failure noted.
    spec.standardError = ProcessSpec::Output::IntoStdout;
    const ProcessResult result = runProcess(spec);
    ASSERT_TRUE(result.ok()) << qPrintable(result.outputText());
}

TEST_F(PublishPassTest, InADirtyRepositoryOnlyTheLatestSessionHasOpenChangesWithoutChangesOfItsOwn) {
    const QString path = project("App");
    // The sessions are written out of order of age, so the result must follow their last activity
    // and not the order in which they were made.
    writeSession(path, "older", items(1), 7200);
    writeSession(path, "latest", items(1), 60);
    writeSession(path, "oldest", items(1), 9000);
    git(path, {"init", "-q"});
    // An untracked file is enough to make the repository dirty. No session edited it, so it is
    // credited to the latest one alone.
    writeFile(path + "/neu.txt", "neu");
    Defaults::shared().set("sharedProjectPaths", QStringList{path});
    pass();
    auto openChanges = [&](const QString& id) { return publisher().publishedConversations().value(id).hasOpenChanges; };
    EXPECT_TRUE(openChanges("latest"));
    EXPECT_FALSE(openChanges("older"));
    EXPECT_FALSE(openChanges("oldest"));

    git(path, {"add", "-A"});
    git(path, {"commit", "-q", "-m", "alles"});
    pass();
    EXPECT_FALSE(openChanges("latest")) << "a clean repository has none";

    // This pass sees the clean repository with no session changed, so the next one must notice the
    // new file although no transcript gives it a reason to look.
    pass(); // nothing changed since
    writeFile(path + "/wieder.txt", "wieder");
    pass();
    EXPECT_TRUE(openChanges("latest")) << "a change in the repository alone counts";
}

TEST_F(PublishPassTest, TheRecordsCarryTheSessionsSettingsAndAFileChangesDiff) {
    const QString path = project("App");
    // The old and new text differ in one line, so the edit has a diff to carry into its message.
    const QJsonObject edit{{"file_path", path + "/main.swift"}, {"old_string", "let a = 1\n"}, {"new_string", "let a = 2\n"}};
    const QString file = writeSession(path, "set", tx::assistant("e", QJsonArray{tx::toolUse("t1", "Edit", edit)}, "tool_use").json());
    writeSession(path, "plain", items(1));
    storeSessionSetting(kModelSettingsKey, QStringLiteral("opus"), QStringLiteral("set"));
    storeSessionSetting(kModeSettingsKey, QStringLiteral("plan"), QStringLiteral("set"));
    Defaults::shared().set("sharedProjectPaths", QStringList{path});
    pass();
    const ZRConversation set = publisher().publishedConversations().value("set");
    EXPECT_EQ(set.modelSetting, QStringLiteral("opus"));
    EXPECT_EQ(set.modeSetting, QStringLiteral("plan"));
    const ZRConversation plain = publisher().publishedConversations().value("plain");
    EXPECT_EQ(plain.modelSetting, QString());
    EXPECT_EQ(plain.modeSetting, QString());

    // The edit's message: the tool's line, then its diff.
    TranscriptReader reader(file);
    const QList<TranscriptItem> read = reader.readNew();
    // Item 0 is the opening one that writeSession adds; the edit follows as item 1, which is also
    // its position in the zone.
    ASSERT_EQ(read.size(), 2);
    ASSERT_TRUE(read[1].fileChange);
    ASSERT_FALSE(read[1].fileChange->diff.isEmpty());
    EXPECT_EQ(messagesInZone("set")[1], read[1].text + u'\n' + read[1].fileChange->diff);
    EXPECT_EQ(messagesInZone("plain")[1], QStringLiteral("Antwort 0"));
}

TEST_F(PublishPassTest, PausingEmptiesTheXcodeSetsAndNothingSharedOnlyTheDrivenOneAndNeitherPrunes) {
    const QString path = project("App");
    const QByteArray asking =
        tx::user("q", QStringLiteral("Mach weiter")).json() +
        tx::assistant("a", QJsonArray{tx::askUserQuestion("t", {{"Welche Farbe?", {"Rot", "Blau"}}})}, "tool_use").json();
    // An unanswered question 30 s old in a session this publisher did not start puts the session
    // into both sets, which the steps below then empty one after the other.
    writeSession(path, "x", asking, 30);
    Defaults::shared().set("sharedProjectPaths", QStringList{path});
    CloudPublisher& p = publisher();
    pass();
    ASSERT_TRUE(p.xcodeDrivenSessions().contains("x"));
    ASSERT_TRUE(p.xcodeWaitingSessions().contains("x"));
    runTask(p.postNotification(ZRNotification{.id = "N1", .sessionID = "x", .conversationTitle = "T", .message = "m",
                                              .kind = ZRNotification::Kind::finished, .createdAt = clock.now()}));
    clock.advance(std::chrono::seconds(901)); // old enough to be pruned by a pass that prunes

    // With no project shared the pass ends early. It empties the driven set but leaves the waiting
    // one, and it returns before pruning, so the notification stays although it is 901 s old.
    p.setProjectShared(false, path);
    pass();
    EXPECT_EQ(p.status(), "Kein Projekt freigegeben");
    EXPECT_TRUE(p.xcodeDrivenSessions().isEmpty());
    EXPECT_EQ(p.xcodeWaitingSessions(), QSet<QString>{"x"});
    EXPECT_TRUE(inZone(ZRNotification::recordID("N1").recordName));

    p.setPaused(true);
    // Checked before any pass runs: pausing itself empties the waiting set.
    EXPECT_TRUE(p.xcodeWaitingSessions().isEmpty());
    // Shared again so that the pause is the only thing left to stop the pass; the notification
    // must outlast this early end as well.
    p.setProjectShared(true, path);
    pass();
    EXPECT_EQ(p.status(), "Pausiert");
    EXPECT_TRUE(inZone(ZRNotification::recordID("N1").recordName));
    EXPECT_EQ(p.postedNotifications().size(), 1);
}

TEST_F(PublishPassTest, PauseAndNothingSharedEndThePassEarly) {
    CloudPublisher& p = publisher();
    runTask(p.publishOnce());
    EXPECT_EQ(p.status(), "Kein Projekt freigegeben");
    // Nothing is shared here either, so the status shows that the pause is looked at before the
    // shared projects.
    p.setPaused(true);
    runTask(p.publishOnce());
    EXPECT_EQ(p.status(), "Pausiert");
    p.setPaused(false);
    // A shared path with no sessions behind it lets the pass run to its end, where it reports 0
    // conversations.
    p.setProjectShared(true, "/nowhere/at/all");
    runTask(p.publishOnce());
    EXPECT_EQ(p.status(), "Aktuell, 0 Unterhaltungen");
    // Covers all three passes: none of them, not even the one that ran through, may touch the
    // cloud.
    EXPECT_TRUE(database->takeRequests().empty());
}

} // namespace

namespace {

TEST(ResumeCommandTest, QuotesPathsAndSetsTheConfigFolderOfAProjectsTree) {
    struct Case {
        const char* project;
        const char* transcript;
        const char* id;
        const char* command;
    };
    // The config folder is read off the transcript's path when the folder two levels above the
    // file is named projects: /Users/a/cfg/projects/p/abc.jsonl gives /Users/a/cfg. With other in
    // that place the variable is left out. Project paths are quoted even when plain, and an
    // apostrophe inside closes the quote, adds an escaped one and opens it again. Identifiers made
    // of letters, digits, dots, underscores and dashes stay bare.
    const Case cases[] = {
        {"/Users/a/My App", "/Users/a/cfg/projects/p/abc.jsonl", "abc",
         "cd '/Users/a/My App' && CLAUDE_CONFIG_DIR='/Users/a/cfg' claude --resume abc"},
        {"/Users/a/My App", "/Users/a/cfg/other/p/abc.jsonl", "abc", "cd '/Users/a/My App' && claude --resume abc"},
        {"/Users/a/Team's App", "/x/abc.jsonl", "a.B_c-1", "cd '/Users/a/Team'\\''s App' && claude --resume a.B_c-1"},
        // An identifier that is no plain name reaches the shell quoted.
        {"/p", "/x/y.jsonl", "x; rm -rf ~", "cd '/p' && claude --resume 'x; rm -rf ~'"},
    };
    for (const Case& c : cases) EXPECT_EQ(makeResumeCommand(c.project, c.transcript, c.id), c.command) << c.id;
}

} // namespace
