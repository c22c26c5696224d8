/*
 * Drives a RemoteSessionController against a scripted agent process and checks both ends: the
 * events the controller reports, flattened to strings, and the options and stdin lines the agent
 * recorded. A test sets the script, builds the controller, runs its tasks with runTask and waits
 * for an event or a number of agent lines before it compares. take() empties the shared event
 * list, so a comparison covers what happened since the previous take(). The last two tests need no
 * agent and check how an answer payload is turned into a decision.
 */
#include "remote/sessions/RemoteSessionController.h"

#include "remote/RemoteTestSupport.h"
#include "agent/session/AgentSessionError.h"
#include "agent/allow/AlwaysAllowStore.h"
#include "platform/Json.h"
#include "cloud/settings/SessionSettings.h"
#include "remote/attachments/AttachmentStore.h"
#include "remote/executor/RemoteCommandError.h"

#include <QFileInfo>
#include <QJsonArray>

#include <sys/stat.h>

using namespace pontavo;
using namespace pontavo::test;

namespace {

using Event = RemoteSessionController::Event;

// Turning each event into one short string lets a test compare a whole sequence as a QStringList
// and read a mismatch at a glance. Prompt events keep their request id, so a prompt with requestID
// "r1" becomes "prompt(r1)", while settingsChanged and agentFailed carry no detail. std::visit
// needs an overload for every payload type, so a new event type does not compile until it gets one
// here.
QString describe(const Event& event) {
    struct Visitor {
        QString operator()(const Event::Status& e) const {
            switch (e.status) {
            case ZRConversation::Status::idle:
                // The interrupted flag shows up for idle alone; a running or waiting status with
                // the flag set would read the same as one without it.
                return e.interrupted ? QStringLiteral("status(idle, interrupted)") : QStringLiteral("status(idle)");
            case ZRConversation::Status::running: return QStringLiteral("status(running)");
            case ZRConversation::Status::waiting: return QStringLiteral("status(waiting)");
            }
            // Reached for a value outside the three statuses; the null string then differs from
            // every expected entry.
            return QString();
        }
        QString operator()(const Event::Prompt& e) const { return "prompt(" + e.prompt.requestID + ")"; }
        QString operator()(const Event::PromptClosed& e) const { return "promptClosed(" + e.requestID + ")"; }
        QString operator()(const Event::AgentAlive& e) const {
            return e.alive ? QStringLiteral("agentAlive(true)") : QStringLiteral("agentAlive(false)");
        }
        QString operator()(const Event::AutoAllowed& e) const { return "autoAllowed(" + e.prompt.requestID + ")"; }
        QString operator()(const Event::SettingsChanged&) const { return QStringLiteral("settingsChanged"); }
        QString operator()(const Event::AgentFailed&) const { return QStringLiteral("agentFailed"); }
    };
    return std::visit(Visitor{}, event.payload);
}

// A fixed id, so that the agent's --resume and --session-id values and the key of the stored
// settings can be compared exactly.
const QString kSession = QStringLiteral("5B1E2C3D-0000-4000-8000-00000000AB01");
// The command in here is what a rule is built from: "always" on this input stores the rule "git
// status" for Bash, and a stored rule with that text matches it.
const QString kBashInput = QStringLiteral(R"({"command":"git status"})");

// The store and the event list belong to the fixture, while each test holds its controller as a
// local. The controller keeps a reference to the store and a callback that captures the fixture,
// so it must not outlive either.
class RemoteSessionControllerTest : public FakeAgentTest {
protected:
    void SetUp() override {
        FakeAgentTest::SetUp();
        // root() is used after the base SetUp has run. The folder is really created because the
        // agent is started with it as its working directory.
        project = root() + QStringLiteral("/Projekt");
        QDir().mkpath(project);
        // Built here and not as a plain member, so that its constructor runs after the base SetUp.
        alwaysAllow = std::make_unique<AlwaysAllowStore>();
    }

    // By default this gives a controller for an existing conversation with no model chosen. With
    // startsNew set, the first agent is started with --session-id instead of --resume.
    std::shared_ptr<RemoteSessionController> controller(bool startsNew = false, std::optional<QString> model = {}) {
        RemoteSessionController::Settings settings{
            .session = SessionSummary{.id = kSession, .title = QStringLiteral("Titel")},
            .projectPath = project,
            .model = std::move(model),
            .mode = QStringLiteral("manual"),
            .startsNewSession = startsNew,
        };
        // The event is described inside the callback, so nothing refers to it after the call and
        // the list keeps the order of reporting.
        return std::make_shared<RemoteSessionController>(std::move(settings), *alwaysAllow,
                                                         [this](const Event& e) { events.append(describe(e)); });
    }

    // The events reported since the last call.
    QStringList take() { return std::exchange(events, {}); }
    // This looks at everything not yet taken, so a leftover event with the same text ends the wait
    // at once. Call take() first when that could happen.
    bool waitForEvent(const QString& event) { return runUntil([&] { return events.contains(event); }); }

    QString project;
    std::unique_ptr<AlwaysAllowStore> alwaysAllow;
    QStringList events;
};

// Each round starts two agents, because the script lets an agent exit after one turn. An existing
// conversation passes --resume both times. A new one passes --session-id the first time and
// --resume the second, since by then the conversation exists.
TEST_F(RemoteSessionControllerTest, StartsResumingOrCreatingAndResumesAfterTheFirstDelivery) {
    // Each agent reads one message, ends its turn and exits.
    agentScript({"read", resultLine()});
    for (const bool startsNew : {false, true}) {
        SCOPED_TRACE(startsNew ? "new conversation" : "existing conversation");
        // The record collects the options of successive agents. Without removing it, the second
        // round would also count the two starts of the first.
        QFile::remove(recordFile);
        auto c = controller(startsNew, QStringLiteral("opus"));
        runTask(c->send(QStringLiteral("Hallo"), {}));
        // Waiting for the count and not for "status(idle)", because that text comes twice: once
        // when the turn ends and again after the agent has exited.
        ASSERT_TRUE(runUntil([&] { return events.size() == 5; }));
        EXPECT_EQ(take(), (QStringList{"agentAlive(true)", "status(running)", "status(idle)", "agentAlive(false)",
                                       "status(idle)"}));
        EXPECT_FALSE(c->agent());
        // For a new conversation this flag has to be cleared by the first delivery, or the next
        // start would try to create the same session again.
        EXPECT_FALSE(c->startsNewSession());

        runTask(c->send(QStringLiteral("Weiter"), {}));
        ASSERT_TRUE(runUntil([&] { return events.size() == 5; }));
        // The second run's events are dropped here so that the next round counts to five from an
        // empty list.
        take();
        const AgentRecord r = agentRecord();
        EXPECT_EQ(r.optionValues("--resume"), startsNew ? QStringList{kSession} : (QStringList{kSession, kSession}));
        EXPECT_EQ(r.optionValues("--session-id"), startsNew ? QStringList{kSession} : QStringList{});
        EXPECT_EQ(r.optionValues("--model"), (QStringList{"opus", "opus"}));
        EXPECT_EQ(r.optionValues("--add-dir"), (QStringList{AttachmentStore::folderURL(), AttachmentStore::folderURL()}));
        EXPECT_EQ(r.cwd, project);
        // Mode and model were handed in through Settings and never set by a call, so these two
        // lines show that sending stores them for the session.
        EXPECT_EQ(sessionSetting(kModeSettingsKey, kSession), QStringLiteral("manual"));
        EXPECT_EQ(sessionSetting(kModelSettingsKey, kSession), QStringLiteral("opus"));
    }
    struct stat folder {};
    ASSERT_EQ(::stat(QFile::encodeName(AttachmentStore::folderURL()).constData(), &folder), 0);
    // The mask removes the file type bits from st_mode. What remains must be 0700: the owner has
    // full access, group and others have none.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

// The script holds no result line, so the turn started by the first message stays open for the
// whole test. That is what makes the second and third messages queued ones.
TEST_F(RemoteSessionControllerTest, MessageCarriesAttachmentLinesAndImages) {
    agentScript({"read", "read", "read", "drain"});
    // The contents are not real image data, so the media types expected below cannot come from the
    // bytes. The upper-case endings check that Bild.PNG still counts as image/png and Foto.JPG as
    // image/jpeg.
    const QString png = writeFile(root() + "/a/Bild.PNG", "png-bytes");
    const QString jpg = writeFile(root() + "/a/Foto.JPG", "jpg-bytes");
    const QString heic = writeFile(root() + "/a/Foto.heic", "heic-bytes");
    const QString doc = writeFile(root() + "/a/Notiz.txt", "text");
    auto c = controller();
    using K = ZRAttachment::Kind;
    runTask(c->send(QString(), {{"Bild.PNG", K::image, png}, {"Notiz.txt", K::file, doc}}));
    runTask(c->send(QStringLiteral("Schau"), {{"Foto.JPG", K::image, jpg}, {"weg.png", K::image, root() + "/a/weg.png"},
                                             {"Foto.heic", K::image, heic}}));
    runTask(c->send(QStringLiteral("Nur Text"), {}));
    ASSERT_TRUE(waitForAgentLines(3));
    const QList<QJsonObject> lines = agentRecord().stdinObjects();

    const QJsonArray first = lines[0]["message"]["content"].toArray();
    // Two attachments, but one image block and one text block: the text file is mentioned by its
    // path and its content is not sent.
    ASSERT_EQ(first.size(), 2);
    EXPECT_EQ(first[0]["source"]["media_type"].toString(), "image/png");
    EXPECT_EQ(QByteArray::fromBase64(first[0]["source"]["data"].toString().toLatin1()), "png-bytes");
    // The message text was empty, so the attachment lines start the block with no blank line
    // before them.
    EXPECT_EQ(first[1]["text"].toString(),
              "[Anhang: Bild.PNG → " + png + "]\n[Anhang: Notiz.txt → " + doc + "]");

    // An image that cannot be read keeps its line and sends no image.
    const QJsonArray second = lines[1]["message"]["content"].toArray();
    // Three attachments give two image blocks plus the text. weg.png was never written, so it adds
    // nothing but its line, and the images that could be read keep their order.
    ASSERT_EQ(second.size(), 3);
    EXPECT_EQ(second[0]["source"]["media_type"].toString(), "image/jpeg");
    EXPECT_EQ(second[1]["source"]["media_type"].toString(), "image/jpeg");
    // Here there is a message text, so a blank line separates it from the attachment lines, which
    // follow the order of the attachments.
    EXPECT_EQ(second[2]["text"].toString(), "Schau\n\n[Anhang: Foto.JPG → " + jpg + "]\n[Anhang: weg.png → " + root() +
                                                "/a/weg.png]\n[Anhang: Foto.heic → " + heic + "]");

    // Without attachments the content is a plain string and not an array of blocks.
    EXPECT_EQ(lines[2]["message"]["content"].toString(), "Nur Text");
    // The turn never ended, so the later messages jump the queue.
    EXPECT_FALSE(lines[0].contains("priority"));
    EXPECT_EQ(lines[1]["priority"].toString(), "next");
    EXPECT_EQ(lines[2]["priority"].toString(), "next");
    // Every send reports running, even if the turn is running already; the agent itself comes
    // alive once.
    EXPECT_EQ(take(), (QStringList{"agentAlive(true)", "status(running)", "status(running)", "status(running)"}));
}

// Three prompts are opened and then answered out of order, r2, r3, r1. The status must stay
// waiting while 2 and then 1 are left, and return to running with the last one. The three reads in
// the script take the three answers, and the result line follows so that the turn can end.
TEST_F(RemoteSessionControllerTest, PromptsStayOpenUntilAnsweredAndWaitWhileOthersAreOpen) {
    agentScript({"read", controlRequestLine("r1", "Bash", kBashInput),
                 controlRequestLine("r2", "AskUserQuestion", R"({"questions":[{"question":"Farbe?","options":[]}]})"),
                 controlRequestLine("r3", "Write", R"({"file_path":"/etc/x"})"), "read", "read", "read", resultLine(),
                 "drain"});
    auto c = controller();
    runTask(c->send(QStringLiteral("Los"), {}));
    ASSERT_TRUE(runUntil([&] { return c->openPrompts().size() == 3; }));
    // The waiting status is reported again for each new prompt, not just for the first.
    EXPECT_EQ(take(), (QStringList{"agentAlive(true)", "status(running)", "prompt(r1)", "status(waiting)", "prompt(r2)",
                                   "status(waiting)", "prompt(r3)", "status(waiting)"}));

    // The events are compared straight after the task, without a wait, so closing the prompt and
    // the new status must be reported by the time answer() completes.
    runTask(c->answer("r2", R"({"answers":{"Farbe?":"Blau"}})"));
    EXPECT_EQ(take(), (QStringList{"promptClosed(r2)", "status(waiting)"}));
    // "always" is sent along with a refusal on purpose: the check of the rules below would show it
    // if Write had got one.
    runTask(c->answer("r3", R"({"allow":false,"always":true})"));
    EXPECT_EQ(take(), (QStringList{"promptClosed(r3)", "status(waiting)"}));
    runTask(c->answer("r1", R"({"allow":true,"always":true})"));
    // The agent ends its turn as soon as it has the last answer: wait for that, then see it all.
    ASSERT_TRUE(waitForEvent("status(idle)"));
    EXPECT_EQ(take(), (QStringList{"promptClosed(r1)", "status(running)", "status(idle)"}));

    ASSERT_TRUE(waitForAgentLines(4));
    const QList<QJsonObject> lines = agentRecord().stdinObjects();
    auto reply = [](const QJsonObject& line) { return line["response"]["response"].toObject(); };
    EXPECT_EQ(lines[1]["response"]["request_id"].toString(), "r2");
    EXPECT_EQ(reply(lines[1])["updatedInput"].toObject()["answers"].toObject(), (QJsonObject{{"Farbe?", "Blau"}}));
    EXPECT_EQ(reply(lines[2])["behavior"].toString(), "deny");
    EXPECT_EQ(reply(lines[2])["message"].toString(), "Der Nutzer hat abgelehnt.");
    EXPECT_EQ(reply(lines[3])["behavior"].toString(), "allow");
    // A plain allow sends the tool's own input back as updatedInput, unchanged.
    EXPECT_EQ(reply(lines[3])["updatedInput"].toObject(), (QJsonObject{{"command", "git status"}}));
    // Only the allowed permission with "always" added a rule.
    EXPECT_EQ(alwaysAllow->rules(), (QList<AllowRule>{AllowRule{project, "Bash", QStringLiteral("git status")}}));

    // An answered prompt is gone, so a second answer to the same id is refused.
    EXPECT_THROW(runTask(c->answer("r1", R"({"allow":true})")), RemoteCommandError);
}

// Three ways to fail: text that is not JSON, an answer value that is a number with no "allow" to
// fall back on, and an id that no prompt has. None of them may report an event or close r1, so
// that a proper answer can still follow.
TEST_F(RemoteSessionControllerTest, MalformedAnswersLeaveThePromptOpen) {
    agentScript({"read", controlRequestLine("r1", "Bash", kBashInput), "drain"});
    auto c = controller();
    runTask(c->send(QStringLiteral("Los"), {}));
    ASSERT_TRUE(waitForEvent("status(waiting)"));
    take();
    EXPECT_THROW(runTask(c->answer("r1", "{kaputt")), JsonError);
    EXPECT_THROW(runTask(c->answer("r1", R"({"answers":{"a":1}})")), RemoteCommandError);
    EXPECT_THROW(runTask(c->answer("unbekannt", R"({"allow":true})")), RemoteCommandError);
    EXPECT_TRUE(take().isEmpty());
    EXPECT_EQ(c->openPrompts().count("r1"), 1u);
}

// The input "[1]" is valid JSON but no object, so it holds no command to build a rule from. The
// permission is still granted and the array goes back to the agent as it came.
TEST_F(RemoteSessionControllerTest, AlwaysOnAPromptWithoutObjectInputAllowsWithoutRule) {
    agentScript({"read", controlRequestLine("r1", "Bash", "[1]"), "read", "drain"});
    auto c = controller();
    runTask(c->send(QStringLiteral("Los"), {}));
    ASSERT_TRUE(waitForEvent("status(waiting)"));
    runTask(c->answer("r1", R"({"allow":true,"always":true})"));
    EXPECT_TRUE(alwaysAllow->rules().isEmpty());
    ASSERT_TRUE(waitForAgentLines(2));
    const QJsonObject reply = agentRecord().stdinObjects()[1]["response"].toObject()["response"].toObject();
    EXPECT_EQ(reply["updatedInput"].toArray(), QJsonArray{1});
}

// The stored rule has the same project, tool and command as the request. The controller replies by
// itself, so neither a prompt nor a waiting status may appear among the events.
TEST_F(RemoteSessionControllerTest, RuleMatchIsAllowedAtOnceWithoutAPrompt) {
    alwaysAllow->add({AllowRule{project, "Bash", QStringLiteral("git status")}});
    agentScript({"read", controlRequestLine("r1", "Bash", kBashInput), "read", "drain"});
    auto c = controller();
    runTask(c->send(QStringLiteral("Los"), {}));
    ASSERT_TRUE(waitForAgentLines(2));
    const QJsonObject reply = agentRecord().stdinObjects()[1]["response"].toObject();
    EXPECT_EQ(reply["request_id"].toString(), "r1");
    EXPECT_EQ(reply["response"]["behavior"].toString(), "allow");
    EXPECT_EQ(take(), (QStringList{"agentAlive(true)", "status(running)", "autoAllowed(r1)"}));
    EXPECT_TRUE(c->openPrompts().empty());
}

// Covers three ways a prompt closes without an answer: the agent withdraws it (r2), its turn ends
// (r1), or the agent exits (r3 and r4).
TEST_F(RemoteSessionControllerTest, TurnEndsAndExitsClosePrompts) {
    agentScript({"read", controlRequestLine("r1", "Bash", kBashInput), controlRequestLine("r2", "Bash", kBashInput),
                 R"(out {"type":"control_cancel_request","request_id":"r2"})", resultLine(true), "read",
                 controlRequestLine("r3", "Bash", kBashInput), controlRequestLine("r4", "Bash", kBashInput), "exit 1"});
    auto c = controller();
    runTask(c->send(QStringLiteral("Eins"), {}));
    ASSERT_TRUE(waitForEvent("status(idle)"));
    // After r2 is withdrawn the status is still waiting, because r1 is open. The end of the turn
    // closes r1 and goes straight to idle, with no running in between.
    EXPECT_EQ(take(), (QStringList{"agentAlive(true)", "status(running)", "prompt(r1)", "status(waiting)", "prompt(r2)",
                                   "status(waiting)", "promptClosed(r2)", "status(waiting)", "promptClosed(r1)",
                                   "status(idle)"}));
    EXPECT_TRUE(c->agent()) << "a finished turn keeps the agent";
    EXPECT_FALSE(c->isTurnRunning());

    runTask(c->send(QStringLiteral("Zwei"), {}));
    ASSERT_TRUE(waitForEvent("agentAlive(false)"));
    // The wait ends at agentAlive(false), yet the comparison below also expects the idle status
    // after it. The controller therefore has to report the two closely enough together that both
    // are in the list by now.
    const QStringList exit = take();
    EXPECT_EQ(exit.mid(0, 6), (QStringList{"status(running)", "prompt(r3)", "status(waiting)", "prompt(r4)",
                                           "status(waiting)", "promptClosed(r3)"}));
    // The order matters to whoever listens: the open prompts are closed first, then the failure is
    // reported, then the agent is gone, and idle comes last.
    EXPECT_EQ(exit.mid(6), (QStringList{"promptClosed(r4)", "agentFailed", "agentAlive(false)", "status(idle)"}));
    EXPECT_THROW(runTask(c->answer("r3", R"({"allow":true})")), RemoteCommandError);
}

TEST_F(RemoteSessionControllerTest, AMessageSentDuringATurnKeepsItRunningUntilTheResultThatAnswersIt) {
    // Today's agent answers the queued message with a turn and a result of its own.
    qputenv("FAKE_AGENT_MODE", "current");
    agentScript({"read", "read", resultLine(), "sleep 200", "drain"});
    auto c = controller();
    runTask(c->send(QStringLiteral("Eins"), {}));
    runTask(c->send(QStringLiteral("Zwei"), {}));
    ASSERT_TRUE(waitForEvent("status(idle)"));
    // The first two running statuses come from the two sends. The third comes when a result
    // arrives while "Zwei" is still unanswered, and idle follows when that message has its own
    // result.
    EXPECT_EQ(take(), (QStringList{"agentAlive(true)", "status(running)", "status(running)", "status(running)", "status(idle)"}));
    EXPECT_FALSE(c->isTurnRunning());

    // The next message is a turn of its own again, without the priority flag.
    runTask(c->send(QStringLiteral("Drei"), {}));
    ASSERT_TRUE(waitForAgentLines(3));
    EXPECT_FALSE(agentRecord().stdinObjects()[2].contains("priority"));
}

// The interruption belongs to one turn. The same controller and the same agent then run a second
// turn, whose end must be a plain idle, so the mark may not be carried over.
TEST_F(RemoteSessionControllerTest, AnInterruptedTurnEndsAsInterruptedAndTheNextOneDoesNot) {
    agentScript({"read", "expect interrupt", "respond", resultLine(), "read", resultLine(), "drain"});
    auto c = controller();
    EXPECT_THROW(runTask(c->interrupt()), RemoteCommandError) << "no agent runs yet";
    runTask(c->send(QStringLiteral("Eins"), {}));
    runTask(c->interrupt());
    ASSERT_TRUE(waitForEvent("status(idle, interrupted)"));
    runTask(c->send(QStringLiteral("Zwei"), {}));
    // The list still holds "status(idle, interrupted)", but contains() compares whole strings, so
    // that entry does not end this wait.
    ASSERT_TRUE(waitForEvent("status(idle)"));
    EXPECT_EQ(take(), (QStringList{"agentAlive(true)", "status(running)", "status(idle, interrupted)", "status(running)",
                                   "status(idle)"}));
}

// The exit comes after the result and with code 0, so no agentFailed is expected. Idle is reported
// a second time after the agent is gone, although the turn had already ended.
TEST_F(RemoteSessionControllerTest, ExitBetweenTurnsIsNoFailure) {
    agentScript({"read", resultLine(), "exit 0"});
    auto c = controller();
    runTask(c->send(QStringLiteral("Eins"), {}));
    ASSERT_TRUE(runUntil([&] { return events.size() == 5; }));
    EXPECT_EQ(take(), (QStringList{"agentAlive(true)", "status(running)", "status(idle)", "agentAlive(false)",
                                   "status(idle)"}));
}

// The agent exits without reading anything. Whether send() throws depends on which comes first,
// the write or the exit, so both are accepted; the events must be the same either way and must not
// leave the turn running.
TEST_F(RemoteSessionControllerTest, AnAgentThatEndsAtOnceEndsTheTurnItWasStartedFor) {
    agentScript({"exit 1"});
    auto c = controller();
    try {
        runTask(c->send(QStringLiteral("Hallo"), {}));
    } catch (const std::exception&) {
        // The message may find the agent gone already.
    }
    ASSERT_TRUE(waitForEvent("agentAlive(false)"));
    EXPECT_EQ(take(), (QStringList{"agentAlive(true)", "status(running)", "agentFailed", "agentAlive(false)", "status(idle)"}));
    EXPECT_FALSE(c->isTurnRunning());
}

// The same setter works in two ways. Without an agent the value is stored and used as an option at
// the next start; with a running agent it is also sent as a control request on stdin.
TEST_F(RemoteSessionControllerTest, SettingsArePersistedAndReachARunningAgent) {
    agentScript({"read", "read", "read", "drain"});
    auto c = controller();
    runTask(c->setModel(QStringLiteral("sonnet")));
    // settingsChanged stands alone here, which shows that setting a model does not start an agent.
    EXPECT_EQ(take(), QStringList{"settingsChanged"});
    EXPECT_EQ(sessionSetting(kModelSettingsKey, kSession), QStringLiteral("sonnet"));
    runTask(c->send(QStringLiteral("Los"), {}));
    ASSERT_TRUE(waitForAgentLines(1));
    EXPECT_EQ(agentRecord().optionValues("--model"), QStringList{"sonnet"});
    runTask(c->setModel(QStringLiteral("opus")));
    runTask(c->setMode(QStringLiteral("plan")));
    EXPECT_EQ(sessionSetting(kModeSettingsKey, kSession), QStringLiteral("plan"));
    // Three lines: the message, then set_model and set_permission_mode in the order of the two
    // calls.
    ASSERT_TRUE(waitForAgentLines(3));
    const QList<QJsonObject> lines = agentRecord().stdinObjects();
    EXPECT_EQ(lines[1]["request"].toObject(), (QJsonObject{{"subtype", "set_model"}, {"model", "opus"}}));
    EXPECT_EQ(lines[2]["request"].toObject(), (QJsonObject{{"subtype", "set_permission_mode"}, {"mode", "plan"}}));
}

// Any other text as a mode could switch off every permission prompt of the next agent.
TEST_F(RemoteSessionControllerTest, OnlyThePhonesThreeModesReachTheAgent) {
    agentScript({"read", "read", "drain"});
    auto c = controller();
    // "Plan" shows that the comparison is case-sensitive, and the empty text that it is refused
    // and not taken as a default.
    for (const char* mode : {"bypassPermissions", "acceptEdits", "Plan", ""}) {
        SCOPED_TRACE(mode);
        try {
            runTask(c->setMode(QString::fromLatin1(mode)));
            // ADD_FAILURE records the failure without leaving the test, so the remaining modes are
            // still tried.
            ADD_FAILURE() << "taken";
        } catch (const RemoteCommandError& e) {
            EXPECT_EQ(e.code(), RemoteCommandError::Code::unknownMode);
            EXPECT_EQ(e.localizedDescription(), QStringLiteral("Diesen Modus kennt der Host nicht."));
        }
    }
    EXPECT_TRUE(take().isEmpty());
    // Nothing is stored at this point, not even the "manual" the controller was built with: a
    // refused mode leaves no trace, and the given one is stored once a message is sent.
    EXPECT_EQ(sessionSetting(kModeSettingsKey, kSession), std::nullopt);
    runTask(c->send(QStringLiteral("Los"), {}));
    // Refused with a running agent too. Two stdin lines below prove that the text never reached
    // it.
    EXPECT_THROW(runTask(c->setMode(QStringLiteral("bypassPermissions"))), RemoteCommandError);
    runTask(c->setMode(QStringLiteral("plan")));
    ASSERT_TRUE(waitForAgentLines(2));
    const QList<QJsonObject> lines = agentRecord().stdinObjects();
    EXPECT_EQ(lines.size(), 2); // the message and the one valid change
    EXPECT_EQ(lines.last()["request"].toObject(), (QJsonObject{{"subtype", "set_permission_mode"}, {"mode", "plan"}}));
    EXPECT_EQ(agentRecord().optionValues("--permission-mode"), QStringList{"manual"});

    // A mode handed in from elsewhere (a stored setting of an older host) starts as "auto".
    RemoteSessionController stored({.session = SessionSummary{.id = kSession}, .mode = "bypassPermissions"},
                                   *alwaysAllow, {});
    EXPECT_EQ(stored.mode(), QStringLiteral("auto"));
}

// The agent is looked up through PATH, so replacing it makes the start fail. send() must throw
// before anything is reported; otherwise a listener would see a running turn that nothing ever
// ends.
TEST_F(RemoteSessionControllerTest, FailedStartReportsNothingAndTriesAgain) {
    qputenv("PATH", "/usr/bin:/bin"); // no agent to be found
    auto c = controller();
    EXPECT_ANY_THROW(runTask(c->send(QStringLiteral("Los"), {})));
    EXPECT_TRUE(take().isEmpty());
    EXPECT_FALSE(c->agent());
    EXPECT_FALSE(c->isTurnRunning());
}

// The outcome text says which branch of the test a payload must end in. A branch compares it with
// its own name, so landing in the wrong one fails.
struct DecisionCase {
    const char* name;
    const char* payload;
    const char* outcome; // "allow", "allow answers", "deny", "invalidAnswer", "json", "input"
};

TEST(AgentDecisionTest, ReadsTheAnswerPayload) {
    // The input is an object, so answers can be added to it; the array input below has no place
    // for them.
    const AgentPrompt question{.requestID = "r", .toolName = "AskUserQuestion", .inputJSON = R"({"questions":[]})"};
    const AgentPrompt arrayInput{.requestID = "r", .toolName = "AskUserQuestion", .inputJSON = "[]"};
    // "answers" counts when its values are strings, and then wins over "allow". Otherwise "allow"
    // decides, and it has to be a real boolean: {"Q":1} with "allow":true is an allow, while
    // "allow":"true" is invalid. Numbers, null and arrays are valid JSON of the wrong shape and
    // give invalidAnswer; broken or empty text gives JsonError.
    const std::vector<DecisionCase> cases{
        {"answers", R"({"answers":{"Q":"A"}})", "allow answers"},
        {"answers win over allow", R"({"answers":{"Q":"A"},"allow":false})", "allow answers"},
        {"allow", R"({"allow":true})", "allow"},
        {"deny ignores always", R"({"allow":false,"always":true})", "deny"},
        {"answers with a number, no allow", R"({"answers":{"Q":1}})", "invalidAnswer"},
        {"answers with a number, allow", R"({"answers":{"Q":1},"allow":true})", "allow"},
        {"allow as text", R"({"allow":"true"})", "invalidAnswer"},
        {"empty object", "{}", "invalidAnswer"},
        {"array", R"([{"allow":true}])", "invalidAnswer"},
        {"string", R"("allow")", "invalidAnswer"},
        {"number", "1", "invalidAnswer"},
        {"null", "null", "invalidAnswer"},
        {"syntax error", R"({"allow":)", "json"},
        {"empty text", "", "json"},
    };
    for (const DecisionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString outcome = QString::fromLatin1(c.outcome);
        try {
            const AgentDecision d = agentDecision(question, QString::fromUtf8(c.payload));
            if (outcome == u"allow answers") {
                ASSERT_TRUE(d.isAllow());
                // The answers are added beside the existing "questions" key. The comparison is by
                // bytes, so key order and the lack of spaces count as well.
                EXPECT_EQ(d.asAllow()->updatedInput, QByteArray(R"({"answers":{"Q":"A"},"questions":[]})"));
            } else if (outcome == u"allow") {
                EXPECT_EQ(d, AgentDecision::allow());
            } else {
                // Whatever returned a decision and is not an allow has to be a refusal. A payload
                // expected to throw that returns a decision instead fails here.
                EXPECT_EQ(outcome, u"deny");
                EXPECT_EQ(d, AgentDecision::deny("Der Nutzer hat abgelehnt."));
            }
        } catch (const RemoteCommandError& e) {
            EXPECT_EQ(outcome, u"invalidAnswer");
            EXPECT_EQ(e.code(), RemoteCommandError::Code::invalidAnswer);
        } catch (const JsonError&) {
            EXPECT_EQ(outcome, u"json");
        }
    }
    // The same payload as in the first case; the prompt's array input alone makes the difference,
    // and the error type differs from that of a bad payload.
    EXPECT_THROW(agentDecision(arrayInput, R"({"answers":{"Q":"A"}})"), AgentSessionError);
}

// Both values must be the boolean true, so "always":1 does not count. Broken JSON and a bare array
// give false and no exception, which would fail this test.
TEST(AgentDecisionTest, AlwaysOnlyWithAllowTrueAndAlwaysTrue) {
    const std::vector<std::pair<const char*, bool>> cases{
        {R"({"allow":true,"always":true})", true}, {R"({"allow":true,"always":false})", false},
        {R"({"allow":true,"always":1})", false},   {R"({"allow":false,"always":true})", false},
        {R"({"always":true})", false},             {"{kaputt", false},
        {R"([true])", false},
    };
    for (const auto& [payload, expected] : cases) EXPECT_EQ(wantsAlwaysAllow(payload), expected) << payload;
}

} // namespace
