#pragma once

#include "agent/allow/AlwaysAllowStore.h"
#include "cloud/store/CloudStore.h"
#include "cloud/settings/HostIdentity.h"
#include "cloud/records/RecordZone.h"
#include "cloud/records/ZRCommand.h"
#include "platform/Bus.h"
#include "platform/DebugLog.h"
#include "platform/async/Background.h"
#include "platform/async/Clock.h"
#include "platform/clouddb/LocalCloudDatabase.h"
#include "publisher/CloudPublisher.h"
#include "remote/RemoteTestSupport.h"
#include "remote/attachments/AttachmentStore.h"
#include "remote/executor/CloudZoneChanged.h"
#include "remote/executor/RemoteCommandExecutor.h"
#include "support/HostLogLines.h"
#include "support/TranscriptFixture.h"
#include "workspace/discovery/ProjectDiscovery.h"

#include <QDir>
#include <QFile>
#include <QThreadPool>
#include <QUuid>

#include <memory>

namespace pontavo::test {

// The host's command side over a fresh local cloud database, with a manual clock, the fake
// agent and a second client of the database that writes records as the phone does.
class ExecutorTest : public FakeAgentTest {
protected:
    void SetUp() override {
        FakeAgentTest::SetUp();
        ProjectSummary::clearCaches();
        DebugLog::shared().enable(logFile());
        const QString file = root() + QStringLiteral("/cloud/test.sqlite");
        database = clouddb::LocalCloudDatabase::openFile(file, clouddb::LocalCloudDatabase::Options{.clock = &clock});
        store = std::make_unique<CloudStore>(database);
        phone = clouddb::LocalCloudDatabase::openFile(file);
        phone->saveZone(recordZoneID());
        publisher = std::make_unique<CloudPublisher>(*store, clock);
        attachments = std::make_unique<AttachmentStore>(clock);
        alwaysAllow = std::make_unique<AlwaysAllowStore>();
        makeExecutor();
    }

    void TearDown() override {
        // Whatever the tests started (saves, notifications) ends before the objects go: the
        // background work first, then what it hands back to the main thread.
        for (int round = 0; round < 5; ++round) {
            backgroundPool().waitForDone(5000);
            settle(20);
        }
        m_pushes.reset();
        executor.reset();
        publisher.reset();
        settle();
        store.reset();
        database.reset();
        phone.reset();
        FakeAgentTest::TearDown();
    }

    // A new executor, as after a restart of the host.
    void makeExecutor() {
        executor.reset();
        executor = std::make_unique<RemoteCommandExecutor>(*publisher, *attachments, *alwaysAllow, *store, clock);
    }

    // Until the app entry does it: every push of the database becomes "cloudZoneChanged".
    void bridgePushes() {
        m_pushes = database->listenForPushes([] { Bus::shared().post(cloudZoneChanged); });
    }

    QString logFile() const { return tmpDir() + QStringLiteral("/host.log"); }
    // The messages of the host log's lines of `category`.
    QStringList logLines(const QString& category = QStringLiteral("command")) const {
        return hostLogMessages(logFile(), category);
    }
    bool waitForLog(const QString& message, const QString& category = QStringLiteral("command")) {
        return runUntil([&] { return logLines(category).contains(message); });
    }

    // A command as the phone writes it, created `age` seconds ago.
    ZRCommand command(const QString& id, ZRCommand::Kind kind, double age = 1.0) const {
        return ZRCommand{
            .id = id,
            .kind = kind,
            .createdAt = clock.now().addMSecs(qint64(-age * 1000)),
            .status = ZRCommand::Status::pending,
        };
    }
    // Saves it from the phone and returns the record as the host would fetch it.
    clouddb::Record phoneSave(const ZRCommand& c) {
        const auto result = phone->modifyRecords({c.toRecord()}, {}, clouddb::SavePolicy::AllKeys, true);
        return std::get<clouddb::Record>(result.saveResults.at(0).second);
    }
    std::optional<clouddb::Record> stored(const clouddb::RecordID& id) const {
        const auto results = phone->fetchRecords({id}, std::nullopt);
        if (const auto* record = std::get_if<clouddb::Record>(&results.at(0).second)) return *record;
        return std::nullopt;
    }
    std::optional<ZRCommand> storedCommand(const QString& id) const {
        const auto record = stored(ZRCommand::recordID(id));
        return record ? ZRCommand::fromRecord(*record) : std::nullopt;
    }
    // Runs one executed command through the executor as the poll loop would.
    void execute(const ZRCommand& c) { runTask(executor->execute(c, phoneSave(c))); }

    // A session transcript of `project` on disk that discovery lists (the host made it).
    QString makeSession(const QString& project, const QString& sessionID, const QString& folderName = {}) {
        const QString folder = ProjectSummary::projectsFolder() + u'/' +
                               (folderName.isEmpty() ? QString(project).replace(u'/', u'-') : folderName);
        transcript::Line line = transcript::user(QStringLiteral("u1"), QStringLiteral("Erste Frage"));
        line.cwd = project;
        const QString file = folder + u'/' + sessionID + QStringLiteral(".jsonl");
        QDir().mkpath(folder);
        transcript::append(file, line.json());
        SessionSummary::markHostCreated(sessionID);
        QDir().mkpath(project);
        return file;
    }

    ManualClock clock;
    std::shared_ptr<clouddb::LocalCloudDatabase> database;
    std::unique_ptr<clouddb::LocalCloudDatabase> phone;
    std::unique_ptr<CloudStore> store;
    std::unique_ptr<CloudPublisher> publisher;
    std::unique_ptr<AttachmentStore> attachments;
    std::unique_ptr<AlwaysAllowStore> alwaysAllow;
    std::unique_ptr<RemoteCommandExecutor> executor;

private:
    std::unique_ptr<clouddb::PushListener> m_pushes;
};

inline QString newSessionID() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

} // namespace pontavo::test
