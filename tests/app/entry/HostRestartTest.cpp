// The host ended in the middle of a turn or a command, by a quit signal or killed, and started
// again: what becomes of its agents and of the phone's commands.

#include "app/entry/HostProcessFixture.h"
#include "platform/Defaults.h"
#include "publisher/DefaultsKeys.h"
#include "support/FakeAgent.h"
#include "support/QtPrinters.h"
#include "workspace/DefaultsKeys.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <csignal>

#include <unistd.h>

namespace pontavo {
namespace {

using namespace std::chrono_literals;

class HostRestartTest : public test::HostProcessTest {
protected:
    void SetUp() override {
        HostProcessTest::SetUp();
        project = root() + QStringLiteral("/Projekte/App");
        QDir().mkpath(project);
        session = writeEarlierSession(project);
        Defaults::shared().set(kHostCreatedSessionIDsKey, QStringList{session});
        Defaults::shared().set(kSharedProjectPathsKey, QStringList{project});
        scripts = root() + QStringLiteral("/scripts");
    }
    void TearDown() override {
        HostProcessTest::TearDown();
        for (pid_t pid : test::agentsOn(session)) ::kill(pid, SIGKILL);
    }

    // The next start of the session's agent plays these lines.
    void agentScript(const QStringList& lines) {
        ++m_scripts;
        writeFile(scripts + u'/' + session + u'/' + QString::number(m_scripts), lines.join(u'\n').toUtf8());
    }
    test::FakeAgentRecord agent() const {
        return test::FakeAgentRecord::read(scripts + u'/' + session + QStringLiteral(".record"));
    }
    // A message from the phone to the session.
    void send(const QString& id, const QString& message = QStringLiteral("Weiter")) {
        saveCommand(id, QStringLiteral("send"),
                    {{QStringLiteral("sessionID"), session}, {QStringLiteral("text"), message}});
    }
    // A host that has made its zone and taken its first look at the commands.
    QProcess& startHost() {
        QProcess& host = start();
        EXPECT_TRUE(test::runUntil([&] { return recordCount(QStringLiteral("ZRHeartbeat")) == 1; }));
        test::runUntil([] { return false; }, 1s);
        return host;
    }
    void end(QProcess& host, int signal) {
        ::kill(pid_t(host.processId()), signal);
        ASSERT_TRUE(endsInTime(host));
    }

    QString project;
    QString session;
    QString scripts;

private:
    int m_scripts = 0;
};

// An agent that ignores SIGINT and SIGTERM, as one busy in a long step may.
const QString kStubborn = QStringLiteral("trap '' INT TERM");

TEST_F(HostRestartTest, NoAgentOutlivesItsHost) {
    struct Case {
        const char* name;
        int signal;
        bool stubborn;
    };
    const Case cases[] = {
        {"quit by SIGTERM, the agent ignoring it", SIGTERM, true},
        {"quit by SIGINT, the agent ignoring it", SIGINT, true},
        {"quit by SIGHUP", SIGHUP, false},
        {"the host killed", SIGKILL, false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useFakeAgent(scripts, c.stubborn ? kStubborn : QString());
        agentScript({"read", "sleep 60000"}); // mid-turn when the host ends
        QProcess& host = startHost();
        const QString id = QStringLiteral("m%1").arg(++round);
        send(id);
        EXPECT_EQ(outcome(id), QStringLiteral("done"));
        ASSERT_TRUE(test::runUntil([&] { return test::agentsOn(session).size() == 1; }, 10s));

        end(host, c.signal);
        if (c.signal == SIGKILL) {
            EXPECT_TRUE(test::runUntil([&] { return test::agentsOn(session).isEmpty(); }, 5s));
        } else {
            // Ended before the host itself: interrupted, terminated, then killed.
            EXPECT_EQ(test::agentsOn(session), QList<pid_t>{});
            EXPECT_EQ(host.exitCode(), 0);
        }
    }
}

// A killed host's agent that does not end by itself holds its session on: the next start ends
// it before any agent resumes the session, so there is never a second one on it.
TEST_F(HostRestartTest, AnAgentLeftByAKilledHostIsEndedBeforeItsSessionIsResumed) {
    useFakeAgent(scripts, kStubborn);
    agentScript({"read", "sleep 60000"});
    agentScript({"read", "sleep 60000"});
    QProcess& first = startHost();
    send(QStringLiteral("m1"));
    EXPECT_EQ(outcome(QStringLiteral("m1")), QStringLiteral("done"));
    ASSERT_TRUE(test::runUntil([&] { return test::agentsOn(session).size() == 1; }, 10s));
    end(first, SIGKILL);
    test::runUntil([] { return false; }, 500ms);
    ASSERT_EQ(test::agentsOn(session).size(), 1) << "the agent was meant to outlive its host here";

    start();
    send(QStringLiteral("m2"), QStringLiteral("Noch da?"));
    qsizetype most = 0;
    EXPECT_TRUE(test::runUntil(
        [&] {
            most = std::max(most, test::agentsOn(session).size());
            return agent().runs == 2 && test::agentsOn(session).size() == 1;
        },
        20s));
    EXPECT_EQ(outcome(QStringLiteral("m2")), QStringLiteral("done"));
    test::runUntil([&] { most = std::max(most, test::agentsOn(session).size()); return false; }, 1s);
    EXPECT_EQ(most, 1);
    EXPECT_EQ(agent().optionValues(QStringLiteral("--resume")), (QStringList{session, session}));
    EXPECT_TRUE(logged(QStringLiteral("Agent eines früheren Laufs läuft noch")));
}

// A command taken and not finished when the host ended runs again at the next start where that
// changes nothing; any other is acknowledged failed and never run a second time.
TEST_F(HostRestartTest, ACommandTheHostDidNotFinishRunsAgainOnlyWhereThatIsHarmless) {
    QProcess init;
    init.start(QStringLiteral("git"), {QStringLiteral("init"), QStringLiteral("-q"), project});
    ASSERT_TRUE(init.waitForFinished(10'000));
    writeFile(project + QStringLiteral("/a.txt"), "a\n");
    // git that hangs on the phone's first status or add for as long as the host lives.
    const QString calls = root() + QStringLiteral("/git.calls");
    const QString git = writeFile(root() + QStringLiteral("/bin/git"), QStringLiteral(R"(#!/bin/sh
[ "$1" = -C ] && cd "$2" && shift 2
echo "$*" >> '%1'
case "$*" in "status --porcelain=v1 -b"|"add -A")
  if [ ! -e "%1.$1" ]; then
    touch "%1.$1"
    while kill -0 $PPID 2>/dev/null; do sleep 0.1; done
    exit 1
  fi;;
esac
exec /usr/bin/git "$@"
)").arg(calls).toUtf8());
    QFile::setPermissions(git, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert(QStringLiteral("PONTAVO_GIT"), git);
    auto runsOf = [&](const QString& step) {
        return int(QString::fromUtf8(readFile(calls)).split(u'\n').count(step));
    };

    struct Case {
        const char* action;
        int signal;
        QString outcome;
        const char* step;
        int runs;
    };
    const Case cases[] = {
        {"status", SIGKILL, QStringLiteral("done"), "status --porcelain=v1 -b", 2},
        {"commit", SIGTERM,
         QStringLiteral("failedDer Host wurde beendet, bevor der Befehl fertig war; er wird nicht noch einmal ausgeführt."),
         "add -A", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        const QString id = QStringLiteral("git-") + QString::fromLatin1(c.action);
        QProcess& host = startHost();
        saveCommand(id, QStringLiteral("git"),
                    {{QStringLiteral("answerJSON"),
                      QStringLiteral(R"({"root": "%1", "action": "%2", "message": "Alles"})").arg(project, c.action)}});
        ASSERT_TRUE(test::runUntil([&] { return runsOf(QString::fromLatin1(c.step)) == 1; }, 10s))
            << outcome(id, 1s).toStdString() << logLines().join(u'\n').toStdString();
        end(host, c.signal);
        EXPECT_EQ(fields(QStringLiteral("cmd-") + id)[QStringLiteral("status")].toObject()[QStringLiteral("string")],
                  QStringLiteral("pending"));

        QProcess& again = startHost();
        EXPECT_EQ(outcome(id), c.outcome);
        EXPECT_EQ(runsOf(QString::fromLatin1(c.step)), c.runs);
        end(again, SIGTERM);
    }
    EXPECT_EQ(runsOf(QStringLiteral("commit -m Alles")), 0);
}

// The outcome of a message cannot be saved while another program holds the database, and the
// host is killed before it can try again: the message reached the agent, so the next start
// saves that outcome instead of delivering the message a second time.
TEST_F(HostRestartTest, AMessageWhoseOutcomeWasNotSavedReachesTheAgentOnlyOnce) {
    useFakeAgent(scripts);
    agentScript({"read", "sleep 60000"});
    agentScript({"read", "sleep 60000"});
    QProcess& first = startHost();

    // Taken while the database is held for writing: the host reads it, but saves nothing.
    ::kill(pid_t(first.processId()), SIGSTOP);
    send(QStringLiteral("m1"), QStringLiteral("Nur einmal"));
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(databasePath()).constData(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    ::kill(pid_t(first.processId()), SIGCONT);
    const QString journal = dataHome() + QStringLiteral("/CorvessaHost/commands.journal");
    EXPECT_TRUE(test::runUntil([&] { return agent().stdinLines.size() == 1; }, 40s));
    EXPECT_TRUE(test::runUntil([&] { return readFile(journal).contains("\"finished\""); }, 10s));
    end(first, SIGKILL);
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(text(fields(QStringLiteral("cmd-m1")), QStringLiteral("status")), QStringLiteral("pending"));

    startHost();
    EXPECT_EQ(outcome(QStringLiteral("m1"), 40s), QStringLiteral("done"));
    test::runUntil([] { return false; }, 1s);
    int deliveries = 0;
    for (const QJsonObject& line : agent().stdinObjects())
        deliveries += line["message"].toObject()["content"].toString() == u"Nur einmal" ? 1 : 0;
    EXPECT_EQ(deliveries, 1);
    EXPECT_EQ(agent().runs, 1);
}

} // namespace
} // namespace pontavo
