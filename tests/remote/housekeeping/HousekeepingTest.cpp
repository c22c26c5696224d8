/*
 * Exercises the clean-up of cloud records: the daily purge, the loop that repeats it, and the
 * removal of prompts left from before a launch. Each test queues records with addCommand and
 * addPrompt, writes them with saveAll, runs one Housekeeping function and compares the record
 * names that remaining() still finds. Ages are reckoned from a manual clock, so limits can be
 * tested to the millisecond and a day passes without waiting. Log lines go to a file below root(),
 * where the tests look for the summary of a pass.
 */
#include "remote/CommandTestSupport.h"
#include "support/QtPrinters.h"

#include "cloud/settings/HostIdentity.h"
#include "cloud/records/ZRConversation.h"
#include "cloud/records/ZRPrompt.h"
#include "platform/DebugLog.h"
#include "platform/Defaults.h"
#include "platform/async/Clock.h"
#include "platform/async/Spawn.h"
#include "remote/housekeeping/Housekeeping.h"

#include <algorithm>

using namespace pontavo;
using namespace pontavo::test;
using namespace std::chrono_literals;

namespace {

const QString kThisMac = QStringLiteral("mac-hier");

class HousekeepingTest : public RemoteCommandTest {
protected:
    void SetUp() override {
        RemoteCommandTest::SetUp();
        Defaults::shared().set(QStringLiteral("hostIdentifier"), kThisMac);
        // The reset follows the new value, so that an identifier read earlier does not outlive the
        // change and kThisMac counts as this host.
        resetHostIdentifierForTesting();
        logFile = root() + QStringLiteral("/host.log");
        DebugLog::shared().enable(logFile);
    }
    void TearDown() override {
        resetHostIdentifierForTesting();
        RemoteCommandTest::TearDown();
    }

    // Reckoned from the manual clock's present time, so a record made before an advance is older
    // by that much afterwards.
    QDateTime ago(std::chrono::milliseconds age) const { return clock.now().addMSecs(-age.count()); }

    // Only queues the record; the store sees it with the next saveAll. An empty `host` stands for
    // a record that names no Mac.
    void addCommand(const QString& id, ZRCommand::Status status, QDateTime createdAt, const QString& host = kThisMac) {
        records.push_back(ZRCommand{.id = id, .sessionID = "s", .kind = ZRCommand::Kind::send, .createdAt = createdAt,
                                    .status = status, .hostID = host}
                              .toRecord());
    }
    void addPrompt(const QString& id, ZRPrompt::Status status, QDateTime createdAt, const QString& host = kThisMac) {
        records.push_back(ZRPrompt{.id = id, .sessionID = "s", .kind = ZRPrompt::Kind::permission, .summary = "Bash ls",
                                   .payload = "{}", .createdAt = createdAt, .status = status, .hostID = host}
                              .toRecord());
    }
    void saveAll() {
        runTask(store->save(records, clouddb::SavePolicy::AllKeys));
        // Emptied so that a second saveAll writes only what was queued since. Otherwise it would
        // bring back records that a pass has already deleted.
        records.clear();
    }

    // The record names still in the zone, sorted.
    QStringList remaining() {
        // Without a token the fetch lists the whole zone, not just the latest changes. The names
        // carry a prefix for their type: the command "alt" appears as "cmd-alt".
        const CloudStore::Changes changes = runTask(store->fetchAllChanges(std::nullopt));
        QStringList names;
        for (const auto& r : changes.records) names.append(r.recordID().recordName);
        names.sort();
        return names;
    }
    QString logText() const {
        QFile f(logFile);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    ManualClock clock;
    std::vector<clouddb::Record> records;
    QString logFile;
};

// An age exactly at the limit stays and one millisecond more goes. Pending commands and open
// prompts stay at any age tried here, and so does the conversation. The host matters for commands:
// one from another Mac stays, while one without a Mac goes. An answered prompt goes even if it
// belongs to another Mac.
TEST_F(HousekeepingTest, TheDailyPassDeletesOnlyWhatIsOldEnoughByTheHostRules) {
    const auto aMoment = 1ms;
    addCommand("exakt-ein-tag", ZRCommand::Status::done, ago(Housekeeping::kCommandAge));
    addCommand("erledigt-alt", ZRCommand::Status::done, ago(Housekeeping::kCommandAge + aMoment));
    addCommand("fehlgeschlagen-alt", ZRCommand::Status::failed, ago(Housekeeping::kCommandAge + aMoment));
    addCommand("ohne-mac-alt", ZRCommand::Status::done, ago(Housekeeping::kCommandAge * 2), QString());
    addCommand("anderer-mac-alt", ZRCommand::Status::done, ago(Housekeeping::kCommandAge * 2), "mac-dort");
    addCommand("offen-uralt", ZRCommand::Status::pending, ago(Housekeeping::kCommandAge * 30));
    addPrompt("exakt-drei-tage", ZRPrompt::Status::answered, ago(Housekeeping::kPromptAge));
    addPrompt("beantwortet-alt", ZRPrompt::Status::answered, ago(Housekeeping::kPromptAge + aMoment), "mac-dort");
    addPrompt("offen-alt", ZRPrompt::Status::open, ago(Housekeeping::kPromptAge * 2));
    records.push_back(ZRConversation{.sessionID = "alt", .title = "Alt", .lastActivity = ago(Housekeeping::kPromptAge * 2)}.toRecord());
    saveAll();

    runTask(Housekeeping::purgeOldRecords(*store, clock));

    EXPECT_EQ(remaining(), (QStringList{"cmd-anderer-mac-alt", "cmd-exakt-ein-tag", "cmd-offen-uralt", "conv-alt",
                                        "prompt-exakt-drei-tage", "prompt-offen-alt"}));
    // The three commands are erledigt-alt, fehlgeschlagen-alt and ohne-mac-alt, so failed ones
    // count as finished too. The one prompt is beantwortet-alt.
    EXPECT_TRUE(logText().contains("[cloud] Aufräumen: 3 erledigte Befehle, 1 beantwortete Rückfragen\n")) << logText().toStdString();
}

TEST_F(HousekeepingTest, APassWithNothingOldEnoughAsksForNoDeletion) {
    addCommand("frisch", ZRCommand::Status::done, ago(1h));
    addPrompt("offen", ZRPrompt::Status::open, ago(Housekeeping::kPromptAge * 2));
    saveAll();
    runTask(Housekeeping::purgeOldRecords(*store, clock));
    // Not even an empty delete request may reach the database. The prompt is past the age limit
    // but still open, so it does not count.
    EXPECT_TRUE(db->deleteSizes().empty());
    EXPECT_FALSE(logText().contains("Aufräumen"));
}

TEST_F(HousekeepingTest, TheDailyCleanupRunsAtOnceAndThenADayAfterEachPass) {
    addCommand("alt", ZRCommand::Status::done, ago(Housekeeping::kCommandAge * 2));
    saveAll();
    StopSource stop;
    auto done = std::make_shared<bool>(false);
    auto loop = [&, done]() -> Task<void> {
        co_await Housekeeping::runDailyCleanup(*store, clock, stop.token());
        *done = true;
    };
    // A coroutine lambda's captures live in the closure, not in the coroutine's frame, so the
    // closure has to last as long as the loop runs; it is handed over to spawn here.
    spawn(std::move(loop));
    ASSERT_TRUE(runUntil([&] { return remaining().isEmpty(); }));

    addCommand("spaeter", ZRCommand::Status::done, ago(Housekeeping::kCommandAge * 2));
    saveAll();
    // "spaeter" is old enough from the start, so only the interval holds it back. One millisecond
    // short of it nothing may happen, and settle gives a premature pass the chance to show itself.
    clock.advance(Housekeeping::kCleanupInterval - 1ms);
    settle();
    EXPECT_EQ(remaining(), QStringList{"cmd-spaeter"});
    clock.advance(1ms);
    ASSERT_TRUE(runUntil([&] { return remaining().isEmpty(); }));

    // The loop refers to this test's StopSource and to the fixture's clock and store, so it must
    // have returned before they are destroyed.
    stop.requestStop();
    EXPECT_TRUE(runUntil([&] { return *done; }));
}

// The cut-off is the launch itself: one millisecond earlier goes, the same instant stays. Unlike
// in the daily pass, open prompts go as well as answered ones, and another Mac's prompts stay.
// Commands are left alone.
TEST_F(HousekeepingTest, StalePromptsOfThisMacFromBeforeTheLaunchGo) {
    const QDateTime launch = clock.now();
    addPrompt("offen-vorher", ZRPrompt::Status::open, launch.addMSecs(-1));
    addPrompt("beantwortet-vorher", ZRPrompt::Status::answered, launch.addSecs(-60));
    addPrompt("ohne-mac-vorher", ZRPrompt::Status::open, launch.addSecs(-60), QString());
    addPrompt("anderer-mac-vorher", ZRPrompt::Status::open, launch.addSecs(-60), "mac-dort");
    addPrompt("beim-start", ZRPrompt::Status::open, launch);
    addCommand("befehl-vorher", ZRCommand::Status::done, launch.addSecs(-60));
    saveAll();

    runTask(Housekeeping::removeStalePrompts(*store, launch));

    EXPECT_EQ(remaining(), (QStringList{"cmd-befehl-vorher", "prompt-anderer-mac-vorher", "prompt-beim-start"}));
    EXPECT_FALSE(logText().contains("[cloud]"));
}

} // namespace
