/*
 * Feeds hand-made controller events into RemoteCommandExecutor::handleEvent and checks the
 * results: prompt records and notifications in the test database, the publisher's session state,
 * the status text and the log. Saves can finish after handleEvent has returned, so the tests wait
 * for a record, a log line or a count, and let some time pass before they conclude that nothing
 * came. The database can be slowed down or made to refuse an operation. That shows that the saves
 * of one prompt keep their order, that poll() repeats a failed one, and that a notification waits
 * for a stored open record.
 */
#include "remote/executor/ExecutorTestSupport.h"

#include "platform/Text.h"
#include "publisher/PublisherTestSupport.h"
#include "publisher/WakeSignals.h"
#include "support/Async.h"
#include "support/ForwardingDatabase.h"

#include <QJsonArray>
#include <QThread>

using namespace pontavo;
using namespace pontavo::test;

namespace {

using Event = RemoteSessionController::Event;

// Holds back every save of a prompt record in the open state, as a slow network would.
class SlowOpenSaves : public ForwardingDatabase {
public:
    using ForwardingDatabase::ForwardingDatabase;
    // Only an open prompt is held, for 300 ms, before the save is passed on; an answered one goes
    // through at once. Two saves running side by side would therefore land in the wrong order.
    clouddb::ModifyResult modifyRecords(const std::vector<clouddb::Record>& save, const std::vector<clouddb::RecordID>& remove,
                                        clouddb::SavePolicy policy, bool atomic) override {
        for (const auto& r : save)
            if (r.recordType() == ZRPrompt::recordType && r.string("status") == QStringLiteral("open")) QThread::msleep(300);
        return ForwardingDatabase::modifyRecords(save, remove, policy, atomic);
    }
};

// Events go to the executor directly, so no agent has to run. The session has a real project
// folder and title, which the notification texts are built from.
class SessionEventsTest : public ExecutorTest {
protected:
    void SetUp() override {
        ExecutorTest::SetUp();
        project = root() + QStringLiteral("/Mein Projekt");
        session = newSessionID();
        makeSession(project, session);
        publisher->setProjectShared(true, project);
        // Fetched after the session and the sharing of its project are set up. For a session
        // without a controller a notification has just the title "Agent", as the test of the
        // failed agent shows.
        controller = runTask(executor->controller(session));
    }

    AgentPrompt prompt(const QString& id, const QString& tool, const QString& input) const {
        return AgentPrompt{.requestID = id, .toolName = tool, .inputJSON = input.toUtf8()};
    }
    // Reads through the phone's side, so a record counts once it has reached the shared zone and
    // not when the executor merely plans to save it.
    std::vector<clouddb::Record> records(const QString& type) const {
        std::vector<clouddb::Record> out;
        for (const auto& r : phone->allRecords(recordZoneID()))
            if (r.recordType() == type) out.push_back(r);
        return out;
    }
    // Empty if there is no such record or if it cannot be read as a prompt. Dereference the result
    // only after a wait has shown that the record is there.
    std::optional<ZRPrompt> promptRecord(const QString& id) const {
        const auto record = stored(ZRPrompt::recordID(id));
        return record ? ZRPrompt::fromRecord(*record) : std::nullopt;
    }
    // Returns as soon as there are at least that many. A test that allows no more has to check the
    // exact size itself.
    bool waitForNotifications(size_t count) {
        return runUntil([&] { return records(ZRNotification::recordType).size() >= count; });
    }

    QString project;
    QString session;
    RemoteCommandExecutor::Controller controller;
};

TEST_F(SessionEventsTest, APromptIsMirroredWithANotificationAndSavedAgainWhenClosed) {
    const QString input = R"({"questions":[{"question":"Welche Farbe?","options":[]},{"question":"Welche Form?","options":[]}]})";
    // The watch starts before the event, so a request made during handleEvent is heard.
    PostWatch publish(publishRequested);
    executor->handleEvent(Event{Event::Prompt{prompt("r1", "AskUserQuestion", input)}}, session);
    EXPECT_FALSE(publish.heard()) << "the status event that follows asks for the pass";
    ASSERT_TRUE(runUntil([&] { return promptRecord("r1").has_value(); }));
    const ZRPrompt open = *promptRecord("r1");
    EXPECT_EQ(open.sessionID, session);
    EXPECT_EQ(open.kind, ZRPrompt::Kind::question);
    EXPECT_EQ(open.summary, QStringLiteral("AskUserQuestion"));
    EXPECT_EQ(open.payload, input);
    EXPECT_EQ(open.status, ZRPrompt::Status::open);
    EXPECT_EQ(open.alwaysLabel, QString());
    EXPECT_EQ(open.hostID, hostIdentifier());
    EXPECT_EQ(open.createdAt, clock.now());
    // The executor's own copy must equal the saved record field by field, so both are compared as
    // whole values.
    EXPECT_EQ(executor->prompts().value("r1"), open);

    ASSERT_TRUE(waitForNotifications(1));
    const clouddb::Record note = records(ZRNotification::recordType).at(0);
    // Project and conversation title form the first line, the question the second. The prompt
    // holds two questions and only the first is shown.
    EXPECT_EQ(note.string("message"), QStringLiteral("Mein Projekt · Erste Frage\nWelche Farbe?"));
    EXPECT_EQ(note.string("kind"), QStringLiteral("needsInput"));
    EXPECT_EQ(note.string("promptID"), QStringLiteral("r1"));
    EXPECT_EQ(note.string("conversationTitle"), QStringLiteral("Erste Frage"));

    executor->handleEvent(Event{Event::PromptClosed{"r1"}}, session);
    EXPECT_TRUE(executor->prompts().isEmpty());
    // The record exists since the wait above, so the dereference is fine; closing changes its
    // status and does not delete it.
    ASSERT_TRUE(runUntil([&] { return promptRecord("r1")->status == ZRPrompt::Status::answered; }));
    EXPECT_TRUE(waitForLog("Rückfrage r1 gespeichert (answered)", "cloud"));
    executor->handleEvent(Event{Event::PromptClosed{"unbekannt"}}, session); // nothing to close
    settle();
    // Neither closing a prompt nor closing an unknown one sends a further notification. settle()
    // comes first to give a late one time to show up.
    EXPECT_EQ(records(ZRNotification::recordType).size(), 1u);
}

TEST_F(SessionEventsTest, NotificationLinesByKind) {
    // Together with "Freigabe nötig: Bash " the line has 16 + 5 + 11 + 200 = 232 characters. It is
    // cut to 140, prefix included, and the ellipsis is added after that.
    const QString longCommand = "xcodebuild " + QString(200, u'a');
    const std::vector<std::tuple<const char*, ZRPrompt, QString>> cases{
        {"question", ZRPrompt{.kind = ZRPrompt::Kind::question, .payload = R"({"questions":[{"question":"Q1?","options":[]}]})"}, "Q1?"},
        {"unreadable question", ZRPrompt{.kind = ZRPrompt::Kind::question, .payload = "{"}, "Der Agent hat eine Frage."},
        {"plan", ZRPrompt{.kind = ZRPrompt::Kind::plan, .payload = R"({"plan":"x"})"}, "Ein Plan wartet auf deine Freigabe."},
        {"permission", ZRPrompt{.kind = ZRPrompt::Kind::permission, .summary = "Bash ls"}, "Freigabe nötig: Bash ls"},
        {"long permission", ZRPrompt{.kind = ZRPrompt::Kind::permission, .summary = "Bash " + longCommand},
         firstCharacters(QString("Freigabe nötig: Bash " + longCommand), 140) + "…"},
    };
    for (const auto& [name, record, text] : cases) EXPECT_EQ(RemoteCommandExecutor::promptNotificationText(record), text) << name;
}

// A plain command yields the label of the rule that "always" would add. A command with a
// redirection yields an empty label, yet its prompt is saved and announced like the other.
// Permissions use the kind needsApproval, where a question uses needsInput.
TEST_F(SessionEventsTest, APermissionPromptOffersItsRuleAndNeedsApproval) {
    executor->handleEvent(Event{Event::Prompt{prompt("p1", "Bash", R"({"command":"git status"})")}}, session);
    executor->handleEvent(Event{Event::Prompt{prompt("p2", "Bash", R"({"command":"echo > x"})")}}, session);
    ASSERT_TRUE(runUntil([&] { return promptRecord("p1") && promptRecord("p2"); }));
    EXPECT_EQ(promptRecord("p1")->alwaysLabel, QStringLiteral("Bash: git status"));
    EXPECT_EQ(promptRecord("p1")->kind, ZRPrompt::Kind::permission);
    EXPECT_EQ(promptRecord("p2")->alwaysLabel, QString()) << "no rule would be offered";
    ASSERT_TRUE(waitForNotifications(2));
    for (const auto& note : records(ZRNotification::recordType)) EXPECT_EQ(note.string("kind"), QStringLiteral("needsApproval"));
}

TEST_F(SessionEventsTest, StatusAutoAllowAndAgentLifeGoToThePublisher) {
    PostWatch publish(publishRequested);
    executor->handleEvent(Event{Event::AgentAlive{true}}, session);
    EXPECT_TRUE(publisher->hostAgentSessions().contains(session));
    EXPECT_TRUE(publish.heard());
    executor->handleEvent(Event{Event::Status{ZRConversation::Status::waiting}}, session);
    EXPECT_EQ(publisher->sessionStatuses().value(session), ZRConversation::Status::waiting);
    executor->handleEvent(Event{Event::AutoAllowed{prompt("a1", "Bash", R"({"command":"ls"})")}}, session);
    EXPECT_EQ(executor->status(), QStringLiteral("Automatisch erlaubt: Bash ls"));
    // The status was waiting before. An automatic permission sets it back to running without a
    // status event of its own.
    EXPECT_EQ(publisher->sessionStatuses().value(session), ZRConversation::Status::running);
    executor->handleEvent(Event{Event::Status{ZRConversation::Status::idle}}, session);
    EXPECT_TRUE(publisher->sessionStatuses().contains(session)) << "idle stays as an entry";
    executor->handleEvent(Event{Event::AgentAlive{false}}, session);
    EXPECT_FALSE(publisher->hostAgentSessions().contains(session));
    // Gives stray saves a moment to land: none of these events may produce a prompt record or a
    // notification.
    settle(50);
    EXPECT_TRUE(records(ZRPrompt::recordType).empty());
    EXPECT_TRUE(records(ZRNotification::recordType).empty());
}

TEST_F(SessionEventsTest, AFailedAgentIsAnnounced) {
    executor->handleEvent(Event{Event::AgentFailed{}}, session);
    // No controller exists for this id, so there is no title or project to name; the failure must
    // be announced all the same.
    executor->handleEvent(Event{Event::AgentFailed{}}, QStringLiteral("ohne-controller"));
    ASSERT_TRUE(waitForNotifications(2));
    QStringList messages;
    for (const auto& note : records(ZRNotification::recordType)) {
        EXPECT_EQ(note.string("kind"), QStringLiteral("failed"));
        EXPECT_EQ(note.string("promptID"), QString());
        messages << note.string("conversationTitle").value_or("") + "|" + note.string("message").value_or("");
    }
    // The two notifications may be stored in either order. Sorting puts "Agent|" before "Erste
    // Frage|" and makes the comparison stable.
    messages.sort();
    const QString text = QStringLiteral("Der Agent wurde unerwartet beendet. Eine neue Nachricht startet ihn wieder.");
    EXPECT_EQ(messages, (QStringList{"Agent|" + text, "Erste Frage|Mein Projekt · Erste Frage\n" + text}));
}

TEST_F(SessionEventsTest, SavesOfOnePromptLandInOrder) {
    // The slow store wraps the fixture's own database, so promptRecord() and records() see what
    // this second executor saves.
    CloudStore slowStore(std::make_shared<SlowOpenSaves>(database));
    RemoteCommandExecutor slow(*publisher, *attachments, *alwaysAllow, slowStore, clock);
    slow.handleEvent(Event{Event::Prompt{prompt("o1", "Bash", R"({"command":"ls"})")}}, session);
    // handleEvent does not wait for the save, so the prompt is closed while its open record is
    // still being held back. The answered save has to queue behind it.
    slow.handleEvent(Event{Event::PromptClosed{"o1"}}, session);
    ASSERT_TRUE(waitForLog("Rückfrage o1 gespeichert (answered)", "cloud"));
    EXPECT_EQ(logLines("cloud").filter("Rückfrage o1").first(), QStringLiteral("Rückfrage o1 gespeichert (open)"));
    EXPECT_EQ(promptRecord("o1")->status, ZRPrompt::Status::answered);
    // Closed before its record existed: there was never anything on the phone to answer.
    EXPECT_EQ(records(ZRNotification::recordType).size(), 0);
}

// A failed save leaves no prompt without its record and none open for ever: it is made again
// before the next poll, and the phone hears of a prompt only once it can answer it.
TEST_F(SessionEventsTest, AFailedPromptSaveIsMadeAgainBeforeTheNextPoll) {
    // Just the next operation is refused, so the repeated save further down succeeds.
    database->failNextOperations(1, clouddb::CloudErrorCode::QuotaExceeded);
    executor->handleEvent(Event{Event::Prompt{prompt("f1", "Bash", R"({"command":"ls"})")}}, session);
    ASSERT_TRUE(runUntil([&] { return executor->status().startsWith("Rückfrage nicht gesendet: "); }));
    EXPECT_EQ(executor->status(),
              "Rückfrage nicht gesendet: " + clouddb::CloudError::defaultDescription(clouddb::CloudErrorCode::QuotaExceeded));
    EXPECT_EQ(logLines("cloud").filter("Rückfrage f1 NICHT gespeichert: ").size(), 1);
    EXPECT_TRUE(executor->prompts().contains("f1")) << "the prompt stays open";
    // The condition is never true, so this simply waits 200 ms with the event loop running. The
    // save must not be repeated by itself in that time.
    runUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_FALSE(promptRecord("f1"));
    EXPECT_EQ(records(ZRNotification::recordType).size(), 0) << "nothing to answer yet";

    runTask(executor->poll());
    // No wait is needed for the record: it is saved by the time the task of poll() is done. The
    // notification may come a little later.
    ASSERT_TRUE(promptRecord("f1"));
    EXPECT_EQ(promptRecord("f1")->status, ZRPrompt::Status::open);
    ASSERT_TRUE(waitForNotifications(1));
    EXPECT_EQ(records(ZRNotification::recordType).front().string("promptID"), QStringLiteral("f1"));

    // Closed while the database refuses: answered at the next poll, not left open.
    database->failNextOperations(1, clouddb::CloudErrorCode::QuotaExceeded);
    executor->handleEvent(Event{Event::PromptClosed{"f1"}}, session);
    // The log lines add up: one refusal from the open save and one from this one.
    ASSERT_TRUE(runUntil([&] { return logLines("cloud").filter("Rückfrage f1 NICHT gespeichert: ").size() == 2; }));
    EXPECT_EQ(promptRecord("f1")->status, ZRPrompt::Status::open);
    runTask(executor->poll());
    EXPECT_EQ(promptRecord("f1")->status, ZRPrompt::Status::answered);
    // A further poll finds nothing left to save. Repeating the answered save would add a second
    // log line.
    runTask(executor->poll());
    EXPECT_EQ(logLines("cloud").filter("Rückfrage f1 gespeichert (answered)").size(), 1) << "saved once, then left alone";
    EXPECT_EQ(records(ZRNotification::recordType).size(), 1);
}

// A prompt closed before its failed "open" could be saved again is saved answered only, and
// its notification, of a question nobody can answer any more, never goes out.
TEST_F(SessionEventsTest, APromptClosedBeforeItsRecordExistedIsNeverAnnounced) {
    database->failNextOperations(1, clouddb::CloudErrorCode::QuotaExceeded);
    executor->handleEvent(Event{Event::Prompt{prompt("f2", "Bash", R"({"command":"ls"})")}}, session);
    ASSERT_TRUE(runUntil([&] { return logLines("cloud").filter("Rückfrage f2 NICHT gespeichert: ").size() == 1; }));
    executor->handleEvent(Event{Event::PromptClosed{"f2"}}, session);
    // The refusal was used up by the open save, so closing the prompt saves it at once, without
    // waiting for a poll.
    ASSERT_TRUE(waitForLog("Rückfrage f2 gespeichert (answered)", "cloud"));
    runTask(executor->poll());
    EXPECT_EQ(promptRecord("f2")->status, ZRPrompt::Status::answered);
    // A failed save is logged as "f2 NICHT gespeichert" and does not match this filter. One hit
    // means that the answered state was saved and the open one never was.
    EXPECT_EQ(logLines("cloud").filter("Rückfrage f2 gespeichert").size(), 1);
    // A fixed wait again, so that a late notification would be noticed.
    runUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(records(ZRNotification::recordType).size(), 0);
}

} // namespace
