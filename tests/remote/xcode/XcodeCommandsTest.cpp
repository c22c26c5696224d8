/*
 * Drives XcodeCommands through whole jobs: a test sends a phone command, fake tools play
 * xcodebuild and open, and the result is read back as the attachment saved in a local database and
 * as recorded notifications. The command's id serves as the job's id, so the same string finds the
 * running job, names it in a cancel and fetches its log. Time limits and progress ticks follow a
 * manual clock, while the fake tools sleep in real time, so tests first wait for a tool call or
 * its output and only then advance the clock. A job must have left xcodeJobs() before its final
 * log is checked.
 */
#include "remote/CommandTestSupport.h"
#include "support/QtPrinters.h"
#include "workspace/xcode/XcodeFakeTools.h"

#include "platform/async/Clock.h"
#include "platform/async/Spawn.h"
#include "platform/clouddb/LocalCloudDatabase.h"
#include "remote/xcode/XcodeCommands.h"

#include <QJsonArray>

#include <condition_variable>

using namespace pontavo;
using namespace pontavo::test;
using namespace std::chrono_literals;
using Code = RemoteCommandError::Code;

namespace {

const QString kBusy = QStringLiteral("Für dieses Projekt läuft schon ein Auftrag.");

// The real local database, whose saves of a running job's log can be held back to show
// what arrives last.
class GatedDatabase : public CountingDatabase {
public:
    using CountingDatabase::CountingDatabase;

    // Holding a save blocks the calling thread. A test that closes the gate therefore relies on
    // saves arriving on another thread, since its own thread has to go on to call open().
    clouddb::ModifyResult modifyRecords(const std::vector<clouddb::Record>& toSave, const std::vector<clouddb::RecordID>& toDelete,
                                        clouddb::SavePolicy policy, bool atomic) override {
        // One record named job.running is enough to hold the whole batch. Final logs carry other
        // names and pass even while the gate is closed.
        const bool running = std::any_of(toSave.begin(), toSave.end(), [](const clouddb::Record& r) {
            return r.string(QStringLiteral("fileName")) == QStringLiteral("job.running");
        });
        if (running) {
            std::unique_lock lock(m_mutex);
            // Counted before the wait, and also when the gate is open, so heldBack() tells how
            // many running saves have arrived and not how many are waiting now.
            ++m_heldBack;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return !m_closed; });
        }
        // The lock ended with the block above, so the real save runs without it and open(),
        // close() and heldBack() need not wait for the database.
        return CountingDatabase::modifyRecords(toSave, toDelete, policy, atomic);
    }

    // Stops only running saves that arrive later. Closing releases nobody, so there is no need to
    // notify.
    void close() {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    void open() {
        std::lock_guard lock(m_mutex);
        m_closed = false;
        m_changed.notify_all();
    }
    int heldBack() {
        std::lock_guard lock(m_mutex);
        return m_heldBack;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_closed = false;
    int m_heldBack = 0;
};

// Builds the chain database, store, commands anew for each test. The members are declared in that
// order because destruction runs backwards, so the commands go before the store and the clock they
// were given.
class XcodeCommandsTest : public XcodeFakeTest {
protected:
    void SetUp() override {
        XcodeFakeTest::SetUp();
        db = std::make_shared<GatedDatabase>(clouddb::LocalCloudDatabase::openFile(root() + QStringLiteral("/cloud/test.sqlite"), {}));
        store = std::make_unique<CloudStore>(db);
        xcode = std::make_unique<XcodeCommands>(*store, clock, [this](ZRNotification n) -> Task<void> {
            notifications.push_back(std::move(n));
            co_return;
        });
        QDir().mkpath(projectFolder() + QStringLiteral("/App.xcodeproj"));
        shared.projects.insert(projectFolder());
    }
    void TearDown() override {
        // A save still held back would keep its job alive, and the wait below would run into its
        // time-out.
        db->open();
        // A job still running would outlive the commands object.
        EXPECT_TRUE(runUntil([&] { return xcode->xcodeJobs().empty(); }));
        xcode.reset();
        XcodeFakeTest::TearDown();
    }

    // Accepted as it stands, so when a test changes one field, a refusal can be traced to that
    // field.
    QJsonObject job(const QString& action = QStringLiteral("build")) const {
        return {{"action", action}, {"root", projectFolder()}, {"container", "App.xcodeproj"}, {"scheme", "App"},
                {"destination", "mac"}, {"kind", "mac"}};
    }
    Task<void> send(const QJsonObject& payload, const QString& id = QStringLiteral("job1")) {
        return xcode->runXcode(phoneCommand(ZRCommand::Kind::xcode, payload, {}, id), shared);
    }
    // Sends raw text in place of a payload object, for answers that no QJsonObject could produce.
    Task<void> sendText(const QString& answerJSON) {
        ZRCommand c = phoneCommand(ZRCommand::Kind::xcode, {}, {}, QStringLiteral("job1"));
        c.answerJSON = answerJSON;
        return xcode->runXcode(c, shared);
    }
    // Also true at once when no job was started, so it proves an end only after a job is known to
    // have run.
    bool waitForEnd() { return runUntil([&] { return xcode->xcodeJobs().empty(); }); }
    std::optional<SentAttachment> log(const QString& id = QStringLiteral("job1")) { return sentAttachment(*store, id); }
    // Lets the clock's sleepers and what they start run.
    void advance(std::chrono::milliseconds by) {
        // The settling that follows processes queued events without waiting for new ones. What
        // depends on a tool process or another thread may still be pending, which is why callers
        // often add a runUntil().
        clock.advance(by);
        settle();
    }

    ManualClock clock;
    std::shared_ptr<GatedDatabase> db;
    std::unique_ptr<CloudStore> store;
    std::unique_ptr<XcodeCommands> xcode;
    std::vector<ZRNotification> notifications;
    // Handed over with each command, so a test can change what is shared between two sends.
    SharedProjects shared;
};

TEST_F(XcodeCommandsTest, PayloadsAreCheckedBeforeAJobStarts) {
    // These entries exist on disk, so their refusal below comes from the folder part or the suffix
    // and not from a missing file.
    QDir().mkpath(projectFolder() + QStringLiteral("/Sub"));
    writeFile(projectFolder() + QStringLiteral("/Sub/Other.xcodeproj"), {});
    writeFile(projectFolder() + QStringLiteral("/App.xcworkspaceX"), {});
    // Starts from the accepted payload; an undefined value removes its key and another value
    // replaces it.
    auto with = [&](std::initializer_list<std::pair<const char*, QJsonValue>> changes, const QString& action = "build") {
        QJsonObject payload = job(action);
        for (const auto& [key, value] : changes) {
            if (value.isUndefined()) payload.remove(key);
            else payload.insert(key, value);
        }
        return payload;
    };
    const QJsonValue none = QJsonValue::Undefined;
    struct Case {
        const char* name;
        QJsonObject payload;
        std::optional<Code> error; // none: accepted
    };
    // The pair of unknown actions fixes the order of checks: with an unshared root the answer is
    // notShared, so the root is looked at before the action. The cases ending in a line break
    // matter because a pattern closed with $ also matches just before a final line break. Build
    // numbers are tried on both sides of the limit: twelve digits pass, thirteen do not.
    const Case cases[] = {
        {"no action", with({{"action", none}}), Code::invalidAnswer},
        {"unknown action, unshared root", with({{"action", "deploy"}, {"root", "/elsewhere"}}), Code::notShared},
        {"unknown action, shared root", with({{"action", "deploy"}}), Code::invalidAnswer},
        {"no container", with({{"container", none}}), Code::invalidAnswer},
        {"missing container", with({{"container", "Fehlt.xcodeproj"}}), Code::invalidAnswer},
        {"container with a folder part", with({{"container", "Sub/Other.xcodeproj"}}), Code::invalidAnswer},
        {"container of another kind", with({{"container", "App.xcworkspaceX"}}), Code::invalidAnswer},
        {"empty scheme", with({{"scheme", ""}}), Code::invalidAnswer},
        {"scheme like an option", with({{"scheme", "-list"}}), Code::invalidAnswer},
        {"destination like an option", with({{"destination", "-h"}}), Code::invalidAnswer},
        {"destination with a blank", with({{"destination", "SIM 1"}}), Code::invalidAnswer},
        {"destination ending in a line break", with({{"destination", "A1B2\n"}, {"kind", "simulator"}}), Code::invalidAnswer},
        {"unknown kind", with({{"kind", "watch"}}), Code::invalidAnswer},
        {"the Mac as destination of a device kind", with({{"kind", "device"}}), std::nullopt},
        {"a simulator id", with({{"destination", "A1B2-C3"}, {"kind", "simulator"}}), std::nullopt},
        {"testflight ignores destination and kind", with({{"destination", "SIM 1"}, {"kind", none}}, "testflight"), std::nullopt},
        {"build number with a leading zero", with({{"buildNumber", "0123"}}), std::nullopt},
        {"build number of twelve digits", with({{"buildNumber", "123456789012"}}), std::nullopt},
        {"empty build number", with({{"buildNumber", ""}}), Code::invalidAnswer},
        {"build number of thirteen digits", with({{"buildNumber", "1234567890123"}}), Code::invalidAnswer},
        {"build number with a letter", with({{"buildNumber", "12a"}}), Code::invalidAnswer},
        {"build number ending in a line break", with({{"buildNumber", "12\n"}}), Code::invalidAnswer},
        {"build number as a JSON number", with({{"buildNumber", 12}}), std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = QStringLiteral("job%1").arg(++n);
        EXPECT_EQ(remoteError(send(c.payload, id)), c.error);
        // An empty remoteError() can also mean a failure of another type, as the last checks of
        // this test show. The listed job is what proves acceptance.
        EXPECT_EQ(xcode->xcodeJobs().count(id), c.error ? 0u : 1u);
        // The cases share one root, so a job left running would make the next accepted case fail
        // as busy.
        ASSERT_TRUE(waitForEnd());
        EXPECT_TRUE(xcode->xcodeJobHolders().isEmpty());
    }
    EXPECT_EQ(remoteError(sendText("[]")), Code::invalidAnswer);
    EXPECT_EQ(remoteError(sendText("")), std::nullopt); // the JSON reader's own error
    EXPECT_FALSE(failureText(sendText("")).isEmpty());
}

TEST_F(XcodeCommandsTest, OneJobPerRootWhileOptionsAndCancelStillWork) {
    // Longer than the 20 seconds waitForEnd() allows, so the jobs can end in time only through the
    // cancels below.
    setSleep("xcodebuild-build", 30);
    runTask(send(job(), "job1")); // acknowledged as soon as it runs
    EXPECT_EQ(xcode->xcodeJobHolders().value(projectFolder()), "job1");
    // A different action does not help: the root is what is taken.
    EXPECT_EQ(failureText(send(job("test"), "job2")), kBusy);

    // The same folder written another way, inside a shared folder, is another root.
    shared.folders.append(root());
    QJsonObject other = job();
    other.insert("root", projectFolder() + u'/');
    runTask(send(other, "job3"));
    EXPECT_EQ(xcode->xcodeJobs().size(), 2u);

    // Answered while job1 holds the same root, and not entered as a job: the count is still two
    // afterwards.
    runTask(send({{"action", "options"}, {"root", projectFolder()}}, "opts"));
    const auto options = sentAttachment(*store, "opts");
    ASSERT_TRUE(options);
    EXPECT_EQ(options->attachment.fileName, "options.json");
    // The count stays 0 although the content is not empty, so it cannot serve as the listing's
    // length.
    EXPECT_EQ(options->attachment.byteCount, 0);
    const QJsonObject listed = QJsonDocument::fromJson(options->content).object();
    EXPECT_EQ(listed.value("container").toString(), "App.xcodeproj");
    EXPECT_EQ(listed.value("schemes").toArray(), (QJsonArray{"App", "AppTests"}));

    // Unknown, missing or malformed job names change nothing.
    for (const QJsonObject& cancel : {QJsonObject{{"action", "cancel"}}, QJsonObject{{"action", "cancel"}, {"job", 1}},
                                      QJsonObject{{"action", "cancel"}, {"job", "job9"}}})
        runTask(send(cancel, "c"));
    EXPECT_EQ(xcode->xcodeJobs().size(), 2u);

    shared = {}; // cancel reads no root
    runTask(send({{"action", "cancel"}, {"job", "job1"}}, "c1"));
    runTask(send({{"action", "cancel"}, {"job", "job3"}}, "c3"));
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(log("job1")->attachment.fileName, "job.cancelled");
    EXPECT_TRUE(notifications.empty());
    EXPECT_TRUE(xcode->xcodeJobHolders().isEmpty());
    EXPECT_TRUE(temporaryFiles().isEmpty());
}

TEST_F(XcodeCommandsTest, ProgressIsSentEveryTickOnlyWhenTheLogChanged) {
    setSleep("xcodebuild-build", 30);
    runTask(send(job()));
    ASSERT_TRUE(waitForCalls(1));
    // The fake prints its whole output before it sleeps. Waiting for the last line keeps the text
    // from growing between the two ticks, which would cause a second save.
    ASSERT_TRUE(runUntil([&] { return xcode->xcodeJobs().at("job1")->log().text().contains("BUILD SUCCEEDED"); }));

    // The first tick is due at 2500 ms: 2400 ms stop short of it and the next 100 ms reach it.
    advance(2400ms);
    EXPECT_FALSE(log()) << "nothing before the first tick";
    advance(100ms);
    ASSERT_TRUE(runUntil([&] { return log().has_value(); }));
    const SentAttachment first = *log();
    EXPECT_EQ(first.attachment.fileName, "job.running");
    EXPECT_TRUE(first.content.startsWith("$ xcodebuild -project App.xcodeproj -scheme App -destination platform=macOS build"));

    advance(2500ms); // the same text again: not sent
    // A save that must not happen cannot be waited for, so the loop gets extra rounds in which a
    // wrong one could show up.
    settle(50);
    // A save would give the record a new change tag, so equal tags mean nothing was written.
    EXPECT_EQ(log()->changeTag, first.changeTag);

    runTask(send({{"action", "cancel"}, {"job", "job1"}}, "c"));
    ASSERT_TRUE(waitForEnd());
    const SentAttachment last = *log();
    EXPECT_EQ(last.attachment.fileName, "job.cancelled");
    EXPECT_TRUE(last.content.contains("unterbrochen"));
    EXPECT_TRUE(notifications.empty());
}

TEST_F(XcodeCommandsTest, TheTimeLimitInterruptsTheToolAndEndsTheJobCancelled) {
    setSleep("xcodebuild-build", 60);
    runTask(send(job()));
    ASSERT_TRUE(waitForCalls(1));
    // One millisecond short of the limit the job must still be there, and the next one ends it.
    // The fake tool sleeps longer than waitForEnd() waits, so the test passes only if the tool is
    // really interrupted.
    advance(XcodeCommands::kTimeLimit - 1ms);
    EXPECT_EQ(xcode->xcodeJobs().size(), 1u);
    advance(1ms);
    ASSERT_TRUE(waitForEnd());
    const SentAttachment last = *log();
    EXPECT_EQ(last.attachment.fileName, "job.cancelled");
    EXPECT_TRUE(last.content.contains("Abgebrochen: Zeitlimit von 30 Minuten."));
    EXPECT_TRUE(notifications.empty());
}

// A listing whose tool hangs holds its command only until the listing's own time limit.
TEST_F(XcodeCommandsTest, AHangingOptionsListingEndsAtItsTimeLimit) {
    setSleep("xcodebuild-list", 60);
    std::optional<QString> failure;
    // Spawned because runTask() would stay in the event loop until the listing ends, and the clock
    // could not be advanced meanwhile.
    spawn([&]() -> Task<void> {
        Task<void> sending = send({{"action", "options"}, {"root", projectFolder()}}, "opts");
        try {
            co_await std::move(sending);
            // Empty marks an end without an error, so the wait below finishes and the text
            // comparison fails instead of a time-out.
            failure = QString();
        } catch (const std::exception& e) {
            failure = localizedText(e);
        }
    });
    // The tool has to be hanging before the clock moves, or the limit would not be tested against
    // a running listing.
    ASSERT_TRUE(runUntil([&] {
        for (const QStringList& call : calls())
            if (call.value(0) == u"xcodebuild" && call.contains("-list")) return true;
        return false;
    }));
    advance(XcodeCommands::kOptionsTimeLimit - 1ms);
    EXPECT_FALSE(failure);
    advance(1ms);
    ASSERT_TRUE(runUntil([&] { return failure.has_value(); }));
    EXPECT_EQ(*failure, "Abgebrochen: Zeitlimit von 5 Minuten.");
    EXPECT_FALSE(sentAttachment(*store, "opts"));
}

TEST_F(XcodeCommandsTest, EndedJobsNotifyWithOneLineBreak) {
    struct Case {
        const char* name;
        QString action;
        std::map<QString, int> statuses;
        QString fileName;
        QString sentence;
    };
    const Case cases[] = {
        {"a build", "build", {}, "job.succeeded", "Der Build war erfolgreich."},
        {"failing tests", "test", {{"xcodebuild-test", 65}}, "job.failed", "Tests fehlgeschlagen."},
        {"a run that could not open the app", "run", {{"open", 1}}, "job.failed", "Starten fehlgeschlagen."},
        {"a run on this Mac", "run", {}, "job.succeeded", "Die App läuft auf dem Gerät."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The scenario folder holds the fakes' settings. Without clearing it, the failing status
        // of the test case would carry over into later ones.
        QDir(scenario()).removeRecursively();
        QDir().mkpath(scenario());
        for (const auto& [key, status] : c.statuses) setStatus(key, status);
        notifications.clear();
        runTask(send(job(c.action)));
        ASSERT_TRUE(waitForEnd());
        // Each case reuses job1, so this relies on the final log being stored before the job
        // leaves the list; otherwise the previous case's log could be read.
        EXPECT_EQ(log()->attachment.fileName, c.fileName);
        ASSERT_EQ(notifications.size(), 1u);
        const ZRNotification& n = notifications.front();
        EXPECT_EQ(n.message, "Projekt · App\n" + c.sentence);
        EXPECT_EQ(n.conversationTitle, "App");
        EXPECT_EQ(n.sessionID, "sess1");
        EXPECT_EQ(n.kind, ZRNotification::Kind::finished);
        // The clock is not advanced here, so the times match exactly.
        EXPECT_EQ(n.createdAt, clock.now());
    }
}

// A cancel does not hide an error: the log ends as job.failed and a notification goes out, unlike
// for a job that ends cancelled.
TEST_F(XcodeCommandsTest, AChainThatThrowsAfterACancelEndsFailed) {
    // The build settings are read after the build: slow, then unreadable.
    setSleep("xcodebuild-settings", 2);
    setStatus("xcodebuild-settings", 1);
    runTask(send(job("run")));
    // The second call is the one reading the settings, so the cancel arrives after the build is
    // done and while that step sleeps.
    ASSERT_TRUE(waitForCalls(2));
    runTask(send({{"action", "cancel"}, {"job", "job1"}}, "c"));
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(log()->attachment.fileName, "job.failed");
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_TRUE(notifications.front().message.endsWith("\nStarten fehlgeschlagen."));
}

TEST_F(XcodeCommandsTest, TheFinalLogIsTheLastWordEvenWhileAProgressSaveIsUnderWay) {
    setSleep("xcodebuild-build", 1);
    db->close();
    runTask(send(job()));
    ASSERT_TRUE(waitForCalls(1));
    ASSERT_TRUE(runUntil([&] { return xcode->xcodeJobs().at("job1")->log().text().contains("BUILD SUCCEEDED"); }));
    advance(XcodeCommands::kProgressInterval);
    // From here one progress save is under way and stuck, with its older text still to be written.
    ASSERT_TRUE(runUntil([&] { return db->heldBack() == 1; }));

    // The tool ends while the progress save hangs: the job waits for it.
    runUntil([] { return false; }, 1500ms);
    EXPECT_EQ(xcode->xcodeJobs().size(), 1u);
    db->open();
    ASSERT_TRUE(waitForEnd());
    // Had the job saved its final log without waiting, the released progress save would have
    // landed on top and left job.running.
    EXPECT_EQ(log()->attachment.fileName, "job.succeeded");
    EXPECT_TRUE(temporaryFiles().isEmpty());
}

} // namespace
