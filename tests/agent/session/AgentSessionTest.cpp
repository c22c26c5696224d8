/*
 * Runs AgentSession against a scripted fake agent process and compares three views of one run: the
 * events the session hands out, the stdin lines and arguments the fake recorded, and the host's
 * log. The fixture writes the script and builds the launch, a Consumer drains the event queue on
 * the main thread, and the test body sends messages at points the script waits for. Records are
 * read once the stream has ended, because by then the fake has taken in the input its script asked
 * for. Log lines are polled for where they can arrive later than the events. Clock-driven
 * behaviour is tested with a manual clock, so thirty seconds of silence cost no real time.
 */
#include "agent/AgentTestSupport.h"
#include "agent/launch/AgentLauncher.h"
#include "agent/session/AgentSession.h"
#include "agent/session/AgentWriteError.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/async/Spawn.h"
#include "support/Async.h"
#include "support/FakeAgent.h"
#include "support/Hermetic.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <csignal>

using namespace pontavo;
using namespace pontavo::test;
using namespace std::chrono_literals;

namespace {

using Record = FakeAgentRecord;

// Reads the event stream on the main thread into a list, like an owner would.
struct Consumer {
    // Held through shared pointers because the reading coroutine keeps its own copies: if a failed
    // ASSERT leaves the test early, the coroutine can still write here after the Consumer is gone.
    std::shared_ptr<std::vector<AgentEvent>> events = std::make_shared<std::vector<AgentEvent>>();
    std::shared_ptr<bool> done = std::make_shared<bool>(false);

    // Captures the queue and the two pointers, not this, so the loop does not depend on the
    // Consumer's lifetime.
    explicit Consumer(std::shared_ptr<EventQueue<AgentEvent>> queue) {
        spawn([queue, events = events, done = done]() -> Task<void> {
            while (true) {
                // Named first: GCC 12 and co_await temporaries (CONTRIBUTING.md).
                Task<std::optional<AgentEvent>> next = queue->next();
                std::optional<AgentEvent> event = co_await std::move(next);
                // An empty optional marks the end of the stream. The flag is set only after that,
                // so once waitForEnd succeeds the list holds everything the stream delivered.
                if (!event) break;
                events->push_back(std::move(*event));
            }
            *done = true;
        });
    }
    QStringList described() const { return describeEvents(*events); }
    // Compares whole descriptions, not parts of them: "finished(ok Fertig)" matches, "finished"
    // alone does not.
    bool has(const QString& description) const { return described().contains(description); }
    // Searches the entire list from its start, so an event that was already seen satisfies it at
    // once. It cannot be used to wait for a second "started(sess-1)", for example.
    bool waitFor(const QString& description) { return runUntil([&] { return has(description); }); }
    bool waitForEnd() { return runUntil([&] { return *done; }); }
};

class AgentSessionTest : public HermeticTest {
protected:
    // The base set-up comes first, since the log file and the project folder are both placed under
    // root(). The blank in the folder name makes the tests cover paths with spaces.
    void SetUp() override {
        HermeticTest::SetUp();
        log = std::make_unique<LogCapture>(root() + "/host.log");
        project = root() + "/Projekt Eins";
        QDir().mkpath(project);
    }

    // The fake behaves like today's agent program.
    AgentLaunch launch(const QStringList& script, QStringList arguments = {}) {
        // The counter goes up before use, so the first launch of a test gets script-1 and record-1
        // and the second script-2 and record-2. Two agents in one test therefore never share
        // files.
        const QString scriptFile = writeFile(root() + "/script-" + QString::number(++m_count), script.join('\n').toUtf8());
        // Remembers only the latest launch: after a second call, record() no longer reads the
        // first agent's file.
        m_record = root() + "/record-" + QString::number(m_count);
        return AgentLaunch{
            .executable = kFakeAgent,
            .environment = {{"FAKE_AGENT_SCRIPT", scriptFile}, {"FAKE_AGENT_RECORD", m_record}, {"FAKE_AGENT_MODE", "current"}},
            .arguments = std::move(arguments),
        };
    }

    // The clock is taken by reference. A test that passes its own must declare it before the
    // session, so that it is destroyed after it.
    std::unique_ptr<AgentSession> session(const QStringList& script, Clock& clock = Clock::system()) {
        return std::make_unique<AgentSession>(
            launch(script),
            AgentSession::Options{.workingDirectory = project, .resume = "sess-1", .permissionMode = "manual"}, clock);
    }

    // Reads the file anew at each call, so the result reflects what the agent has recorded up to
    // then. Call it after the end of the stream, or counts may come out too small.
    Record record() const { return FakeAgentRecord::read(m_record); }

    // Needs the complete line, prefix and trailing blanks included, and polls because the line may
    // be written after the event the test has just seen.
    bool waitForLog(const QString& line) { return runUntil([&] { return log->lines().contains(line); }); }

    std::unique_ptr<LogCapture> log;
    QString project;

private:
    int m_count = 0;
    QString m_record;
};

// One script line that yields the event "started(sess-1)" and the log line "MCP-Server: xcode:
// connected".
const QString kInit = QStringLiteral(
    R"(out {"type":"system","subtype":"init","session_id":"sess-1","mcp_servers":[{"name":"xcode","status":"connected"}]})");

// The optional tool_use_id brings its own leading comma, so the JSON stays valid when it is left
// out: with no id, the input is followed directly by the closing braces. The four values go in
// with a single arg call, so a percent sign inside the input is not taken for a placeholder.
QString promptLine(const QString& id, const QString& tool, const QString& input, const QString& toolUseID = {}) {
    return QStringLiteral(R"(out {"type":"control_request","request_id":"%1","request":{"subtype":"can_use_tool","tool_name":"%2","input":%3%4}})")
        .arg(id, tool, input, toolUseID.isEmpty() ? QString() : QStringLiteral(R"(,"tool_use_id":"%1")").arg(toolUseID));
}

TEST_F(AgentSessionTest, ArgumentVector) {
    struct Case {
        const char* name;
        // Optional rather than plain strings, because absent and empty differ here: an empty
        // resume still produces "--resume" with an empty value, while an empty model produces
        // nothing.
        std::optional<QString> resume, newID, model;
        QStringList dirs;
        QStringList tail; // after the fixed options and the mode
    };
    const std::vector<Case> cases = {
        {"new session", std::nullopt, "S", std::nullopt, {}, {"--session-id", "S"}},
        {"resume wins", "R", "S", std::nullopt, {}, {"--resume", "R"}},
        {"an empty resume still counts", "", "S", std::nullopt, {}, {"--resume", ""}},
        {"neither", std::nullopt, std::nullopt, std::nullopt, {}, {}},
        {"empty model adds nothing", "R", std::nullopt, "", {}, {"--resume", "R"}},
        {"model and two folders", "R", std::nullopt, "opus", {"/a", "/b c"},
         {"--resume", "R", "--model", "opus", "--add-dir", "/a", "--add-dir", "/b c"}},
    };
    // The launch's own arguments must stay in front, followed by twelve fixed words ending in the
    // mode; the session, model and folder options come last, in that order.
    const QStringList fixed = {"A", "B", "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                               "--permission-prompts", "host", "--permission-prompt-tool", "stdio", "--permission-mode", "plan"};
    for (const auto& c : cases)
        EXPECT_EQ(AgentSession::argumentVector({"A", "B"}, {.resume = c.resume,
                                                             .newSessionID = c.newID,
                                                             .permissionMode = "plan",
                                                             .model = c.model,
                                                             .additionalDirectories = c.dirs}),
                  fixed + c.tail)
            << c.name;

    // Here the launch itself brings --verbose. It has to keep its place at the front, and the
    // fixed block must leave its own copy out.
    const QStringList own = AgentSession::argumentVector({"--verbose", "B"}, {.permissionMode = "plan"});
    EXPECT_EQ(own.count("--verbose"), 1) << "not again when the launch holds it";
    EXPECT_EQ(own.mid(0, 3), (QStringList{"--verbose", "B", "-p"}));
}

TEST_F(AgentSessionTest, StartsInTheProjectWithItsArgumentsAndEnvironment) {
    // The same name gets two values, "host" here and "launch" in the launch's environment, to show
    // that the launch wins. PONTAVO_ONLY_HOST shows that the rest of the host's environment is
    // inherited.
    qputenv("PONTAVO_SHARED_VAR", "host");
    AgentLaunch l = launch({"outenv PONTAVO_SHARED_VAR", "outenv PONTAVO_ONLY_HOST"}, {"--from-xcode", "x"});
    l.environment.insert("PONTAVO_SHARED_VAR", "launch");
    // Set after the launch was built but before the session exists, so it can reach the agent only
    // if the host's environment is read no earlier than the session's construction.
    qputenv("PONTAVO_ONLY_HOST", "kept");
    AgentSession session(l, {.workingDirectory = project,
                             .newSessionID = "new-id",
                             .permissionMode = "plan",
                             .model = "opus",
                             .additionalDirectories = {"/extra"}});
    Consumer consumer(session.events());
    runTask(session.start());
    ASSERT_TRUE(consumer.waitForEnd());
    // Cleared again because the variables belong to the whole test process and would be inherited
    // by agents that later tests start.
    qunsetenv("PONTAVO_SHARED_VAR");
    qunsetenv("PONTAVO_ONLY_HOST");

    // The fake reports the value of a variable as a result line, so it shows up as the text of a
    // finished event.
    EXPECT_EQ(consumer.described(), (QStringList{"finished(ok launch)", "finished(ok kept)", "exited"}));
    const Record r = record();
    EXPECT_EQ(r.args, session.arguments());
    EXPECT_EQ(r.args.mid(0, 3), (QStringList{"--from-xcode", "x", "-p"}));
    EXPECT_EQ(r.args.mid(r.args.size() - 6), (QStringList{"--session-id", "new-id", "--model", "opus", "--add-dir", "/extra"}));
    EXPECT_EQ(r.cwd, project);
    // Counted in the agent's own environment: appending the launch's value next to the host's
    // instead of replacing it would give 2.
    EXPECT_EQ(r.envNames.count("PONTAVO_SHARED_VAR"), 1);

    const QStringList lines = log->lines();
    // value(0) gives an empty string if the line is absent, so the checks below fail instead of
    // reading past the end of the list.
    const QString env = lines.filter(QRegularExpression("^\\[agent\\] Umgebung")).value(0);
    const QStringList names = env.section(": ", 1).split(' ');
    // The number in parentheses has to equal the count of names that follow the first colon.
    EXPECT_EQ(env.section(": ", 0, 0), QStringLiteral("[agent] Umgebung (%1)").arg(names.size()));
    EXPECT_EQ(names.count("PONTAVO_SHARED_VAR"), 1) << "each name once";
    QStringList sorted = names;
    sorted.sort();
    EXPECT_EQ(names, sorted);
    EXPECT_FALSE(env.contains("launch") || env.contains("kept")) << "names only, never values";
    // Lists just the names the launch brought, in sorted order. PONTAVO_ONLY_HOST is absent
    // because it came from the host.
    EXPECT_TRUE(lines.contains("[agent] Von Xcode gesetzt: FAKE_AGENT_MODE FAKE_AGENT_RECORD FAKE_AGENT_SCRIPT PONTAVO_SHARED_VAR"));
    // Only words with two leading dashes are listed: "-p" and values such as "x", "plan" or
    // "/extra" are left out.
    EXPECT_TRUE(lines.contains("[agent] Optionen: --from-xcode --input-format --output-format --verbose --permission-prompts "
                               "--permission-prompt-tool --permission-mode --session-id --model --add-dir"));
    // The count is 20 here: two words from the launch, the twelve fixed ones, and six for session,
    // model and folder.
    EXPECT_TRUE(lines.contains(QStringLiteral("[agent] Start vorbereitet: fake-agent, Modus plan, %1 Argumente, Ordner %2")
                                   .arg(session.arguments().size())
                                   .arg(project)));
    // The process is gone by now, yet pid() must still hold its number.
    EXPECT_TRUE(lines.contains(QStringLiteral("[agent] Prozess gestartet, PID %1").arg(*session.pid())));
}

TEST_F(AgentSessionTest, RoundTripThroughTheAgentProcess) {
    // The script waits for input at the expect lines, which ties its output to the sends below.
    // Changing the order on either side can leave both waiting for each other. Prompt r3 is
    // withdrawn by the agent and gets no answer, so nine lines reach the agent: one message, three
    // decisions and five control requests.
    auto s = session({
        kInit,
        R"(expect "type":"user")",
        R"(out {"type":"assistant","message":{"content":[{"type":"text","text":"Hallo"},{"type":"tool_use","name":"Bash","id":"tu1"}]}})",
        promptLine("r1", "Bash", R"({"command":"ls"})", "tu1"),
        R"(expect "request_id":"r1")",
        promptLine("r2", "Write", R"({"file_path":"/a"})"),
        R"(expect "request_id":"r2")",
        promptLine("r3", "Read", R"({"file_path":"/c"})"),
        R"(out {"type":"control_cancel_request","request_id":"r3"})",
        promptLine("r4", "Bash", R"({"command":"rm -rf /"})"),
        R"(expect "request_id":"r4")",
        R"(out {"type":"result","subtype":"success","is_error":false,"result":"Fertig"})",
        "expect set_model", "respond",
        "expect set_permission_mode", "respond",
        "expect interrupt", "respond",
        "expect interrupt", "expect interrupt",
        "err Warnung: etwas auf stderr",
        "exit 0",
    });
    Consumer consumer(s->events());
    runTask(s->start());
    ASSERT_TRUE(consumer.waitFor("started(sess-1)"));
    runTask(s->send(QStringLiteral("Hallo Agent")));
    // One assistant message gives two events, text and toolUse. With "started" before them, prompt
    // r1 is the fourth event, at index 3.
    ASSERT_TRUE(runUntil([&] { return consumer.events->size() >= 4; }));
    const AgentPrompt r1 = consumer.events->at(3).as<AgentEvent::Prompt>()->prompt;
    runTask(s->respond(r1, AgentDecision::allow()));
    ASSERT_TRUE(runUntil([&] { return consumer.events->size() >= 5; }));
    // Allows the call with a changed input, /b instead of /a; the replacement must reach the agent
    // in place of the original.
    runTask(s->respond(consumer.events->at(4).as<AgentEvent::Prompt>()->prompt,
                       AgentDecision::allow(QByteArray(R"({"file_path":"/b"})"))));
    // r3 is at index 5 and its cancellation at index 6, so r4 arrives as the eighth event, at
    // index 7.
    ASSERT_TRUE(runUntil([&] { return consumer.events->size() >= 8; }));
    runTask(s->respond(consumer.events->at(7).as<AgentEvent::Prompt>()->prompt,
                       AgentDecision::deny(QStringLiteral("Der Nutzer hat abgelehnt."))));
    ASSERT_TRUE(consumer.waitFor("finished(ok Fertig)"));
    runTask(s->setModel(QStringLiteral("opus")));
    runTask(s->setPermissionMode(QStringLiteral("plan")));
    // The script answers only the first of the three interrupts. The other two calls must return
    // all the same, so a control request may not wait for the agent's reply.
    runTask(s->interrupt());
    runTask(s->interrupt());
    runTask(s->interrupt());
    ASSERT_TRUE(consumer.waitForEnd());

    EXPECT_EQ(consumer.described(), (QStringList{
                                        "started(sess-1)",
                                        "text(Hallo)",
                                        "toolUse(Bash)",
                                        R"(prompt(r1 Bash {"command":"ls"} tu1))",
                                        R"(prompt(r2 Write {"file_path":"/a"} ))",
                                        R"(prompt(r3 Read {"file_path":"/c"} ))",
                                        "promptCancelled(r3)",
                                        R"(prompt(r4 Bash {"command":"rm -rf /"} ))",
                                        "finished(ok Fertig)",
                                        "exited",
                                    }));

    const QList<QJsonObject> in = record().stdinObjects();
    // A hard stop, since the checks below index up to in[8].
    ASSERT_EQ(in.size(), 9);
    EXPECT_EQ(in[0], QJsonDocument::fromJson(R"({"type":"user","message":{"role":"user","content":"Hallo Agent"}})").object());
    // Unwraps the outer "response", which holds subtype and request_id. The decision itself sits
    // one level deeper, under a second "response".
    auto response = [&](int i) { return in[i].value("response").toObject(); };
    EXPECT_EQ(in[1].value("type"), "control_response");
    EXPECT_EQ(response(1), QJsonDocument::fromJson(R"({"subtype":"success","request_id":"r1",
        "response":{"behavior":"allow","updatedInput":{"command":"ls"}}})").object()) << "allow echoes the input";
    EXPECT_EQ(response(2).value("response").toObject(),
              QJsonDocument::fromJson(R"({"behavior":"allow","updatedInput":{"file_path":"/b"}})").object());
    EXPECT_EQ(response(3).value("response").toObject(),
              QJsonDocument::fromJson(R"({"behavior":"deny","message":"Der Nutzer hat abgelehnt."})").object());
    EXPECT_EQ(in[4].value("request").toObject(), QJsonDocument::fromJson(R"({"subtype":"set_model","model":"opus"})").object());
    EXPECT_EQ(in[5].value("request").toObject(),
              QJsonDocument::fromJson(R"({"subtype":"set_permission_mode","mode":"plan"})").object());
    QSet<QString> ids;
    // Upper-case hex digits in groups of 8-4-4-4-12, without the braces that QUuid::toString adds
    // by default.
    static const QRegularExpression uuid("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    // Indices 4 to 8 are the five control requests: model, mode and three interrupts. Collecting
    // the ids in a set makes a repeated one show up as a smaller size.
    for (int i = 4; i < 9; ++i) {
        EXPECT_EQ(in[i].value("type"), "control_request");
        ids.insert(in[i].value("request_id").toString());
        EXPECT_TRUE(uuid.match(in[i].value("request_id").toString()).hasMatch());
    }
    EXPECT_EQ(ids.size(), 5) << "a new id per request";
    for (int i = 6; i < 9; ++i) EXPECT_EQ(in[i].value("request").toObject(), QJsonObject({{"subtype", "interrupt"}}));

    // "Grund 1" stands for an exit by the program itself, with its exit status. After a signal the
    // line says "Grund 2" and the status is the signal number, as in the tests further down.
    ASSERT_TRUE(waitForLog("[agent] Prozess beendet: Status 0, Grund 1"));
    // The standard-error reader runs on its own thread and may log after the exit.
    ASSERT_TRUE(waitForLog("[stderr] Warnung: etwas auf stderr"));
    const QStringList lines = log->lines();
    const QStringList raw = record().stdinLines;
    // The log counts UTF-8 bytes including the line feed that ends the message; the record holds
    // lines without it, hence the added 1.
    auto bytes = [&](int i) { return raw[i].toUtf8().size() + 1; };
    // The line has places for type, kind and id. A user message fills only the first, which leaves
    // three blanks before the parenthesis.
    EXPECT_TRUE(lines.contains(QStringLiteral("[agent] → user   (%1 Bytes)").arg(bytes(0))));
    EXPECT_TRUE(lines.contains(QStringLiteral("[agent] → control_response allow r1 (%1 Bytes)").arg(bytes(1))));
    EXPECT_TRUE(lines.contains(QStringLiteral("[agent] → control_response deny r4 (%1 Bytes)").arg(bytes(3))));
    EXPECT_TRUE(lines.contains(QStringLiteral("[agent] → control_request set_model %1 (%2 Bytes)")
                                   .arg(in[4].value("request_id").toString())
                                   .arg(bytes(4))));
    // Three because the script replies to set_model, set_permission_mode and the first interrupt.
    // None of them appears in the event list above.
    EXPECT_EQ(lines.filter("[agent] ← control_response").size(), 3) << "the agent's replies are only logged";
    EXPECT_TRUE(lines.contains("[agent] MCP-Server: xcode: connected"));
    EXPECT_TRUE(lines.contains("[agent] ← Tool-Aufruf Bash tu1"));
    EXPECT_TRUE(lines.contains("[stderr] Warnung: etwas auf stderr"));
    EXPECT_TRUE(lines.contains("[agent] stdout geschlossen"));
}

// Today's program: a plan prompt whose plan stands only in the tool call, a failure reason in
// "errors", nested replies that can refuse a change, an init line every turn, and an interrupt
// that withdraws the open prompt.
TEST_F(AgentSessionTest, RoundTripWithTodaysAgentProgram) {
    // Six lines go to the agent, and the checks rely on their order: message, plan answer, model,
    // mode "kaputt", mode "manual", interrupt.
    auto s = session({
        "init",
        R"(expect "type":"user")",
        R"(out {"type":"system","subtype":"status","status":"requesting"})",
        "say Ich plane.",
        R"(plan tu-plan r-plan # Plan\n1. Lesen\n2. Schreiben)",
        R"(expect "request_id":"r-plan")",
        "fail No conversation found with session ID: abc",
        "expect set_model", "respond",
        "expect set_permission_mode", "respond",
        "expect set_permission_mode", "respond",
        "init",
        R"(out {"type":"control_request","request_id":"r2","request":{"subtype":"can_use_tool","tool_name":"Bash","display_name":"Bash",)"
        R"("description":"Dateien auflisten","blocked_path":"/tmp","requires_user_interaction":false,"permission_suggestions":[],)"
        R"("input":{"command":"ls"},"tool_use_id":"tu2"}})",
        "expect interrupt", "respond",
        R"(out {"type":"control_cancel_request","request_id":"r2"})",
        "fail Request was aborted.",
        "exit 0",
    });
    Consumer consumer(s->events());
    runTask(s->start());
    runTask(s->send(QStringLiteral("Mach einen Plan")));
    ASSERT_TRUE(consumer.waitFor(R"(prompt(r-plan ExitPlanMode {"plan":"# Plan\n1. Lesen\n2. Schreiben"} tu-plan))"));
    // The prompt is the last event at this moment, because the script does not go on until r-plan
    // is answered.
    const AgentPrompt plan = consumer.events->back().as<AgentEvent::Prompt>()->prompt;
    EXPECT_EQ(plan.planText(), QStringLiteral("# Plan\n1. Lesen\n2. Schreiben"));
    runTask(s->respond(plan, AgentDecision::allow()));
    ASSERT_TRUE(consumer.waitFor("finished(error No conversation found with session ID: abc)"));
    runTask(s->setModel(QStringLiteral("opus")));
    // A mode the agent does not know. The call itself does not throw: the refusal comes back later
    // as a reply and shows up only in the log.
    runTask(s->setPermissionMode(QStringLiteral("kaputt")));
    runTask(s->setPermissionMode(QStringLiteral("manual")));
    ASSERT_TRUE(consumer.waitFor(R"(prompt(r2 Bash {"command":"ls"} tu2))"));
    runTask(s->interrupt());
    ASSERT_TRUE(consumer.waitForEnd());

    // The status message leaves no trace here, while the second init gives a second "started" with
    // the same id.
    EXPECT_EQ(consumer.described(), (QStringList{
                                        "started(sess-1)",
                                        "text(Ich plane.)",
                                        "toolUse(ExitPlanMode)",
                                        R"(prompt(r-plan ExitPlanMode {"plan":"# Plan\n1. Lesen\n2. Schreiben"} tu-plan))",
                                        "finished(error No conversation found with session ID: abc)",
                                        "started(sess-1)",
                                        R"(prompt(r2 Bash {"command":"ls"} tu2))",
                                        "promptCancelled(r2)",
                                        "finished(error Request was aborted.)",
                                        "exited",
                                    }));
    const QList<QJsonObject> in = record().stdinObjects();
    ASSERT_EQ(in.size(), 6);
    EXPECT_EQ(in[1].value("response").toObject().value("response").toObject().value("updatedInput").toObject().value("plan"),
              "# Plan\n1. Lesen\n2. Schreiben")
        << "the allow echoes the plan";

    ASSERT_TRUE(waitForLog("[agent] Prozess beendet: Status 0, Grund 1"));
    const QStringList lines = log->lines();
    const QString refused = in[3].value("request_id").toString();
    // The trailing blank belongs to the line: the last place is empty, and contains compares whole
    // lines.
    EXPECT_TRUE(lines.contains("[agent] ← control_response success " + in[2].value("request_id").toString() + " "));
    EXPECT_TRUE(lines.contains("[agent] ← control_response error " + refused + " "));
    // Comparing the filtered list with a single entry also shows that the accepted model and mode
    // changes logged no refusal.
    EXPECT_EQ(lines.filter("[agent] Agent lehnt"),
              QStringList{"[agent] Agent lehnt Moduswechsel auf kaputt ab: Cannot set permission mode: must be one of "
                          "default, acceptEdits, bypassPermissions, plan, dontAsk"})
        << "only the refused change";
    EXPECT_TRUE(lines.contains("[agent] ← system status  "));
}

// Started as the host used to start it, today's program exits at once: every session test
// here runs it only because the host passes --verbose.
TEST_F(AgentSessionTest, TodaysAgentProgramRefusesToRunWithoutVerbose) {
    // Supplies only the executable and the environment. The process is run directly, without a
    // session, because the session would put --verbose back in.
    AgentLaunch l = launch({"init"});
    QStringList older = AgentSession::argumentVector({}, {.resume = "s", .permissionMode = "default"});
    older.removeAll("--verbose");
    ProcessSpec spec{.program = l.executable, .arguments = older, .standardOutput = ProcessSpec::Output::Pipe,
                     .standardError = ProcessSpec::Output::Pipe};
    // The process gets these variables so that it finds its script and runs in the "current" mode.
    for (auto it = l.environment.constBegin(); it != l.environment.constEnd(); ++it) spec.environment.emplace_back(it.key(), it.value());
    const ProcessResult refused = runProcess(spec);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.errorText(), "Error: When using --print, --output-format=stream-json requires --verbose\n");
}

TEST_F(AgentSessionTest, UserMessagesWithImagesAndPriority) {
    // The two expect lines fix the order of the messages: first the one with a priority, then the
    // one with images.
    auto s = session({R"(expect "priority")", R"(expect "image")", "exit 0"});
    Consumer consumer(s->events());
    runTask(s->start());
    // 3145729 bytes, one more than a multiple of three, so the Base64 text has to end in padding:
    // 4194308 characters, the last two "==".
    QByteArray big(3 * 1024 * 1024 + 1, Qt::Uninitialized); // far beyond a pipe's buffer
    // Random content, so that a lost, repeated or swapped piece of the long write shows up in the
    // comparison.
    for (auto& b : big) b = static_cast<char>(QRandomGenerator::global()->generate());
    // The length is given explicitly: six bytes, which encode to eight characters without padding.
    // Together the two images cover both cases.
    const AgentImage png{QStringLiteral("image/png"), QByteArray("\x89PNG\r\n", 6)};
    const AgentImage jpeg{QStringLiteral("image/jpeg"), big};
    runTask(s->send(QStringLiteral("hello"), {}, true));
    runTask(s->send(QString(), {png, jpeg}, false));
    ASSERT_TRUE(consumer.waitForEnd());

    const QList<QJsonObject> in = record().stdinObjects();
    ASSERT_EQ(in.size(), 2);
    EXPECT_EQ(in[0], QJsonDocument::fromJson(R"({"type":"user","priority":"next","message":{"role":"user","content":"hello"}})").object());
    EXPECT_FALSE(in[1].contains("priority"));
    const QJsonArray content = in[1].value("message").toObject().value("content").toArray();
    // Two image blocks, then the text block. The text block is present even though the text is
    // empty.
    ASSERT_EQ(content.size(), 3);
    const QList<AgentImage> images{png, jpeg};
    for (int i = 0; i < 2; ++i) {
        const QJsonObject source = content[i].toObject().value("source").toObject();
        EXPECT_EQ(content[i].toObject().value("type"), "image");
        EXPECT_EQ(source.value("type"), "base64");
        EXPECT_EQ(source.value("media_type").toString(), images[i].mediaType);
        const QString data = source.value("data").toString();
        // A length divisible by four means the padding is kept; the next check rules out wrapped
        // Base64.
        EXPECT_EQ(data.size() % 4, 0);
        EXPECT_FALSE(data.contains('\n'));
        EXPECT_EQ(QByteArray::fromBase64(data.toLatin1()), images[i].data) << "written whole";
    }
    EXPECT_EQ(content[2].toObject(), QJsonDocument::fromJson(R"({"type":"text","text":""})").object());
}

TEST_F(AgentSessionTest, LinesAreReassembledAndDecodedWhole) {
    // The pieces cut a line in two places: inside the word "result" and between the two bytes of
    // "ä" (C3 A4). The pauses make it likely that they arrive in separate reads. Decoding piece by
    // piece would give replacement characters, so bytes must be collected up to the line feed
    // first. The byte FF is invalid in UTF-8 and becomes U+FFFD without losing its line, and the
    // last line counts even without a line feed.
    auto s = session({
        R"(outraw {"type":"result","result":"eins"}\n{"type":"result","res)",
        "sleep 50",
        R"(outraw ult":"zw\xc3)",
        "sleep 50",
        R"(outraw \xa4i"}\n\n{"type":"result","result":"kaputt \xff"}\n)",
        R"(outraw {"type":"result","result":"ohne Zeilenende"})",
        "exit 0",
    });
    Consumer consumer(s->events());
    runTask(s->start());
    ASSERT_TRUE(consumer.waitForEnd());
    EXPECT_EQ(consumer.described(), (QStringList{"finished(ok eins)", "finished(ok zwäi)", "finished(ok kaputt \uFFFD)",
                                                 "finished(ok ohne Zeilenende)", "exited"}));
    EXPECT_EQ(log->matching("[agent] ← Zeile nicht lesbar"), QStringList{"[agent] ← Zeile nicht lesbar (0 Zeichen)"})
        << "two line feeds in a row hand on an empty line";
}

TEST_F(AgentSessionTest, StandardErrorIsLoggedCutAndGivesNoEvents) {
    // 600 characters whose letter changes at 300. The logged line must hold all 300 a's and 200 of
    // the b's, which shows that it is the beginning that is kept.
    const QString longLine = QString(300, u'a') + QString(300, u'b');
    auto s = session({"err " + longLine, "err kurz", "exit 0"});
    Consumer consumer(s->events());
    runTask(s->start());
    ASSERT_TRUE(consumer.waitForEnd());
    // The stream can end before standard error has been read to its end, so the test waits for the
    // last line; the long one precedes it.
    ASSERT_TRUE(waitForLog("[stderr] kurz"));
    EXPECT_EQ(consumer.described(), QStringList{"exited"});
    EXPECT_EQ(log->matching("[stderr]"), (QStringList{"[stderr] " + longLine.left(500), "[stderr] kurz"}));
}

TEST_F(AgentSessionTest, EndsMidTurnOrByASignal) {
    // The agent leaves with status 3 after its text but before any result, so the turn stays open.
    auto s = session({kInit, R"(expect "type":"user")", R"(out {"type":"assistant","message":{"content":[{"type":"text","text":"Ich arbeite"}]}})", "exit 3"});
    Consumer consumer(s->events());
    runTask(s->start());
    ASSERT_TRUE(consumer.waitFor("started(sess-1)"));
    runTask(s->send(QStringLiteral("los")));
    ASSERT_TRUE(consumer.waitForEnd());
    EXPECT_EQ(consumer.described(), (QStringList{"started(sess-1)", "text(Ich arbeite)", "exited"})) << "no finished for the turn";
    EXPECT_TRUE(waitForLog("[agent] Prozess beendet: Status 3, Grund 1"));

    // A second agent in the same test. It stays alive until the signal below ends it.
    auto killed = session({"drain"});
    Consumer killedEvents(killed->events());
    runTask(killed->start());
    ::kill(*killed->pid(), SIGKILL);
    ASSERT_TRUE(killedEvents.waitForEnd());
    EXPECT_EQ(killedEvents.described(), QStringList{"exited"});
    // The status is now the signal number, 9 for SIGKILL, and the reason is 2.
    ASSERT_TRUE(waitForLog("[agent] Prozess beendet: Status 9, Grund 2"));
    // One line from each of the two sessions in this test.
    EXPECT_EQ(log->matching("[agent] stdout geschlossen").size(), 2);

    // Afterwards: terminate does nothing, a write fails with an error instead of ending the host.
    runTask(killed->terminate());
    // Empties the log, so that the next take holds only what the failing write adds.
    log->take();
    try {
        runTask(killed->send(QStringLiteral("noch da?")));
        ADD_FAILURE() << "writing to a dead agent";
    } catch (const AgentWriteError& e) {
        // The broken pipe must arrive as an error number. With the default handling of SIGPIPE,
        // the write would end the whole test process.
        EXPECT_EQ(e.errorNumber(), EPIPE);
        const QStringList lines = log->take();
        // The outgoing line is logged before the write is tried, so a failed write leaves two
        // lines: the attempt and the failure.
        ASSERT_EQ(lines.size(), 2);
        EXPECT_TRUE(lines[0].startsWith("[agent] → user   ("));
        EXPECT_EQ(lines[1], "[agent] → Schreiben fehlgeschlagen: " + e.localizedDescription());
    }
}

TEST_F(AgentSessionTest, TerminateEndsTheAgentWithSigterm) {
    auto s = session({"drain"});
    Consumer consumer(s->events());
    runTask(s->start());
    runTask(s->terminate());
    ASSERT_TRUE(consumer.waitForEnd());
    // 15 is SIGTERM; reason 2 shows that the signal ended the process, not an exit of its own.
    EXPECT_TRUE(waitForLog("[agent] Prozess beendet: Status 15, Grund 2"));
}

TEST_F(AgentSessionTest, TerminateIsNotHeldUpByAWriteTheAgentDoesNotRead) {
    auto s = session({"sleep 60000"});
    Consumer consumer(s->events());
    runTask(s->start());
    // Three states: empty while the write is pending, true if it went through, false if it failed.
    auto sent = std::make_shared<std::optional<bool>>();
    // Holds the session by reference, so the test may not leave this scope normally before the
    // write has ended; the wait for a value in sent sees to that.
    spawn([&s, sent]() -> Task<void> {
        try {
            Task<void> sending = s->send(QString(8 * 1024 * 1024, u'x')); // far more than the pipe holds
            co_await std::move(sending);
            *sent = true;
        } catch (const AgentWriteError&) {
            *sent = false;
        }
    });
    // Gives the write time to fill the pipe and block; otherwise terminate could run before there
    // is anything to hold it up.
    settle();
    // The agent sleeps for 60 seconds and reads nothing. A terminate that queued behind the write
    // would run into the five-second limit.
    runTask(s->terminate(), 5s);
    ASSERT_TRUE(consumer.waitForEnd());
    ASSERT_TRUE(runUntil([&] { return sent->has_value(); }));
    EXPECT_FALSE(**sent) << "the blocked write ends with an error";
}

// Pipes of this test process, as "pipe:[inode]".
QSet<QString> openPipes() {
    QSet<QString> pipes;
    // The entries are links whose targets are not real paths, and QDir lists those only with the
    // System filter.
    for (const QFileInfo& fd : QDir("/proc/self/fd").entryInfoList(QDir::System | QDir::NoDotAndDotDot)) {
        // symLinkTarget returns an absolute path, so the pipe's name is the part after the last
        // slash. Both ends of a pipe carry the same inode and count once in the set.
        const QString target = fd.symLinkTarget().section('/', -1);
        if (target.startsWith("pipe:")) pipes.insert(target);
    }
    return pipes;
}

TEST_F(AgentSessionTest, NoAgentInheritsAnotherAgentsPipes) {
    // What the test runner itself handed down may pass on; nothing the host opened may.
    const QSet<QString> before = openPipes();
    // The first agent has to be running with its pipes open while the second starts, or there
    // would be nothing to inherit by mistake.
    auto first = session({"drain"});
    Consumer firstEvents(first->events());
    runTask(first->start());
    auto second = session({"outpipes", "exit 0"});
    Consumer secondEvents(second->events());
    runTask(second->start());
    ASSERT_TRUE(secondEvents.waitForEnd());
    ASSERT_EQ(secondEvents.events->size(), 2u);
    const QString inherited = secondEvents.events->front().as<AgentEvent::Finished>()->text;
    // Empty parts are skipped so that an agent without foreign pipes gives no names at all, rather
    // than one empty name that would fail the check.
    for (const QString& pipe : inherited.split(' ', Qt::SkipEmptyParts))
        EXPECT_TRUE(before.contains(pipe)) << pipe.toStdString() << " was opened by the host";
    // Keeps the loop above from passing for nothing: the host really does hold pipes that could
    // have leaked.
    EXPECT_GT(openPipes().size(), before.size()) << "the first agent's pipes are open in the host";
    runTask(first->terminate());
    ASSERT_TRUE(firstEvents.waitForEnd());
}

TEST_F(AgentSessionTest, FailuresBeforeAnythingIsWritten) {
    AgentLaunch missing = launch({});
    // Everything else in the launch is valid, so only the missing program can make the start fail.
    missing.executable = root() + "/kein-agent";
    AgentSession notThere(missing, {.workingDirectory = project, .permissionMode = "manual"});
    EXPECT_THROW(runTask(notThere.start()), ProcessLaunchError);
    EXPECT_THROW(runTask(notThere.send("x")), AgentWriteError) << "nothing to write to";
    settle();
    // A failed start is reported by its exception alone. Anyone waiting for the stream to end
    // would wait on.
    EXPECT_FALSE(notThere.events()->isClosed()) << "the stream stays open and silent";

    auto s = session({"read", "exit 0"});
    Consumer consumer(s->events());
    runTask(s->start());
    // The id contains "%1" on purpose: if it were put into a log text before the byte count, the
    // count would land inside the id.
    const AgentPrompt prompt{.requestID = "r%1", .toolUseID = {}, .toolName = "Bash", .inputJSON = R"({"command":"ls"})"};
    log->take();
    // Two of these are valid JSON but plain values, and one cannot be parsed. All three must be
    // refused before a byte goes out.
    for (const QByteArray& bad : {QByteArray("5"), QByteArray("{oops"), QByteArray("\"text\"")}) {
        EXPECT_THROW(runTask(s->respond(prompt, AgentDecision::allow(bad))), JsonError) << bad.toStdString();
    }
    // The same check has to cover the prompt's own input, which a plain allow() echoes back.
    AgentPrompt scalarInput = prompt;
    scalarInput.inputJSON = "null";
    EXPECT_THROW(runTask(s->respond(scalarInput, AgentDecision::allow())), JsonError);
    EXPECT_EQ(log->take(), QStringList()) << "nothing written or logged";
    // An array passes, so the rule is object or array, not object only.
    runTask(s->respond(prompt, AgentDecision::allow(QByteArray("[1]"))));
    ASSERT_TRUE(consumer.waitForEnd());
    ASSERT_EQ(record().stdinLines.size(), 1);
    // The character count can stand in for the byte count because this message is pure ASCII. The
    // filter also shows that the refused answers left no outgoing line.
    EXPECT_EQ(log->take().filter("[agent] →"),
              QStringList{"[agent] → control_response allow r%1 (" + QString::number(record().stdinLines[0].size() + 1) +
                          " Bytes)"});
    EXPECT_EQ(record().stdinObjects()[0].value("response").toObject().value("response").toObject().value("updatedInput"),
              QJsonArray({1}));
}

TEST_F(AgentSessionTest, DroppingTheSessionLeavesTheAgentAndItsStream) {
    auto s = session({"sleep 300", R"(out {"type":"result","result":"danach"})", "exit 0"});
    // Own share of the queue, taken before the session goes away, so that the stream can still be
    // read afterwards.
    const auto events = s->events();
    Consumer consumer(events);
    runTask(s->start());
    // Dropped while the agent is still in its 300 ms pause. The result, the exit event and the
    // exit log line must all still arrive without the session object.
    s.reset();
    ASSERT_TRUE(consumer.waitForEnd());
    EXPECT_EQ(consumer.described(), (QStringList{"finished(ok danach)", "exited"}));
    EXPECT_TRUE(waitForLog("[agent] Prozess beendet: Status 0, Grund 1"));
}

TEST_F(AgentSessionTest, SilenceWatchLogsEveryThirtySecondsOfSilence) {
    // Declared before both sessions that refer to it, so it outlives them.
    ManualClock clock;
    auto silent = session({"drain"}, clock);
    Consumer silentEvents(silent->events());
    runTask(silent->start());
    // The clock may move only once the watch is asleep on it. If it advanced earlier, the watch
    // would count its thirty seconds from the later time and the line would not come.
    ASSERT_TRUE(runUntil([&] { return clock.sleeperCount() == 1; }));
    const QString beat = QStringLiteral("[agent] Herzschlag: seit %1 s nichts mehr auf stdout, Prozess läuft");
    clock.advance(30s);
    ASSERT_TRUE(waitForLog(beat.arg(30)));
    // After logging, the watch has to go back to sleep before the next step; the same wait is
    // needed before every advance that should count in full.
    ASSERT_TRUE(runUntil([&] { return clock.sleeperCount() == 1; }));
    clock.advance(30s);
    ASSERT_TRUE(waitForLog(beat.arg(60)));
    ASSERT_TRUE(runUntil([&] { return clock.sleeperCount() == 1; }));
    // Brings the silence to 65 seconds. The next line would be due at 90.
    clock.advance(5s);
    // A line that must not appear cannot be waited for, so the test gives a wrong one time to show
    // up before counting.
    settle();
    EXPECT_EQ(log->matching("[agent] Herzschlag").size(), 2) << "65 s of silence: two lines";

    runTask(silent->terminate());
    ASSERT_TRUE(silentEvents.waitForEnd());
    ASSERT_TRUE(runUntil([&] { return clock.sleeperCount() == 0; })) << "the watch stops with the process";

    // An agent that prints every 20 seconds is never reported.
    auto chatty = session({"expect ping", R"(out {"type":"result","result":"1"})", "expect ping",
                           R"(out {"type":"result","result":"2"})", "expect ping", R"(out {"type":"result","result":"3"})",
                           "expect ping", R"(out {"type":"result","result":"4"})", "drain"},
                          clock);
    Consumer chattyEvents(chatty->events());
    runTask(chatty->start());
    ASSERT_TRUE(runUntil([&] { return clock.sleeperCount() == 1; }));
    // Four rounds make 80 seconds in all, but no gap is longer than 20. A watch that ignored the
    // output would report at 30 and again at 60.
    for (int i = 1; i <= 4; ++i) {
        clock.advance(20s);
        runTask(chatty->send("ping"));
        ASSERT_TRUE(chattyEvents.waitFor(QStringLiteral("finished(ok %1)").arg(i)));
        // Lets the session finish with this round's output before the clock moves on, so that the
        // next gap is counted from here.
        settle();
    }
    runTask(chatty->terminate());
    ASSERT_TRUE(chattyEvents.waitForEnd());
    ASSERT_TRUE(runUntil([&] { return clock.sleeperCount() == 0; }));
    // The log still holds the two lines from the silent agent, so the count stays at 2.
    EXPECT_EQ(log->matching("[agent] Herzschlag").size(), 2) << "no new line";
}

} // namespace

namespace {

// The main road on a machine without Xcode: the stand-in xcrun finds the agent on PATH.
TEST_F(AgentSessionTest, StartsWhatTheStandInDryRunResolves) {
    const QString agentDir = root() + "/agents";
    QDir().mkpath(agentDir);
    // The fake is reached under the name "claude", which is also the program name in the log line
    // checked at the end.
    ASSERT_TRUE(QFile::link(kFakeAgent, agentDir + "/claude"));
    // This test does not use launch(), so the script and the mode reach the agent through the
    // host's environment, which it inherits.
    const QString script = writeFile(root() + "/main-road", "outenv CLAUDE_CONFIG_DIR\nexit 0\n");
    const QByteArray oldPath = qgetenv("PATH"), oldShell = qgetenv("SHELL");
    // The test's folder comes first, so its "claude" is found ahead of one installed on the
    // machine.
    qputenv("PATH", QFile::encodeName(agentDir) + ":/usr/bin:/bin");
    // /bin/true prints nothing and exits at once, so the machine's real login shell cannot bring
    // its own PATH into the search.
    qputenv("SHELL", "/bin/true");
    qputenv("PONTAVO_XCRUN", PONTAVO_BINARY_DIR "/tools/xcrun/xcrun");
    qputenv("FAKE_AGENT_SCRIPT", QFile::encodeName(script));
    qputenv("FAKE_AGENT_MODE", "current");
    // Done after the variables are changed, and once more after they are restored, so that no
    // state carries over into this test or out of it.
    AgentLauncher::LoginShellPath::resetForTesting();
    const AgentLaunch launch = runTask(AgentLauncher::resolve());
    AgentSession session(launch, {.workingDirectory = project, .resume = "sess-1", .permissionMode = "manual"});
    Consumer consumer(session.events());
    runTask(session.start());
    ASSERT_TRUE(consumer.waitForEnd());
    qputenv("PATH", oldPath);
    qputenv("SHELL", oldShell);
    qunsetenv("PONTAVO_XCRUN");
    qunsetenv("FAKE_AGENT_SCRIPT");
    qunsetenv("FAKE_AGENT_MODE");
    AgentLauncher::LoginShellPath::resetForTesting();
    // The test does not set CLAUDE_CONFIG_DIR itself. The value under the test's home folder has
    // to come from the resolved launch and pass through the session to the agent.
    EXPECT_EQ(consumer.described(),
              (QStringList{"finished(ok " + home() + "/Library/Developer/Xcode/CodingAssistant/ClaudeAgentConfig)", "exited"}));
    // 14 is the twelve fixed words plus "--resume" and its id, so the resolved launch adds no
    // arguments of its own.
    EXPECT_TRUE(log->lines().contains("[agent] Start vorbereitet: claude, Modus manual, 14 Argumente, Ordner " + project));
}

} // namespace
