/*
 * Checks which status a pass gives a session, judged by its transcript, its age and an explicit
 * status, and which notification follows from the change against the pass before. Each test first
 * publishes a baseline, then alters the transcript, the clock or the explicit status and publishes
 * again. Where notifications are compared, the baseline's requests are dropped with
 * takeRequests(), so that only the later pass counts. The helpers ahead of the tests build the
 * transcript lines for an open question and for a finished answer.
 */
#include "PublisherTestSupport.h"

#include "platform/Defaults.h"

using namespace pontavo;
using namespace pontavo::test;
namespace tx = pontavo::test::transcript;
using Status = ZRConversation::Status;

namespace {

using StatusEdgesTest = PublisherTest;

// The turn stays open: it stops with "tool_use" and no result for the question follows. The prefix
// `id` keeps line and tool identifiers of different sessions apart.
QByteArray question(const QString& id) {
    return tx::user(id + "-q", QStringLiteral("Mach weiter")).json() +
           tx::assistant(id + "-a", QJsonArray{tx::askUserQuestion(id + "-t", {{"Welche Farbe?", {"Rot", "Blau"}}})},
                         "tool_use")
               .json();
}

// A question without a text to show.
QByteArray blankQuestion(const QString& id) {
    return tx::user(id + "-q", QStringLiteral("Mach weiter")).json() +
           tx::assistant(id + "-a", QJsonArray{tx::askUserQuestion(id + "-t", {{"  ", {"Ja"}}})}, "tool_use").json();
}

// A completed turn. The bold marks do not reach the notification, which reads "Fertig mit allem."
QByteArray answer(const QString& id) {
    return tx::user(id + "-q2", QStringLiteral("Und?")).json() +
           tx::assistant(id + "-a2", QJsonArray{tx::text("**Fertig** mit allem.")}).json();
}

// Runs the sessions of one table through the same two passes, so that they are also checked side
// by side: the order of the notifications, the overall status and the list of active conversations
// depend on the whole table. A new row therefore also changes the expectations after the last
// loop.
TEST_F(StatusEdgesTest, EachSessionGetsItsStatusAndAtMostOneEdgeAgainstThePreviousPass) {
    struct Case {
        const char* id;
        bool firstPass;                    // present in the first pass
        std::optional<Status> firstExplicit;
        QByteArray firstLines;             // after the head line
        // Ages are in seconds.
        qint64 firstAge;
        std::optional<Status> secondExplicit;
        QByteArray appended;
        qint64 secondAge;
        // From here on, what the second pass must yield.
        Status status;
        bool drivenByXcode;
        bool waitingSet;
        QString note; // kind + ": " + message, empty for none
    };
    const QByteArray done = PublisherTest::items(1);
    // An open question makes a session wait for Xcode while it is younger than 600 seconds: 599
    // still waits, 600 is idle. An explicit running wins over the question, an explicit idle does
    // not. A notification needs a previous status that differs, so "fresh", unknown to the first
    // pass, and "still", waiting in both, get none.
    const Case cases[] = {
        {"explicit", true, std::nullopt, done, 3600, Status::running, question("x"), 10, Status::running, false, false, ""},
        {"asks", true, std::nullopt, done, 3600, std::nullopt, question("y"), 599, Status::waiting, true, true,
         "needsInput: In Xcode: Welche Farbe?"},
        {"stale", true, std::nullopt, done, 3600, std::nullopt, question("z"), 600, Status::idle, false, false, ""},
        {"idleset", true, Status::running, done, 3600, Status::idle, question("w"), 30, Status::waiting, true, true,
         "needsInput: In Xcode: Welche Farbe?"},
        {"finished", true, Status::waiting, done, 3600, std::nullopt, answer("v"), 3600, Status::idle, false, false,
         "finished: finished · Titel finished\nFertig mit allem."},
        {"blank", true, std::nullopt, done, 3600, std::nullopt, blankQuestion("s"), 30, Status::waiting, true, true,
         "needsInput: In Xcode: Der Agent wartet auf dich."},
        {"fresh", false, std::nullopt, {}, 0, std::nullopt, question("u"), 30, Status::waiting, true, true, ""},
        {"still", true, std::nullopt, question("t"), 30, std::nullopt, {}, 30, Status::waiting, true, true, ""},
    };
    Defaults::shared().set("sharedFolderPaths", QStringList{root() + "/work"});
    CloudPublisher& p = publisher();
    QHash<QString, Status> explicitFirst;
    for (const Case& c : cases) {
        if (!c.firstPass) continue;
        writeSession(root() + "/work/" + c.id, c.id, c.firstLines, c.firstAge, c.id);
        if (c.firstExplicit) explicitFirst.insert(c.id, *c.firstExplicit);
    }
    p.setSessionStatuses(explicitFirst);
    runTask(p.publishOnce());
    database->takeRequests();

    QHash<QString, Status> explicitSecond;
    for (const Case& c : cases) {
        // The transcript lies in an agent folder named after the session, because c.id is also the
        // last argument to writeSession.
        const QString file = agentFolder(c.id) + "/" + c.id + ".jsonl";
        if (c.firstPass) {
            // For "still" nothing is appended; its question from the first pass simply remains
            // open.
            append(file, c.appended, c.secondAge);
        } else {
            writeSession(root() + "/work/" + c.id, c.id, c.appended, c.secondAge, c.id);
        }
        if (c.secondExplicit) explicitSecond.insert(c.id, *c.secondExplicit);
    }
    // Replaces the whole set: "finished" is missing here, so its explicit waiting from the first
    // pass no longer holds and it can become idle.
    p.setSessionStatuses(explicitSecond);
    runTask(p.publishOnce());
    const auto requests = database->takeRequests();

    // A second notification for the same session would overwrite the first in this map; the length
    // of `kinds` would give it away.
    QHash<QString, QString> notes;
    QStringList kinds; // in posting order
    for (const auto& request : requests) {
        for (const auto& record : request.saved) {
            if (record.recordType() != "ZRNotification") continue;
            notes.insert(*record.string("sessionID"), *record.string("kind") + ": " + *record.string("message"));
            kinds << *record.string("kind");
            // Compared as an optional: the field must be present and empty, a missing one fails.
            EXPECT_EQ(record.string("promptID"), "");
            EXPECT_EQ(record.string("notificationID"), record.string("notificationID")->toUpper());
        }
    }
    for (const Case& c : cases) {
        const ZRConversation conversation = p.publishedConversations().value(c.id);
        EXPECT_EQ(conversation.status, c.status) << c.id;
        EXPECT_EQ(conversation.drivenByXcode, c.drivenByXcode) << c.id;
        EXPECT_EQ(p.xcodeDrivenSessions().contains(c.id), c.drivenByXcode) << c.id;
        EXPECT_EQ(p.xcodeWaitingSessions().contains(c.id), c.waitingSet) << c.id;
        EXPECT_EQ(p.effectiveStatus(c.id), c.status) << c.id;
        // A session without a notification yields a null string, which compares equal to the
        // table's empty one.
        EXPECT_EQ(notes.value(c.id), c.note) << c.id;
    }
    // The finished one comes last, although "blank" stands after it in the table.
    EXPECT_EQ(kinds, (QStringList{"needsInput", "needsInput", "needsInput", "finished"}));
    // Waiting outranks running: "explicit" is running at the same time.
    EXPECT_EQ(p.overallStatus(), Status::waiting);
    const QList<ZRConversation> active = p.activeConversations();
    ASSERT_EQ(active.size(), 6); // all but "stale" and "finished"
    for (qsizetype i = 1; i < active.size(); ++i) EXPECT_GE(active[i - 1].lastActivity, active[i].lastActivity);
}

// Nothing on disk changes; only the time does.
TEST_F(StatusEdgesTest, AnUnfinishedTurnLeftAloneIsXcodesForTenMinutesOnly) {
    writeSession(root() + "/work/app", "s", question("y"), 30, "app");
    writeSession(root() + "/work/app", "other", PublisherTest::items(1), 7200, "app");
    Defaults::shared().set("sharedFolderPaths", QStringList{root() + "/work"});
    CloudPublisher& p = publisher();
    for (int i = 0; i < 2; ++i) runTask(p.publishOnce());
    EXPECT_EQ(p.publishedConversations().value("s").status, Status::waiting);

    // 30 seconds of age and 570 more make 600, the age at which an open question no longer counts.
    clock.advance(std::chrono::seconds(570));
    runTask(p.publishOnce());
    const ZRConversation conversation = p.publishedConversations().value("s");
    EXPECT_EQ(conversation.status, Status::idle);
    EXPECT_FALSE(conversation.drivenByXcode);
    EXPECT_TRUE(p.xcodeDrivenSessions().isEmpty());
}

// Resuming forgets the statuses of the last pass; the first pass after it records them again.
TEST_F(StatusEdgesTest, AQuestionAfterAPauseIsNotifiedAsBefore) {
    const QString file = writeSession(root() + "/work/app", "s", PublisherTest::items(1), 3600, "app");
    writeSession(root() + "/work/app", "other", PublisherTest::items(1), 7200, "app");
    Defaults::shared().set("sharedFolderPaths", QStringList{root() + "/work"});
    CloudPublisher& p = publisher();
    for (int i = 0; i < 2; ++i) runTask(p.publishOnce());
    p.setPaused(true);
    p.setPaused(false);
    runTask(p.publishOnce());
    database->takeRequests();

    // The pass after the pause recorded the session as idle, so the question is a change again and
    // is notified once.
    append(file, question("y"), 30);
    runTask(p.publishOnce());
    EXPECT_EQ(notesIn(database->takeRequests()), (QList<Note>{{"s", "needsInput", "In Xcode: Welche Farbe?"}}));
}

// A turn that ends in a pass with nothing new to read takes the answer kept from before: only
// the excerpt its notification shows is kept, not the whole answer.
TEST_F(StatusEdgesTest, ATurnEndingWithoutNewLinesShowsTheKeptExcerptOfItsAnswer) {
    // 274 characters in two paragraphs, more than the kept excerpt holds.
    const QString long1 = "**Fertig:** " + QString(60, u'a') + "\n\n" + QString(200, u'b');
    const QString file = writeSession(root() + "/work/App", "s",
                                      tx::user("q", QStringLiteral("Mach")).json() +
                                          tx::assistant("a", QJsonArray{tx::text(long1)}).json());
    Defaults::shared().set("sharedProjectPaths", QStringList{root() + "/work/App"});
    // Without the explicit running the completed turn would already be idle in the first pass, and
    // there would be no end left to notify in the second.
    publisher().setSessionStatus("s", Status::running);
    runTask(publisher().publishOnce());
    database->takeRequests();
    const QString excerpt = *notificationExcerpt(long1);
    EXPECT_EQ(publisher().lastAssistantTexts().value("s"), excerpt);

    // Only the status changes, the transcript does not, so the text has to come from
    // lastAssistantTexts().
    publisher().setSessionStatus("s", Status::idle);
    runTask(publisher().publishOnce());
    EXPECT_EQ(notesIn(database->takeRequests()), (QList<Note>{{"s", "finished", "App · Titel s\n" + excerpt}}));
}

} // namespace
