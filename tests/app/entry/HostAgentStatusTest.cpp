/*
 * Runs the real host program against a scripted fake agent and checks what the phone would see of
 * one conversation: its status, its prompts and its notifications. The fixture stores the shared
 * project and an earlier session before the host starts. Each test then writes the agent's script,
 * starts the host, sends messages as cloud commands and polls the cloud records, the host's log
 * and the agent's own record. The script has to be in place before the first message, since that
 * message is what brings the agent up.
 */
#include "app/entry/HostProcessFixture.h"
#include "platform/Defaults.h"
#include "publisher/DefaultsKeys.h"
#include "remote/RemoteTestSupport.h"
#include "workspace/DefaultsKeys.h"

#include <csignal>

namespace pontavo {
namespace {

using namespace std::chrono_literals;

class HostAgentStatusTest : public test::HostProcessTest {
protected:
    // The base comes first because root() and the environment are its work. The settings are
    // written here, before a test starts the host, so that its first pass already finds the
    // session and the shared project.
    void SetUp() override {
        HostProcessTest::SetUp();
        scripts = root() + QStringLiteral("/scripts");
        useFakeAgent(scripts);
        // A conversation this host started once, in a project shared with the phone.
        const QString project = root() + QStringLiteral("/Projekte/App");
        QDir().mkpath(project);
        session = writeEarlierSession(project);
        Defaults::shared().set(kHostCreatedSessionIDsKey, QStringList{session});
        Defaults::shared().set(kSharedProjectPathsKey, QStringList{project});
    }
    void TearDown() override {
        HostProcessTest::TearDown();
        // An agent can outlive its test, as the script with "sleep 60000" shows, so whatever still
        // runs on this session is killed by its process id.
        for (pid_t pid : test::agentsOn(session)) ::kill(pid, SIGKILL);
    }

    // The name is the number of the agent's start within the session: "1" is played by the first
    // agent started, and a restarted one would look for "2".
    void agentScript(const QString& name, const QStringList& lines) {
        writeFile(scripts + u'/' + session + u'/' + name, lines.join(u'\n').toUtf8());
    }
    test::FakeAgentRecord agent() const {
        return test::FakeAgentRecord::read(scripts + u'/' + session + QStringLiteral(".record"));
    }

    // The messages of the conversation's notifications of `kind`.
    QStringList notificationsOfKind(const QString& kind) const {
        QStringList out;
        // Each call runs the cloud tool anew and lists the notifications of all conversations, so
        // those of other sessions are filtered out here.
        const ToolRun run = cloud({QStringLiteral("list"), QStringLiteral("--type"), QStringLiteral("ZRNotification")});
        for (const QJsonValue& r : QJsonDocument::fromJson(run.output).array()) {
            const QJsonObject note = r.toObject()[QStringLiteral("fields")].toObject();
            if (text(note, QStringLiteral("sessionID")) == session && text(note, QStringLiteral("kind")) == kind)
                out << text(note, QStringLiteral("message"));
        }
        return out;
    }
    QString conversationStatus() const { return text(fields(QStringLiteral("conv-") + session), QStringLiteral("status")); }
    // A missing record or field also reads as 0, so a check for 0 says something only once the
    // conversation is known to be there.
    qint64 drivenByXcode() const {
        return fields(QStringLiteral("conv-") + session)[QStringLiteral("drivenByXcode")].toObject()[QStringLiteral("int64")].toInteger();
    }
    QString promptStatus(const QString& id) const { return text(fields(QStringLiteral("prompt-") + id), QStringLiteral("status")); }

    // A message from the phone to the conversation, and its outcome.
    QString send(const QString& id, const QString& message) {
        saveCommand(id, QStringLiteral("send"), {{QStringLiteral("sessionID"), session}, {QStringLiteral("text"), message}});
        // The outcome is the status with the error text directly behind it, so comparing with
        // plain "done" also rules out an error.
        return outcome(id);
    }

    QProcess& startHost() {
        QProcess& host = start();
        // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
        // returning a reference cannot do.
        EXPECT_TRUE(test::runUntil([&] { return recordCount(QStringLiteral("ZRHeartbeat")) == 1; }));
        test::runUntil([] { return false; }, 1s); // past the first poll
        return host;
    }

    // Whether a pass of the host's latest run has saved records.
    bool savedSinceStart() const {
        const QStringList lines = logLines();
        // Read from the newest line back, so that the start line of the latest run ends the
        // search. With "Start, Records gesendet, Start" in the log the answer is false, because
        // the saving belongs to the run before; it turns true once the new run saves.
        for (qsizetype i = lines.size() - 1; i >= 0; --i) {
            if (lines[i].contains(QStringLiteral("[cloud] ")) && lines[i].contains(QStringLiteral(" Records gesendet"))) return true;
            if (lines[i].contains(QStringLiteral("[log] Start, Prozess"))) return false;
        }
        return false;
    }

    QString scripts;
    QString session;
};

TEST_F(HostAgentStatusTest, AnAgentKilledMidTurnLeavesTheConversationIdleAndNotDrivenFromElsewhereAlsoAfterARestart) {
    // The agent asks to have its plan approved and works on; its transcript holds the open turn.
    agentScript(QStringLiteral("1"), {"init", "read", "plan tu1 pl1 Erst lesen, dann bauen.", "sleep 60000"});
    QProcess& host = startHost();
    EXPECT_EQ(send(QStringLiteral("m1"), QStringLiteral("Bau es")), QStringLiteral("done"));
    ASSERT_TRUE(test::runUntil(
        [&] { return promptStatus(QStringLiteral("pl1")) == u"open"; }, 10s));
    ASSERT_TRUE(test::runUntil([&] { return conversationStatus() == u"waiting"; }, 10s)) << conversationStatus().toStdString();

    const QList<pid_t> agents = test::agentsOn(session);
    // Exactly one agent must be found, or front() would have nothing to return or the kill could
    // leave a second one working.
    ASSERT_EQ(agents.size(), 1);
    ::kill(agents.front(), SIGKILL);
    ASSERT_TRUE(test::runUntil([&] { return logged(QStringLiteral("[agent] Agent beendet")); }, 10s));
    EXPECT_TRUE(test::runUntil(
        [&] { return promptStatus(QStringLiteral("pl1")) == u"answered"; }, 10s));
    EXPECT_TRUE(test::runUntil([&] { return conversationStatus() == u"idle"; }, 10s)) << conversationStatus().toStdString();
    // Passes later, too: the open turn in the transcript is no program at work.
    test::runUntil([] { return false; }, 6s);
    EXPECT_EQ(conversationStatus(), QStringLiteral("idle"));
    EXPECT_EQ(drivenByXcode(), 0);
    EXPECT_EQ(notificationsOfKind(QStringLiteral("failed")).size(), 1);
    for (const QString& message : notificationsOfKind(QStringLiteral("needsInput")))
        EXPECT_FALSE(message.startsWith(QStringLiteral("In Xcode: "))) << message.toStdString();

    ::kill(pid_t(host.processId()), SIGTERM);
    // The first host must be gone before the next start: a second one over the same data would
    // only report that one is running and end.
    ASSERT_TRUE(endsInTime(host));
    start();
    // The cloud still holds "idle" from the first run, so the checks below count only after the
    // new run has saved records itself.
    ASSERT_TRUE(test::runUntil([&] { return savedSinceStart(); }, 10s));
    EXPECT_EQ(conversationStatus(), QStringLiteral("idle"));
    EXPECT_EQ(drivenByXcode(), 0);
}

TEST_F(HostAgentStatusTest, AMessageSentDuringATurnKeepsItRunningAndTheTurnIsAnnouncedOnceWithTheLastAnswer) {
    // Today's agent answers the queued message with a result of its own, some time after the
    // result of the turn it came into.
    agentScript(QStringLiteral("1"),
                {"init", "read", "say Ich fange an.", "read", "sleep 1000", test::resultLine(), "sleep 4000", "drain"});
    startHost();
    EXPECT_EQ(send(QStringLiteral("m1"), QStringLiteral("Bau es")), QStringLiteral("done"));
    // The second message must come into an open turn, so it waits until the agent has read the
    // first.
    ASSERT_TRUE(test::runUntil([&] { return agent().stdinLines.size() >= 1; }, 10s));
    EXPECT_EQ(send(QStringLiteral("m2"), QStringLiteral("Und dann das")), QStringLiteral("done"));
    ASSERT_TRUE(test::runUntil([&] { return agent().stdinLines.size() >= 2; }, 10s));
    EXPECT_EQ(agent().stdinObjects().value(1)[QStringLiteral("priority")].toString(), QStringLiteral("next"));

    // After the first result the agent still works on the second message.
    ASSERT_TRUE(test::runUntil([&] { return logged(QStringLiteral("[agent] Durchgang beendet")); }, 10s));
    test::runUntil([] { return false; }, 2s);
    // The 2 s pause ends within the script's "sleep 4000", after the first result and before the
    // agent takes up the second message.
    EXPECT_EQ(conversationStatus(), QStringLiteral("running"));
    EXPECT_TRUE(notificationsOfKind(QStringLiteral("finished")).isEmpty());

    EXPECT_TRUE(test::runUntil([&] { return !notificationsOfKind(QStringLiteral("finished")).isEmpty(); }, 10s));
    // Time for a second announcement to turn up, which the count below would then catch.
    test::runUntil([] { return false; }, 1s);
    const QStringList finished = notificationsOfKind(QStringLiteral("finished"));
    ASSERT_EQ(finished.size(), 1) << finished.join(" | ").toStdString();
    // The leading line break makes this the whole last line: the answer to the second message, not
    // "Ich fange an." from the first.
    EXPECT_TRUE(finished.front().endsWith(QStringLiteral("\nErledigt: Und dann das"))) << finished.front().toStdString();
    EXPECT_EQ(conversationStatus(), QStringLiteral("idle"));
}

} // namespace
} // namespace pontavo
