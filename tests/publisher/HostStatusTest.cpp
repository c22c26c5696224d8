// Statuses of sessions this host's agents drive or drove, and the finished notifications of
// their turns.

#include "PublisherTestSupport.h"

#include "platform/Defaults.h"

using namespace pontavo;
using namespace pontavo::test;
namespace tx = pontavo::test::transcript;
using Status = ZRConversation::Status;

namespace {

class HostStatusTest : public PublisherTest {
protected:
    void SetUp() override {
        PublisherTest::SetUp();
        Defaults::shared().set("sharedFolderPaths", QStringList{root() + "/work"});
    }

    // A session of project `App` whose transcript ends in `lines`.
    QString session(const QString& id, const QByteArray& lines, qint64 secondsAgo) {
        return writeSession(root() + "/work/App", id, lines, secondsAgo, id);
    }

    QList<Note> pass() {
        runTask(publisher().publishOnce());
        return notesIn(database->takeRequests());
    }

    static QList<Note> of(const QList<Note>& notes, const QString& id) {
        QList<Note> out;
        for (const Note& note : notes)
            if (note.sessionID == id) out << note;
        return out;
    }

    void expectPublished(const QString& id, Status status, bool drivenByXcode) {
        CloudPublisher& p = publisher();
        const ZRConversation conversation = p.publishedConversations().value(id);
        EXPECT_EQ(conversation.status, status);
        EXPECT_EQ(conversation.drivenByXcode, drivenByXcode);
        EXPECT_EQ(p.effectiveStatus(id), status);
        EXPECT_EQ(p.xcodeDrivenSessions().contains(id), drivenByXcode);
    }
};

// A turn that waits for the answer to a question: the transcript alone says "waiting".
QByteArray openQuestion(const QString& id) {
    return tx::user(id + "-q", QStringLiteral("Mach weiter")).json() +
           tx::assistant(id + "-a", QJsonArray{tx::askUserQuestion(id + "-t", {{"Welche Farbe?", {"Rot", "Blau"}}})},
                         "tool_use")
               .json();
}

TEST_F(HostStatusTest, AnAgentOfThisHostEndedMidTurnLeavesItsSessionIdleAlsoAfterARestartUntilAnotherProgramWrites) {
    for (const bool console : {false, true}) {
        SCOPED_TRACE(console ? "console" : "phone");
        const QString id = console ? QStringLiteral("console") : QStringLiteral("phone");
        const QString file = session(id, openQuestion("a"), 30);
        CloudPublisher& p = publisher();
        if (console) {
            p.insertConsoleSession(id);
        } else {
            p.insertHostAgentSession(id);
            p.setSessionStatus(id, Status::running);
        }
        pass();

        // The agent is gone with its question unanswered, as its controller or console reports.
        if (console) {
            p.removeConsoleSession(id);
        } else {
            p.setSessionStatus(id, Status::idle);
            p.removeHostAgentSession(id);
        }
        for (const Note& note : of(pass(), id)) EXPECT_NE(note.kind, "needsInput") << note;
        expectPublished(id, Status::idle, false);
        EXPECT_FALSE(publisher().xcodeWaitingSessions().contains(id));

        restart();
        EXPECT_TRUE(of(pass(), id).isEmpty());
        expectPublished(id, Status::idle, false);

        // Another program takes the session up: its transcript tells again.
        append(file, openQuestion("b"), 10);
        pass();
        expectPublished(id, Status::waiting, true);
        EXPECT_FALSE(publisher().hostDrivenSessions().contains(id));
        restart();
    }
}

TEST_F(HostStatusTest, ATurnTheHostRanBetweenTwoPassesEndsWithAFinishedNotification) {
    // A new conversation whose first answer came before any pass listed it, beside a session of
    // another program that no pass saw before either.
    const QString file = session("new", items(1), 5);
    session("other", items(1), 5);
    publisher().setSessionStatus("new", Status::running);
    publisher().setSessionStatus("new", Status::idle);
    EXPECT_EQ(pass(), (QList<Note>{{"new", "finished", "App · Titel new\nAntwort 0"}}));
    EXPECT_TRUE(pass().isEmpty());

    // A quick turn whose pass fails to save is announced by the next one that saves.
    publisher().setSessionStatus("new", Status::running);
    append(file, items(2, "b", 1), 5);
    publisher().setSessionStatus("new", Status::idle);
    database->real().failNextOperations(1, clouddb::CloudErrorCode::ServiceUnavailable);
    EXPECT_TRUE(pass().isEmpty());
    ASSERT_TRUE(publisher().status().startsWith("Fehler: ")) << publisher().status().toStdString();
    EXPECT_EQ(pass(), (QList<Note>{{"new", "finished", "App · Titel new\nAntwort 2"}}));
}

TEST_F(HostStatusTest, TheFinishedNotificationCarriesOnlyThisTurnsText) {
    struct Case {
        const char* id;
        QByteArray whileRunning; // read by the pass that sees the turn running
        QByteArray atTheEnd;     // read with the idle status
        bool interrupted;
        QString body;
    };
    const QByteArray asked = tx::user("u", QStringLiteral("Neue Frage")).json();
    const QByteArray stopped = tx::user("x", QStringLiteral("[Request interrupted by user]")).json();
    auto said = [](const QString& text) { return tx::assistant("s", QJsonArray{tx::text(text)}, "tool_use").json(); };
    const Case cases[] = {
        {"stopped", asked, stopped, true, "Abgebrochen."},
        {"stoppedAfterText", asked + said("Halb fertig"), stopped, true, "Halb fertig"},
        {"silent", asked, {}, false, "Der Agent ist fertig."},
        {"readWhileRunning", asked + said("Fertig."), {}, false, "Fertig."},
        {"readAtTheEnd", asked, said("Fertig."), false, "Fertig."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // The previous turn's answer is known.
        const QString file = session(c.id, items(1), 3600);
        CloudPublisher& p = publisher();
        pass();
        p.setSessionStatus(c.id, Status::running);
        append(file, c.whileRunning, 3600);
        pass();
        if (!c.atTheEnd.isEmpty()) append(file, c.atTheEnd, 3600);
        if (c.interrupted) p.noteInterruptedTurn(c.id);
        p.setSessionStatus(c.id, Status::idle);
        EXPECT_EQ(of(pass(), c.id), (QList<Note>{{c.id, "finished", QStringLiteral("App · Titel %1\n").arg(c.id) + c.body}}));
    }
}

} // namespace
