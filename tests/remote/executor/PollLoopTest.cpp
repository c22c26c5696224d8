#include "remote/executor/ExecutorTestSupport.h"

#include "cloud/records/ZRMessage.h"
#include "platform/Defaults.h"
#include "platform/async/Spawn.h"
#include "publisher/WakeSignals.h"
#include "remote/DefaultsKeys.h"
#include "workspace/DefaultsKeys.h"

using namespace pontavo;
using namespace pontavo::test;
using namespace std::chrono_literals;

namespace {

using Kind = ZRCommand::Kind;

class PollLoopTest : public ExecutorTest {
protected:
    // A command that changes only a setting, so its execution is easy to see.
    ZRCommand hint(const QString& id, int seconds, double age = 1.0, const QString& host = {}) const {
        ZRCommand c = command(id, Kind::setApprovalHint, age);
        c.text = QString::number(seconds);
        c.hostID = host;
        return c;
    }
    std::optional<qint64> storedHint() const { return Defaults::shared().integer(kPermissionGuessDelayKey); }
    std::optional<clouddb::ChangeToken> storedToken() const { return loadChangeToken(kHostChangeTokenKey); }
    // The command poll loop until `stop`; `ended` turns true once it has returned.
    void startLoop(StopSource& stop, bool& ended) {
        spawn([this, &stop, &ended]() -> Task<void> {
            Task<void> loop = executor->start(stop.token());
            co_await std::move(loop);
            ended = true;
        });
    }
    // A send to a shared conversation whose dry run takes its time, so that it keeps running.
    ZRCommand slowSend() {
        const QString slowXcrun =
            writeFile(root() + "/slow-xcrun", "#!/bin/sh\nsleep 1\nexec '" + kStandInXcrun.toUtf8() + "' \"$@\"\n");
        QFile::setPermissions(slowXcrun, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PONTAVO_XCRUN", QFile::encodeName(slowXcrun));
        agentScript({"read", "drain"});
        const QString project = root() + "/App";
        const QString session = newSessionID();
        makeSession(project, session);
        publisher->setProjectShared(true, project);
        ZRCommand send = command("s1", Kind::send);
        send.sessionID = session;
        send.text = QStringLiteral("Hallo");
        return send;
    }
};

TEST_F(PollLoopTest, KeepsPendingCommandsForThisMacAndRunsThemOldestFirst) {
    const QString host = hostIdentifier();
    const std::vector<clouddb::Record> page{
        phoneSave(hint("neu", 20, 1.0)),
        phoneSave(hint("alt", 10, 5.0, host)),
        phoneSave(hint("fremd", 30, 3.0, QStringLiteral("other-mac"))),
        phoneSave(hint("gross", 40, 3.0, host.toUpper())),
        [&] {
            ZRCommand done = hint("fertig", 50, 2.0);
            done.status = ZRCommand::Status::done;
            return phoneSave(done);
        }(),
        ZRAttachment{.id = QStringLiteral("a1"), .sessionID = QStringLiteral("s")}.toRecord(writeFile(root() + "/f", "x")),
    };
    const clouddb::ChangeToken token{QByteArray("page-token")};
    runTask(executor->process(page, {}, token));

    EXPECT_EQ(storedHint(), 20) << "the newer command ran last";
    EXPECT_EQ(executor->handledCommands(), (QSet<QString>{"alt", "neu"}));
    EXPECT_EQ(executor->token(), token);
    EXPECT_EQ(storedToken(), token);
    const QStringList lines = logLines();
    EXPECT_EQ(lines.mid(0, 4),
              (QStringList{"Übersprungen setApprovalHint fremd: für Mac other-mac",
                           "Übersprungen setApprovalHint gross: für Mac " + host.toUpper(),
                           "Abruf: 6 Änderungen, 5 Befehle, 2 für diesen Mac (" + host.left(8) + ")",
                           "2 neue Befehle: setApprovalHint, setApprovalHint"}));
    EXPECT_TRUE(lines.contains("Beginn setApprovalHint alt Sitzung  Rückfrage , 5.0 s nach dem Senden"));
    for (const QString id : {"alt", "neu"}) EXPECT_EQ(storedCommand(id)->status, ZRCommand::Status::done) << id.toStdString();
    // Not ours, or not pending: not touched at all.
    for (qsizetype i : {2, 3, 4}) EXPECT_EQ(stored(page[size_t(i)].recordID())->changeTag(), page[size_t(i)].changeTag());

    // The same records again in this run: nothing runs twice, and the outcomes saved since
    // stay as they are.
    Defaults::shared().remove(kPermissionGuessDelayKey);
    runTask(executor->process(page, {}, token));
    EXPECT_FALSE(storedHint());
    EXPECT_TRUE(logLines().contains("Übersprungen setApprovalHint alt: schon bearbeitet"));
    for (const QString id : {"alt", "neu"})
        EXPECT_EQ(storedCommand(id)->status, ZRCommand::Status::done) << id.toStdString();
}

// Saved again while it still runs, the command's record gets the outcome of that run, not a
// refusal that the run's outcome would then half overwrite.
TEST_F(PollLoopTest, ARecordSavedAgainWhileItsCommandRunsGetsThatRunsOutcome) {
    const ZRCommand send = slowSend();
    bool processed = false;
    spawn([&, first = phoneSave(send)]() -> Task<void> {
        Task<void> processing = executor->process({first}, {}, clouddb::ChangeToken{QByteArray("t1")});
        co_await std::move(processing);
        processed = true;
    });
    ASSERT_TRUE(waitForLog("Beginn send s1 Sitzung " + send.sessionID + " Rückfrage , 1.0 s nach dem Senden"));
    runTask(executor->process({phoneSave(send)}, {}, clouddb::ChangeToken{QByteArray("t2")}));
    ASSERT_TRUE(runUntil([&] { return processed; }));
    EXPECT_EQ(storedCommand("s1")->status, ZRCommand::Status::done);
    EXPECT_EQ(storedCommand("s1")->error, QString());
}

TEST_F(PollLoopTest, TheTokenWaitsForThePagesAwaitedExecutions) {
    runTask(executor->poll());
    const auto before = storedToken();
    ASSERT_TRUE(before);
    const ZRCommand send = slowSend();
    const QString session = send.sessionID;
    phoneSave(send);
    bool polled = false;
    spawn([&]() -> Task<void> {
        Task<void> polling = executor->poll();
        co_await std::move(polling);
        polled = true;
    });
    ASSERT_TRUE(waitForLog("Beginn send s1 Sitzung " + session + " Rückfrage , 1.0 s nach dem Senden"));
    EXPECT_EQ(storedToken(), before) << "a host ended now must see the command again";
    // As a host started anew right now would: the old token, the command still pending.
    RemoteCommandExecutor restarted(*publisher, *attachments, *alwaysAllow, *store, clock);
    EXPECT_EQ(restarted.token(), before);
    EXPECT_EQ(storedCommand("s1")->status, ZRCommand::Status::pending);

    ASSERT_TRUE(runUntil([&] { return polled; }));
    EXPECT_EQ(storedCommand("s1")->status, ZRCommand::Status::done);
    EXPECT_NE(storedToken(), before);
}

// A large publish comes back as hundreds of pages without a command: their tokens are not
// written one by one, only the last one at the poll's end (or with the next page that ran one).
TEST_F(PollLoopTest, APageWithoutCommandsLogsNothingAndItsTokenWaitsForTheNextStore) {
    runTask(executor->process({}, {}, clouddb::ChangeToken{QByteArray("t1")}));
    EXPECT_TRUE(logLines().isEmpty());
    EXPECT_EQ(executor->token(), clouddb::ChangeToken{QByteArray("t1")});
    EXPECT_EQ(storedToken(), std::nullopt);
    runTask(executor->process({phoneSave(hint("c1", 11))}, {}, clouddb::ChangeToken{QByteArray("t2")}));
    EXPECT_EQ(storedToken(), clouddb::ChangeToken{QByteArray("t2")});

    // A poll over many pages stores where it ended.
    runTask(executor->poll()); // "t2" is no token of this database: the snapshot starts over
    runTask(executor->poll());
    ASSERT_TRUE(executor->token());
    std::vector<clouddb::Record> messages;
    for (int i = 0; i < 1000; ++i) {
        messages.push_back(ZRMessage{.sessionID = "s", .position = i, .role = ZRMessage::Role::user, .text = "m"}.toRecord());
    }
    runTask(store->save(std::move(messages), clouddb::SavePolicy::AllKeys));
    phoneSave(hint("c2", 12));
    runTask(executor->poll());
    EXPECT_EQ(storedHint(), 12);
    EXPECT_EQ(storedToken(), executor->token());
    RemoteCommandExecutor restarted(*publisher, *attachments, *alwaysAllow, *store, clock);
    EXPECT_EQ(restarted.token(), executor->token());
}

TEST_F(PollLoopTest, SnapshotFirstThenChangesAndAnExpiredTokenStartsOver) {
    phoneSave(hint("c1", 11));
    runTask(executor->poll());
    EXPECT_EQ(storedHint(), 11);
    ASSERT_TRUE(storedToken());
    EXPECT_EQ(executor->status(), QStringLiteral("Bereit"));

    phoneSave(hint("c2", 12));
    runTask(executor->poll());
    EXPECT_EQ(storedHint(), 12);

    // A garbled token: dropped quietly, then a snapshot finds what is still pending.
    Defaults::shared().set(kHostChangeTokenKey, QByteArray("garbled"));
    makeExecutor();
    phoneSave(hint("c3", 13));
    const qsizetype linesBefore = logLines().size();
    runTask(executor->poll());
    EXPECT_FALSE(executor->token());
    EXPECT_FALSE(Defaults::shared().contains(kHostChangeTokenKey));
    EXPECT_EQ(logLines().size(), linesBefore);
    EXPECT_EQ(executor->status(), QStringLiteral("Bereit"));
    runTask(executor->poll());
    EXPECT_EQ(storedHint(), 13);
    ASSERT_TRUE(storedToken());
}

TEST_F(PollLoopTest, AFailedFetchShowsInTheStatusAndAsksAgainFromTheSameToken) {
    runTask(executor->poll());
    const auto token = executor->token();
    ASSERT_TRUE(token);
    phoneSave(hint("c1", 21));
    database->failNextOperations(1, clouddb::CloudErrorCode::NetworkFailure);
    runTask(executor->poll());
    EXPECT_EQ(executor->status(), "Fehler: " + clouddb::CloudError::defaultDescription(clouddb::CloudErrorCode::NetworkFailure));
    EXPECT_EQ(executor->token(), token);
    EXPECT_TRUE(logLines().last().startsWith("Abruf fehlgeschlagen: "));
    runTask(executor->poll());
    EXPECT_EQ(storedHint(), 21);
    EXPECT_TRUE(executor->status().startsWith("Fehler: ")) << "a good poll leaves the text";
}

TEST_F(PollLoopTest, LoopPollsOnAPushOrAfterThirtySecondsAndStopsWhenAsked) {
    bridgePushes();
    StopSource stop;
    bool ended = false;
    startLoop(stop, ended);
    // Each wait begins with its 30-second sleep, beside the daily clean-up's sleep.
    const auto waiting = [&] { return runUntil([&] { return clock.sleeperCount() == 2; }); };
    ASSERT_TRUE(waiting());

    phoneSave(hint("push", 31)); // another client: the database pushes
    ASSERT_TRUE(runUntil([&] { return storedHint() == 31; }));
    ASSERT_TRUE(waiting());

    // Without a push the next poll comes after 30 seconds.
    database->modifyRecords({hint("quiet", 32).toRecord()}, {}, clouddb::SavePolicy::AllKeys, true); // no push to itself
    settle(50);
    clock.advance(29s);
    settle(50);
    EXPECT_EQ(storedHint(), 31);
    clock.advance(1s);
    ASSERT_TRUE(runUntil([&] { return storedHint() == 32; }));
    ASSERT_TRUE(waiting());

    database->modifyRecords({hint("reach", 33).toRecord()}, {}, clouddb::SavePolicy::AllKeys, true);
    Bus::shared().post(hostBecameReachable);
    ASSERT_TRUE(runUntil([&] { return storedHint() == 33; }));
    ASSERT_TRUE(waiting());

    stop.requestStop();
    ASSERT_TRUE(runUntil([&] { return ended; }));
}

TEST_F(PollLoopTest, APushWhilePollingBringsTheNextPollAtOnce) {
    bridgePushes();
    const ZRCommand send = slowSend();
    StopSource stop;
    bool ended = false;
    startLoop(stop, ended);
    ASSERT_TRUE(runUntil([&] { return clock.sleeperCount() == 2; }));
    phoneSave(send);
    // The poll has listed its changes and waits for the send; this command comes after them.
    ASSERT_TRUE(waitForLog("Beginn send s1 Sitzung " + send.sessionID + " Rückfrage , 1.0 s nach dem Senden"));
    phoneSave(hint("danach", 34));
    ASSERT_TRUE(runUntil([&] { return storedHint() == 34; })) << "not left for the 30-second wait";
    EXPECT_EQ(storedCommand("s1")->status, ZRCommand::Status::done);

    stop.requestStop();
    ASSERT_TRUE(runUntil([&] { return ended; }));
}

} // namespace
