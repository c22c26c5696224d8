// Starts the real host program in a home of its own, with no display, and watches it work
// through its log and the local cloud database, the way the phone would.

#include "app/DefaultsKeys.h"
#include "platform/Defaults.h"
#include "support/Async.h"
#include "support/FakeDbusServices.h"
#include "support/Hermetic.h"
#include "support/QtPrinters.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <csignal>

#include <unistd.h>

namespace pontavo {
namespace {

using namespace std::chrono_literals;

const QString kHost = QStringLiteral(PONTAVO_BINARY_DIR "/src/app/pontavo");
const QString kCloudTool = QStringLiteral(PONTAVO_BINARY_DIR "/tools/pontavo-cloud/pontavo-cloud");

class HostBinaryTest : public test::HermeticTest {
protected:
    void SetUp() override {
        HermeticTest::SetUp();
        QDir().mkpath(root() + QStringLiteral("/run"));
        QFile::setPermissions(root() + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root() + QStringLiteral("/run"));
        env.insert(QStringLiteral("PONTAVO_XCRUN"), QStringLiteral(PONTAVO_BINARY_DIR "/tools/xcrun/xcrun"));
        // No machine services: the host must get along without them.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + root() + QStringLiteral("/no-bus"));
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=") + root() + QStringLiteral("/no-bus"));
    }
    void TearDown() override {
        for (auto& host : hosts) {
            if (host->state() != QProcess::NotRunning) {
                host->kill();
                host->waitForFinished(5000);
            }
        }
        HermeticTest::TearDown();
    }

    QProcess& start(const QStringList& arguments = {}) {
        hosts.push_back(std::make_unique<QProcess>());
        QProcess& host = *hosts.back();
        host.setProcessEnvironment(env);
        host.setWorkingDirectory(root());
        host.start(kHost, arguments);
        EXPECT_TRUE(host.waitForStarted(5000));
        return host;
    }

    QStringList logLines() const {
        QFile file(dataHome() + QStringLiteral("/CorvessaHost/host.log"));
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }
    bool logged(const QString& text) const {
        for (const QString& line : logLines()) {
            if (line.contains(text)) return true;
        }
        return false;
    }

    struct ToolRun {
        int exit = -1;
        QByteArray output;
    };
    ToolRun cloud(const QStringList& arguments, const QByteArray& input = {}) const {
        QProcess tool;
        tool.setProcessEnvironment(env);
        tool.start(kCloudTool, arguments);
        tool.write(input);
        tool.closeWriteChannel();
        tool.waitForFinished(20'000);
        return {tool.exitCode(), tool.readAllStandardOutput()};
    }
    int recordCount(const QString& type) const {
        const ToolRun run = cloud({QStringLiteral("list"), QStringLiteral("--type"), type});
        return run.exit == 0 ? int(QJsonDocument::fromJson(run.output).array().size()) : -1;
    }
    QStringList subscriptions() const {
        const QByteArray path = QFile::encodeName(dataHome() + QStringLiteral("/CorvessaHost/cloud/iCloud.Brenvik.Corvessa.sqlite"));
        sqlite3* db = nullptr;
        QStringList ids;
        if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT id FROM subscriptions", -1, &statement, nullptr) == SQLITE_OK) {
                while (sqlite3_step(statement) == SQLITE_ROW) {
                    ids << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
                }
            }
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return ids;
    }
    static bool endsInTime(QProcess& host, std::chrono::milliseconds timeout = 20s) {
        return test::runUntil([&] { return host.state() == QProcess::NotRunning; }, timeout);
    }

    QProcessEnvironment env;
    std::vector<std::unique_ptr<QProcess>> hosts;
};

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
    ASSERT_EQ(cloud({QStringLiteral("save"), QStringLiteral("-")}, QJsonDocument(record).toJson()).exit, 0);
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

} // namespace
} // namespace pontavo
