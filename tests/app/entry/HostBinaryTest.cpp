// Starts the real host program in a home of its own, with no display, and watches it work
// through its log and the local cloud database, the way the phone would.

#include "app/DefaultsKeys.h"
#include "app/updates/LoopbackServer.h"
#include "app/entry/HostProcessFixture.h"
#include "platform/Defaults.h"
#include "publisher/DefaultsKeys.h"
#include "remote/RemoteTestSupport.h"
#include "support/Async.h"
#include "support/FakeDbusServices.h"
#include "support/Hermetic.h"
#include "support/PostgresCluster.h"
#include "support/QtPrinters.h"
#include "workspace/DefaultsKeys.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QUuid>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <csignal>
#include <cstring>

#include <sys/mount.h>
#include <unistd.h>

namespace pontavo {
namespace {

using namespace std::chrono_literals;

using HostBinaryTest = test::HostProcessTest;

// A phone command the host answers at once ("cmd-c1"), as pontavo-cloud saves it.
QByteArray approvalHintCommand() {
    const QJsonObject fields{
        {QStringLiteral("commandID"), QStringLiteral("c1")},
        {QStringLiteral("sessionID"), QString()},
        {QStringLiteral("kind"), QStringLiteral("setApprovalHint")},
        {QStringLiteral("answerJSON"), QStringLiteral("{\"seconds\":20}")},
        {QStringLiteral("createdAt"),
         QJsonObject{{QStringLiteral("date"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)}}},
        {QStringLiteral("status"), QStringLiteral("pending")},
        {QStringLiteral("hostID"), QString()},
    };
    const QJsonObject record{{QStringLiteral("recordName"), QStringLiteral("cmd-c1")},
                             {QStringLiteral("recordType"), QStringLiteral("ZRCommand")},
                             {QStringLiteral("fields"), fields}};
    return QJsonDocument(record).toJson();
}

TEST_F(HostBinaryTest, StartsHeadlessPublishesAndAcknowledgesACommandThroughThePush) {
    QProcess& host = start();
    ASSERT_TRUE(test::runUntil([&] { return logLines().size() >= 2; }));
    EXPECT_EQ(logLines()[0].section(u' ', 1), QStringLiteral("[log] Start, Prozess %1").arg(host.processId()));
    EXPECT_EQ(logLines()[1].section(u' ', 1), QStringLiteral("[log] Kein Bildschirm: der Host läuft ohne Menüleiste und Fenster"));

    // The zone and the subscription are made; the heartbeat is there.
    ASSERT_TRUE(test::runUntil([&] { return recordCount(QStringLiteral("ZRHeartbeat")) == 1; }));
    EXPECT_EQ(subscriptions(), QStringList{QStringLiteral("zr-database-changes")});

    // The host polled at start; what comes now only a push makes it see before the next poll,
    // 30 seconds on.
    test::runUntil([] { return false; }, 1s);
    ASSERT_EQ(cloud({QStringLiteral("save"), QStringLiteral("-")}, approvalHintCommand()).exit, 0);
    auto status = [&] {
        const QJsonObject saved = QJsonDocument::fromJson(cloud({QStringLiteral("get"), QStringLiteral("cmd-c1")}).output).object();
        return saved[QStringLiteral("fields")][QStringLiteral("status")][QStringLiteral("string")].toString();
    };
    EXPECT_TRUE(test::runUntil([&] { return status() == u"done"; }, 10s)) << status().toStdString();

    ::kill(pid_t(host.processId()), SIGTERM);
    ASSERT_TRUE(endsInTime(host));
    EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host.exitCode(), 0);
    EXPECT_EQ(logLines().last().section(u' ', 1), QStringLiteral("[log] Signal 15, Ende"));
}

TEST_F(HostBinaryTest, OnAServerTheHostAcknowledgesAPhoneCommandThroughThePushAndLogsNoPassword) {
    std::optional<test::PostgresCluster::User> user;
    try {
        user = test::PostgresCluster::shared().createUser();
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    // The host's URI carries the password, to show that no log line does; the phone's takes it
    // from the password file.
    QString hostUri = user->tlsUri;
    hostUri.replace(user->name + u'@', user->name + u':' + user->password + u'@');
    env.insert(QStringLiteral("PONTAVO_CLOUD_SERVER"), hostUri);
    env.insert(QStringLiteral("PGPASSFILE"), test::PostgresCluster::shared().passwordFile());
    QProcess& host = start();
    ASSERT_TRUE(test::runUntil([&] { return recordCount(QStringLiteral("ZRHeartbeat")) == 1; }, 20s));
    test::runUntil([] { return false; }, 1s);

    const QStringList phone{QStringLiteral("--server"), user->tlsUri};
    ASSERT_EQ(cloud(phone + QStringList{QStringLiteral("save"), QStringLiteral("-")}, approvalHintCommand()).exit, 0);
    auto status = [&] {
        const auto got = cloud(phone + QStringList{QStringLiteral("get"), QStringLiteral("cmd-c1")});
        const QJsonObject saved = QJsonDocument::fromJson(got.output).object();
        return saved[QStringLiteral("fields")][QStringLiteral("status")][QStringLiteral("string")].toString();
    };
    EXPECT_TRUE(test::runUntil([&] { return status() == u"done"; }, 10s)) << status().toStdString();

    ::kill(pid_t(host.processId()), SIGTERM);
    ASSERT_TRUE(endsInTime(host));
    EXPECT_TRUE(logged(QStringLiteral("[log] Cloud-Server %1@127.0.0.1:%2/pontavo")
                           .arg(user->name)
                           .arg(test::PostgresCluster::shared().port())));
    EXPECT_FALSE(logLines().join(u'\n').contains(user->password));
    EXPECT_FALSE(host.readAllStandardError().contains(user->password.toUtf8()));
}

TEST_F(HostBinaryTest, SeedsTheSchemaWhenAskedInAnyPositionAndOnlyByTheWholeArgument) {
    QProcess& seeding = start({QStringLiteral("--verbose"), QStringLiteral("--seed-schema")});
    const qint64 pid = seeding.processId();
    ASSERT_TRUE(endsInTime(seeding, 60s));
    EXPECT_EQ(seeding.exitCode(), 0);
    const QStringList printed = QString::fromUtf8(seeding.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(printed.isEmpty());
    EXPECT_EQ(printed.last(), QStringLiteral("Fertig: das Development-Schema ist vollständig."));
    EXPECT_TRUE(logLines().value(0).contains(QStringLiteral("[log] Start, Prozess %1").arg(pid)));
    EXPECT_TRUE(logged(QStringLiteral("[schema] Fertig")));
    EXPECT_FALSE(logged(QStringLiteral("[command]"))); // no poll loop ran
    EXPECT_EQ(recordCount(QStringLiteral("ZRHeartbeat")), 0);

    // An argument that only begins with it starts the host as usual.
    QProcess& normal = start({QStringLiteral("--seed-schema=yes")});
    EXPECT_TRUE(test::runUntil([&] { return recordCount(QStringLiteral("ZRHeartbeat")) == 1; }));
    EXPECT_EQ(normal.state(), QProcess::Running);
}

TEST_F(HostBinaryTest, ASecondHostAsksTheFirstToShowItselfAndEnds) {
    QProcess& first = start();
    ASSERT_TRUE(test::runUntil([&] { return logged(QStringLiteral("Kein Bildschirm")); }));
    QProcess& second = start();
    ASSERT_TRUE(endsInTime(second, 10s));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(second.readAllStandardError().contains("Der Host läuft schon"));
    EXPECT_TRUE(test::runUntil([&] { return logged(QStringLiteral("Zweiter Start: das Fenster wird gezeigt")); }));
    // The second wrote no start line of its own.
    int starts = 0;
    for (const QString& line : logLines()) starts += line.contains(QStringLiteral("Start, Prozess")) ? 1 : 0;
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(first.state(), QProcess::Running);
}

// Without a runtime folder the lock goes to the temporary folder; one that is not the user's
// own ends the start with a clear error, not a crash.
TEST_F(HostBinaryTest, AForeignTemporaryFolderWithoutARuntimeFolderEndsTheStartWithAnError) {
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    const QString tmp = root() + QStringLiteral("/other-tmp");
    writeFile(tmp + QStringLiteral("/pontavo-") + QString::number(::getuid()), "no folder");
    env.insert(QStringLiteral("TMPDIR"), tmp);
    QProcess& host = start();
    ASSERT_TRUE(endsInTime(host, 10s));
    EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host.exitCode(), 1);
    EXPECT_TRUE(QString::fromUtf8(host.readAllStandardError()).contains(QStringLiteral("pontavo: Der temporäre Ordner")));
}

// The lock lives with the data: hosts over one home whose runtime folders differ (or who have
// none) still run one at a time, and a lock that cannot be opened lets none start.
TEST_F(HostBinaryTest, OneHostRunsPerDataFolderWhateverItsRuntimeFolder) {
    QProcess& first = start();
    ASSERT_TRUE(test::runUntil([&] { return logged(QStringLiteral("Kein Bildschirm")); }));
    QDir().mkpath(root() + QStringLiteral("/run2"));
    for (const bool withRuntime : {true, false}) {
        SCOPED_TRACE(withRuntime ? "another runtime folder" : "no runtime folder");
        if (withRuntime) env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root() + QStringLiteral("/run2"));
        else env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        QProcess& other = start();
        ASSERT_TRUE(endsInTime(other, 10s));
        EXPECT_EQ(other.exitCode(), 0);
        EXPECT_TRUE(other.readAllStandardError().contains("Der Host läuft schon"));
    }
    int starts = 0;
    for (const QString& line : logLines()) starts += line.contains(QStringLiteral("Start, Prozess")) ? 1 : 0;
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(first.state(), QProcess::Running);
    ::kill(pid_t(first.processId()), SIGTERM);
    ASSERT_TRUE(endsInTime(first));

    const QString lock = dataHome() + QStringLiteral("/CorvessaHost/pontavo.lock");
    ASSERT_TRUE(QFile::remove(lock));
    ASSERT_TRUE(QDir().mkpath(lock));
    QFile::remove(dataHome() + QStringLiteral("/CorvessaHost/host.log"));
    QProcess& refused = start();
    ASSERT_TRUE(endsInTime(refused, 10s));
    EXPECT_EQ(refused.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(refused.exitCode(), 1);
    EXPECT_TRUE(QString::fromUtf8(refused.readAllStandardError())
                    .contains(QStringLiteral("pontavo: Die Sperrdatei „") + lock + QStringLiteral("“ lässt sich nicht öffnen")));
    EXPECT_FALSE(logged(QStringLiteral("Start, Prozess")));
}

// A purge keeps its session among the purged ones for good: an identifier that is not one
// is refused before anything is stored.
TEST_F(HostBinaryTest, APurgeOfAnIdentifierThatIsNoSessionStoresNothing) {
    QProcess& host = start();
    ASSERT_TRUE(test::runUntil([&] { return recordCount(QStringLiteral("ZRHeartbeat")) == 1; }));
    // The settings, large tables in files of their own included.
    const auto settingsBytes = [&] {
        qint64 total = 0;
        QDirIterator it(configHome() + QStringLiteral("/CorvessaHost"), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) total += QFileInfo(it.next()).size();
        return total;
    };
    const QString session = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const std::vector<std::pair<QString, QString>> cases{
        {QString(5 << 20, u'a'), QStringLiteral("failedDie Kennung der Konversation ist ungültig.")},
        {u'{' + session + u'}', QStringLiteral("failedDie Kennung der Konversation ist ungültig.")},
        {session, QStringLiteral("done")},
    };
    int number = 0;
    for (const auto& [sessionID, expected] : cases) {
        SCOPED_TRACE(sessionID.left(40).toStdString());
        const QString id = QStringLiteral("p%1").arg(++number);
        saveCommand(id, QStringLiteral("purge"), {{QStringLiteral("sessionID"), sessionID}});
        EXPECT_EQ(outcome(id, 20s), expected);
        EXPECT_LT(settingsBytes(), 64 * 1024);
    }
    Defaults::resetShared();
    EXPECT_EQ(Defaults::shared().stringArray(QStringLiteral("purgedSessionIDs")), QStringList{session.toLower()});
    EXPECT_EQ(host.state(), QProcess::Running);
}

// Without a panel to make it, the keeper is there from the start and keeps to the stored switch.
TEST_F(HostBinaryTest, HeadlessTheStoredSwitchHoldsTheMachineAwakeFromTheStart) {
    test::PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    for (bool keepAwake : {true, false}) {
        SCOPED_TRACE(keepAwake ? "on" : "off");
        Defaults::shared().set(kKeepMacAwakeKey, keepAwake);
        test::FakePortal portal(bus.connect());
        QProcess& host = start();
        ASSERT_TRUE(test::runUntil([&] { return logged(QStringLiteral("Kein Bildschirm")); }));
        if (keepAwake) {
            ASSERT_TRUE(test::runUntil([&] { return portal.active.size() == 1; }));
            EXPECT_EQ(qdbus_cast<QVariantMap>(portal.calls[0][2]).value(QStringLiteral("reason")).toString(),
                      QStringLiteral("Befehle vom iPhone entgegennehmen"));
        }
        test::runUntil([] { return false; }, 500ms);
        EXPECT_EQ(portal.calls.size(), keepAwake ? 1 : 0);
        ::kill(pid_t(host.processId()), SIGTERM);
        ASSERT_TRUE(endsInTime(host));
        QFile::remove(dataHome() + QStringLiteral("/CorvessaHost/host.log"));
    }
}

// The phone's road through the running program: a new conversation in a shared project, a
// message to it, a permission asked and answered, the turn's end; with the fake agent found as
// `claude` on PATH, the way a machine without Xcode runs it.
TEST_F(HostBinaryTest, APhoneConversationRunsThroughTheHostToTheAgentAndBack) {
    const QString scripts = root() + QStringLiteral("/scripts");
    useFakeAgent(scripts);

    // A project the user once worked on from this host, shared with the phone.
    const QString project = root() + QStringLiteral("/Projekte/App");
    QDir().mkpath(project);
    const QString earlier = writeEarlierSession(project);
    Defaults::shared().set(kHostCreatedSessionIDsKey, QStringList{earlier});
    Defaults::shared().set(kSharedProjectPathsKey, QStringList{project});

    const QString created = QUuid::createUuid().toString(QUuid::WithoutBraces);
    auto agentScript = [&](const QString& name, const QStringList& lines) {
        writeFile(scripts + u'/' + created + u'/' + name, lines.join(u'\n').toUtf8());
    };
    agentScript(QStringLiteral("1"), {"init", "read", "say Projekt angelegt.", test::resultLine()});
    agentScript(QStringLiteral("2"),
                {"init", "read", test::controlRequestLine("p1", "Bash", R"({"command":"git status"})"), "read",
                 "say Alles sauber.", test::resultLine(), "drain"});
    auto agent = [&] { return test::AgentRecord::read(scripts + u'/' + created + QStringLiteral(".record")); };

    // The phone's side: records written and read through the cloud tool.
    auto records = [&](const QString& type) {
        QList<QJsonObject> out;
        for (const QJsonValue& r :
             QJsonDocument::fromJson(cloud({QStringLiteral("list"), QStringLiteral("--type"), type}).output).array())
            out << r.toObject()[QStringLiteral("fields")].toObject();
        return out;
    };
    auto phoneCommand = [&](const QString& id, const QString& kind, QJsonObject extra) {
        extra.insert(QStringLiteral("sessionID"), created);
        saveCommand(id, kind, extra);
    };
    // Every command comes through the push: none waits for the poll 30 seconds on.
    auto conversationStatus = [&] { return text(fields(QStringLiteral("conv-") + created), QStringLiteral("status")); };

    QProcess& host = start();
    ASSERT_TRUE(test::runUntil([&] { return recordCount(QStringLiteral("ZRHeartbeat")) == 1; }));
    test::runUntil([] { return false; }, 1s); // past the first poll

    // A new conversation: the agent starts as that session, with the phone's files readable.
    phoneCommand(QStringLiteral("new"), QStringLiteral("newSession"),
                 QJsonObject{{QStringLiteral("text"), QStringLiteral("Richte das Projekt ein")},
                             {QStringLiteral("answerJSON"),
                              QString::fromUtf8(
                                  QJsonDocument(QJsonObject{{"project", project}}).toJson(QJsonDocument::Compact))}});
    EXPECT_EQ(outcome(QStringLiteral("new")), QStringLiteral("done"));
    ASSERT_TRUE(test::runUntil([&] { return logged(QStringLiteral("[agent] Agent beendet")); }, 10s));
    const QString attachments = dataHome() + QStringLiteral("/CorvessaHost/Anhänge");
    EXPECT_EQ(agent().optionValues(QStringLiteral("--session-id")), QStringList{created});
    EXPECT_EQ(agent().optionValues(QStringLiteral("--add-dir")), QStringList{attachments});
    EXPECT_TRUE(agent().args.contains(QStringLiteral("--verbose")));
    EXPECT_EQ(agent().cwd, project);
    EXPECT_TRUE(QFileInfo(attachments).isDir());

    // A message: the agent that ended is started again, resuming, and asks for a permission.
    phoneCommand(QStringLiteral("send"), QStringLiteral("send"),
                 QJsonObject{{QStringLiteral("text"), QStringLiteral("Wie steht es?")}});
    EXPECT_EQ(outcome(QStringLiteral("send")), QStringLiteral("done"));
    ASSERT_TRUE(test::runUntil([&] { return agent().stdinLines.size() >= 2; }, 10s));
    EXPECT_EQ(agent().optionValues(QStringLiteral("--resume")), QStringList{created});
    EXPECT_EQ(agent().optionValues(QStringLiteral("--add-dir")), (QStringList{attachments, attachments}));
    EXPECT_EQ(agent().stdinObjects().value(1)["message"].toObject()["content"].toString(),
              QStringLiteral("Wie steht es?"));

    ASSERT_TRUE(test::runUntil(
        [&] { return text(fields(QStringLiteral("prompt-p1")), QStringLiteral("status")) == u"open"; }, 10s));
    EXPECT_EQ(text(fields(QStringLiteral("prompt-p1")), QStringLiteral("sessionID")), created);
    QJsonObject approval;
    ASSERT_TRUE(test::runUntil(
        [&] {
        for (const QJsonObject& note : records(QStringLiteral("ZRNotification")))
            if (text(note, QStringLiteral("promptID")) == u"p1") approval = note;
        return !approval.isEmpty();
        },
        10s));
    EXPECT_EQ(text(approval, QStringLiteral("kind")), QStringLiteral("needsApproval"));
    EXPECT_EQ(text(approval, QStringLiteral("message")),
              QStringLiteral("App · Richte das Projekt ein\nFreigabe nötig: Bash git status"));
    EXPECT_TRUE(test::runUntil([&] { return conversationStatus() == u"waiting"; }, 10s))
        << conversationStatus().toStdString();

    // Allowed from the phone: the reply reaches the agent, the prompt is closed.
    phoneCommand(QStringLiteral("allow"), QStringLiteral("answer"),
                 QJsonObject{{QStringLiteral("promptID"), QStringLiteral("p1")},
                             {QStringLiteral("answerJSON"), QStringLiteral(R"({"allow":true})")}});
    EXPECT_EQ(outcome(QStringLiteral("allow")), QStringLiteral("done"));
    ASSERT_TRUE(test::runUntil([&] { return agent().stdinLines.size() >= 3; }, 10s));
    const QJsonObject reply = agent().stdinObjects().value(2)["response"].toObject();
    EXPECT_EQ(reply["request_id"].toString(), QStringLiteral("p1"));
    EXPECT_EQ(reply["response"].toObject()["behavior"].toString(), QStringLiteral("allow"));
    EXPECT_TRUE(test::runUntil(
        [&] { return text(fields(QStringLiteral("prompt-p1")), QStringLiteral("status")) == u"answered"; }, 10s));

    // The turn's end: idle, announced with the agent's last words; the transcript mirrored.
    EXPECT_TRUE(test::runUntil([&] { return conversationStatus() == u"idle"; }, 10s))
        << conversationStatus().toStdString();
    QString finished;
    EXPECT_TRUE(test::runUntil(
        [&] {
        for (const QJsonObject& note : records(QStringLiteral("ZRNotification")))
            if (text(note, QStringLiteral("kind")) == u"finished" &&
                text(note, QStringLiteral("message")).endsWith(u"Alles sauber."))
                finished = text(note, QStringLiteral("message"));
        return !finished.isEmpty();
        },
        10s));
    EXPECT_EQ(finished, QStringLiteral("App · Richte das Projekt ein\nAlles sauber."));
    const QJsonObject conversation = fields(QStringLiteral("conv-") + created);
    EXPECT_EQ(text(conversation, QStringLiteral("projectPath")), project);
    EXPECT_EQ(text(conversation, QStringLiteral("title")), QStringLiteral("Richte das Projekt ein"));
    EXPECT_EQ(conversation[QStringLiteral("controlledByPhone")].toObject()[QStringLiteral("int64")].toInteger(), 1);
    EXPECT_EQ(conversation[QStringLiteral("drivenByXcode")].toObject()[QStringLiteral("int64")].toInteger(), 0);
    QStringList messages;
    EXPECT_TRUE(test::runUntil(
        [&] {
        messages.clear();
        for (const QJsonObject& m : records(QStringLiteral("ZRMessage")))
            if (text(m, QStringLiteral("sessionID")) == created)
                messages << text(m, QStringLiteral("role")) + u' ' + text(m, QStringLiteral("text"));
        return messages.size() >= 4;
        },
        10s));
    messages.sort();
    EXPECT_EQ(messages,
              (QStringList{"assistant Alles sauber.", "assistant Projekt angelegt.", "user Richte das Projekt ein",
                           "user Wie steht es?"}));
    EXPECT_EQ(host.state(), QProcess::Running);
}

// The phone waits for an outcome on every pending command addressed to this host: records the
// host cannot read, and a record saved as pending again after its outcome, get "failed" with
// what is wrong; one for another Mac is left as it is.
TEST_F(HostBinaryTest, PendingCommandsItCannotCarryOutAreAnsweredWithWhatIsWrong) {
    auto save = [&](const QString& name, QJsonObject fields) {
        fields.insert(QStringLiteral("status"), QStringLiteral("pending"));
        const QJsonObject record{{QStringLiteral("recordName"), name},
                                 {QStringLiteral("recordType"), QStringLiteral("ZRCommand")},
                                 {QStringLiteral("fields"), fields}};
        return cloud({QStringLiteral("save"), QStringLiteral("-")}, QJsonDocument(record).toJson()).exit;
    };
    auto command = [](const QString& id, const QString& kind) {
        return QJsonObject{
            {QStringLiteral("commandID"), id},
            {QStringLiteral("sessionID"), QString()},
            {QStringLiteral("kind"), kind},
            {QStringLiteral("text"), QStringLiteral("20")},
            {QStringLiteral("createdAt"),
             QJsonObject{{QStringLiteral("date"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)}}}};
    };
    auto without = [](QJsonObject fields, const QString& key) {
        fields.remove(key);
        return fields;
    };
    auto outcome = [&](const QString& name) {
        const QJsonObject fields = QJsonDocument::fromJson(cloud({QStringLiteral("get"), name}).output)
                                       .object()[QStringLiteral("fields")]
                                       .toObject();
        return fields[QStringLiteral("status")][QStringLiteral("string")].toString() + u' ' +
            fields[QStringLiteral("error")][QStringLiteral("string")].toString();
    };
    QProcess& host = start();
    ASSERT_TRUE(test::runUntil([&] { return recordCount(QStringLiteral("ZRHeartbeat")) == 1; }));
    test::runUntil([] { return false; }, 1s); // past the first poll

    ASSERT_EQ(save(QStringLiteral("cmd-once"), command(QStringLiteral("once"), QStringLiteral("setApprovalHint"))), 0);
    ASSERT_TRUE(test::runUntil([&] { return outcome(QStringLiteral("cmd-once")) == u"done "; }, 10s));
    // Replayed as the phone first wrote it.
    ASSERT_EQ(save(QStringLiteral("cmd-once"), command(QStringLiteral("once"), QStringLiteral("setApprovalHint"))), 0);

    QJsonObject other = without(command(QString(), QStringLiteral("setApprovalHint")), QStringLiteral("commandID"));
    other.insert(QStringLiteral("hostID"), QStringLiteral("another-mac"));
    ASSERT_EQ(save(QStringLiteral("cmd-other"), other), 0);
    const QString longKind = QStringLiteral("selfDestruct").repeated(100);
    const struct {
        QString name;
        QJsonObject fields;
        QString outcome;
    } cases[] =
        {
            {"cmd-noid", without(command({}, "setApprovalHint"), "commandID"),
             "failed Dem Befehl fehlt das Feld „commandID“."},
            {"cmd-nodate", without(command("d", "setApprovalHint"), "createdAt"),
             "failed Dem Befehl fehlt das Feld „createdAt“."},
            {"cmd-kind", command("k", "selfDestruct"), "failed Die Befehlsart „selfDestruct“ kennt dieser Host nicht."},
            {"cmd-longkind", command("l", longKind),
             "failed Die Befehlsart „" + longKind.left(40) + "…“ kennt dieser Host nicht."},
            {"cmd-textdate",
             [&] {
        QJsonObject fields = command("t", "setApprovalHint");
        fields.insert("createdAt", "gestern");
        return fields;
             }(),
             "failed Das Feld „createdAt“ des Befehls ist kein Datum."},
    };
    for (const auto& c : cases) ASSERT_EQ(save(c.name, c.fields), 0) << c.name.toStdString();

    for (const auto& c : cases) {
        EXPECT_TRUE(test::runUntil([&] { return outcome(c.name) == c.outcome; }, 10s))
            << c.name.toStdString() << ": " << outcome(c.name).toStdString();
    }
    EXPECT_TRUE(test::runUntil(
        [&] {
        return outcome(QStringLiteral("cmd-once")) ==
            u"failed Der Befehl wurde schon bearbeitet und wird nicht noch einmal ausgeführt.";
        },
        10s))
        << outcome(QStringLiteral("cmd-once")).toStdString();
    EXPECT_EQ(outcome(QStringLiteral("cmd-other")), QStringLiteral("pending "));
    EXPECT_TRUE(logged(QStringLiteral("[command] Abgelehnt cmd-noid: Dem Befehl fehlt das Feld „commandID“.")));
    EXPECT_EQ(host.state(), QProcess::Running);
}

// A file system of its own at `folder`, with `bytes` of room; gone when this is.
class SmallFileSystem {
public:
    SmallFileSystem(const QString& folder, qint64 bytes) : m_folder(QFile::encodeName(folder)) {
        QDir().mkpath(folder);
        const QByteArray options =
            QStringLiteral("size=%1,mode=0700,uid=%2,gid=%3").arg(bytes).arg(::getuid()).arg(::getgid()).toLatin1();
        m_mounted = ::mount("tmpfs", m_folder.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) == 0;
    }
    ~SmallFileSystem() {
        // Detached: a host killed just now may still hold its files.
        if (m_mounted) ::umount2(m_folder.constData(), MNT_DETACH);
    }
    bool isMounted() const { return m_mounted; }
    // Writes a file that takes what room is left.
    void fill(const QString& path) const {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) return;
        const QByteArray block(4096, 'x');
        while (file.write(block) == block.size() && file.flush()) {}
    }

private:
    QByteArray m_folder;
    bool m_mounted = false;
};

// A full disk where the database has no log files yet (as after a clean end) is a passing
// state: the host says so, waits and tries again, and still ends on a signal meanwhile.
TEST_F(HostBinaryTest, OnAFullDiskItSaysSoAndStartsOnceThereIsRoom) {
    const QString cloudFolder = dataHome() + QStringLiteral("/CorvessaHost/cloud");
    SmallFileSystem disk(cloudFolder, 1 << 20);
    ASSERT_TRUE(disk.isMounted()) << "a tmpfs needs root: " << std::strerror(errno);
    cloud({QStringLiteral("list")}); // makes the database and closes it (its zone is made by the host)
    const QString database = cloudFolder + QStringLiteral("/iCloud.Brenvik.Corvessa.sqlite");
    ASSERT_TRUE(QFileInfo::exists(database));
    ASSERT_FALSE(QFileInfo::exists(database + QStringLiteral("-wal")));
    ASSERT_FALSE(QFileInfo::exists(database + QStringLiteral("-shm")));
    const QString filler = cloudFolder + QStringLiteral("/filler");
    disk.fill(filler);

    const QString full = QStringLiteral("Der Datenträger der Cloud-Datenbank ist voll.");
    QProcess& ended = start();
    ASSERT_TRUE(test::runUntil([&] { return logged(QStringLiteral("Datenträger voll, neuer Versuch in 2 s")); }, 10s));
    EXPECT_EQ(ended.state(), QProcess::Running);
    ::kill(pid_t(ended.processId()), SIGTERM);
    ASSERT_TRUE(endsInTime(ended, 5s));
    EXPECT_EQ(ended.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(ended.exitCode(), 0);
    EXPECT_EQ(logLines().last().section(u' ', 1), QStringLiteral("[log] Signal 15, Ende"));
    const QString printed = QString::fromUtf8(ended.readAllStandardError());
    EXPECT_TRUE(printed.contains(QStringLiteral("pontavo: ") + full + QStringLiteral(" Neuer Versuch in 1 s.")))
        << printed.toStdString();
    EXPECT_FALSE(printed.contains(QStringLiteral("Interner Fehler")));

    QProcess& host = start();
    // Its own first attempt failed as well.
    ASSERT_TRUE(test::runUntil(
        [&] { return logLines().filter(QStringLiteral("Datenträger voll, neuer Versuch in 1 s")).size() == 2; }, 10s));
    ASSERT_TRUE(QFile::remove(filler));
    EXPECT_TRUE(test::runUntil([&] { return recordCount(QStringLiteral("ZRHeartbeat")) == 1; }, 20s));
    EXPECT_EQ(host.state(), QProcess::Running);
}

// The peak resident memory of a process since it started or since `resetPeak`, in bytes.
qint64 peakResident(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}
bool resetPeak(qint64 pid) {
    QFile refs(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

// A project shared with the phone, with one earlier conversation so that new ones can be made
// in it, and the fake agent playing the scripts of the session `created`.
class HostAgentTest : public HostBinaryTest {
protected:
    void SetUp() override {
        HostBinaryTest::SetUp();
        scripts = root() + QStringLiteral("/scripts");
        project = root() + QStringLiteral("/Projekte/App");
        useFakeAgent(scripts);
        QDir().mkpath(project);
        Defaults::shared().set(kHostCreatedSessionIDsKey, QStringList{writeEarlierSession(project)});
        Defaults::shared().set(kSharedProjectPathsKey, QStringList{project});
    }

    void agentScript(const QStringList& lines) {
        writeFile(scripts + u'/' + created + QStringLiteral("/1"), lines.join(u'\n').toUtf8());
    }
    // A message from the phone to the conversation `created`, a new one when `project` is given.
    void message(const QString& id, const QString& text, const QStringList& attachmentIDs = {},
                 bool newSession = false) const {
        QJsonObject extra{{QStringLiteral("sessionID"), created},
                          {QStringLiteral("text"), text},
                          {QStringLiteral("attachmentIDs"), QJsonArray::fromStringList(attachmentIDs)}};
        if (newSession) {
            extra.insert(QStringLiteral("answerJSON"),
                         QString::fromUtf8(QJsonDocument(QJsonObject{{"project", project}}).toJson(QJsonDocument::Compact)));
        }
        saveCommand(id, newSession ? QStringLiteral("newSession") : QStringLiteral("send"), extra);
    }
    // An image the phone uploaded, of `size` bytes.
    bool uploadImage(const QString& id, const QString& fileName, qint64 size) const {
        const QString file = root() + QStringLiteral("/phone/") + id;
        QDir().mkpath(root() + QStringLiteral("/phone"));
        QFile bytes(file);
        if (!bytes.open(QIODevice::WriteOnly) || bytes.write(QByteArray(size, 'p')) != size) return false;
        bytes.close();
        const QJsonObject record{
            {QStringLiteral("recordName"), QStringLiteral("att-") + id},
            {QStringLiteral("recordType"), QStringLiteral("ZRAttachment")},
            {QStringLiteral("fields"),
             QJsonObject{{QStringLiteral("attachmentID"), id},
                         {QStringLiteral("sessionID"), created},
                         {QStringLiteral("fileName"), fileName},
                         {QStringLiteral("kind"), QStringLiteral("image")},
                         {QStringLiteral("byteCount"), size},
                         {QStringLiteral("asset"), QJsonObject{{QStringLiteral("asset"), file}}}}}};
        return cloud({QStringLiteral("save"), QStringLiteral("-")}, QJsonDocument(record).toJson()).exit == 0;
    }
    QProcess& startAndSettle() {
        QProcess& host = start();
        EXPECT_TRUE(test::runUntil([&] { return recordCount(QStringLiteral("ZRHeartbeat")) == 1; }));
        test::runUntil([] { return false; }, 1s); // past the first poll
        return host;
    }

    QString scripts;
    QString project;
    const QString created = QUuid::createUuid().toString(QUuid::WithoutBraces);
};

// An image goes to the agent base64-encoded in the message's one line: past 20 MB it is
// refused before it is read, and below that the line is the only encoded copy held.
TEST_F(HostAgentTest, ImagesForTheAgentAreBoundedAndEncodedOnce) {
    // The agent's transcript out of the publisher's sight: only the way to the agent is measured.
    useFakeAgent(scripts, QStringLiteral("FAKE_AGENT_TRANSCRIPT='%1/elsewhere.jsonl'; export FAKE_AGENT_TRANSCRIPT").arg(root()));
    agentScript({"init", "read", "say Gesehen.", test::resultLine(), "drain"});
    constexpr qint64 kMB = 1'000'000;
    ASSERT_TRUE(uploadImage(QStringLiteral("big"), QStringLiteral("gross.png"), 25 * kMB));
    QProcess& host = startAndSettle();
    ASSERT_TRUE(resetPeak(host.processId()));
    const qint64 before = peakResident(host.processId());
    message(QStringLiteral("new"), QStringLiteral("Schau"), {QStringLiteral("big")}, true);
    EXPECT_EQ(outcome(QStringLiteral("new"), 30s),
              QStringLiteral("failedDas Bild „gross.png“ ist zu groß für den Agenten (höchstens 20 MB)."));
    EXPECT_LT(peakResident(host.processId()) - before, 20 * kMB) << "the image was read";
    EXPECT_FALSE(QFileInfo::exists(scripts + u'/' + created + QStringLiteral(".record"))) << "an agent started";

    constexpr qint64 kImage = 15 * kMB;
    ASSERT_TRUE(uploadImage(QStringLiteral("ok"), QStringLiteral("Foto.png"), kImage));
    ASSERT_TRUE(resetPeak(host.processId()));
    const qint64 settled = peakResident(host.processId());
    message(QStringLiteral("send"), QStringLiteral("Und das?"), {QStringLiteral("ok")});
    EXPECT_EQ(outcome(QStringLiteral("send"), 30s), QStringLiteral("done"));
    ASSERT_TRUE(test::runUntil([&] { return logged(QStringLiteral("Durchgang beendet")); }, 30s));
    const test::AgentRecord agent = test::AgentRecord::read(scripts + u'/' + created + QStringLiteral(".record"));
    ASSERT_EQ(agent.stdinObjects().size(), 1);
    const QJsonArray content = agent.stdinObjects()[0]["message"].toObject()["content"].toArray();
    EXPECT_EQ(QByteArray::fromBase64(content[0]["source"]["data"].toString().toLatin1()), QByteArray(kImage, 'p'));
    // The file's bytes and one encoded line (4/3 of them), with room to spare; a second encoded
    // copy or the line as UTF-16 text would pass it.
    EXPECT_LT(peakResident(host.processId()) - settled, 4 * kImage);
}

// The update check at start reads the manifest only up to its limit: a server streaming
// without end neither fills the host's memory nor holds the check.
TEST_F(HostBinaryTest, AnEndlessUpdateManifestIsCutOff) {
    test::LoopbackServer server;
    server.set(QStringLiteral("/version.json"), {.stream = qint64(400) << 20});
    Defaults::shared().set(QStringLiteral("updateManifestURL"), server.url(QStringLiteral("/version.json")).toString());
    QProcess& host = start();
    ASSERT_TRUE(test::runUntil([&] { return server.hits(QStringLiteral("/version.json")) == 1; }, 20s));
    // What the host still takes after its limit is what the sockets' buffers hold.
    test::runUntil([&] { return server.bodyBytesSent() >= qint64(400) << 20; }, 10s);
    EXPECT_LT(server.bodyBytesSent(), qint64(32) << 20);
    EXPECT_LT(peakResident(host.processId()), qint64(300) << 20);
    EXPECT_EQ(host.state(), QProcess::Running);
}

// A line without end from the agent is dropped as it arrives; the lines after it still count.
TEST_F(HostAgentTest, AnAgentLineWithoutEndIsDroppedNotKept) {
    agentScript({"init", "read", "flood 600000000", "out ", "say Danach.", test::resultLine(), "drain"});
    QProcess& host = startAndSettle();
    message(QStringLiteral("new"), QStringLiteral("Los"), {}, true);
    EXPECT_EQ(outcome(QStringLiteral("new"), 30s), QStringLiteral("done"));
    ASSERT_TRUE(test::runUntil([&] { return logged(QStringLiteral("Durchgang beendet, Fehler: false")); }, 120s));
    int dropped = 0;
    for (const QString& line : logLines()) {
        dropped += line.contains(QStringLiteral("Zeile auf stdout länger als 67108864 Bytes verworfen")) ? 1 : 0;
    }
    EXPECT_EQ(dropped, 1);
    EXPECT_LT(peakResident(host.processId()), qint64(400) << 20);
    EXPECT_EQ(host.state(), QProcess::Running);
}

} // namespace
} // namespace pontavo
