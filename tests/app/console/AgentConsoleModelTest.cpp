/*
 * Runs an AgentConsoleModel against a transcript file and a scripted fake agent and checks its
 * items, notices, pending prompt and busy state. Transcript lines reach the model by following the
 * file, agent output by events, and the two are independent: most tests here talk to the agent
 * without following anything. Work runs as tasks, so a test either runs a task to its end or
 * spawns it and waits with runUntil for the state it needs. Stopping the model ends both the
 * following and the agent.
 */
#include "app/console/AgentConsoleModel.h"
#include "agent/session/AgentEvent.h"
#include "app/console/ConsoleFixture.h"
#include "app/console/TranscriptListModel.h"
#include "platform/async/Clock.h"
#include "platform/async/Spawn.h"
#include "support/Async.h"
#include "support/TranscriptFixture.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>

using namespace pontavo;
using namespace pontavo::test;
using namespace std::chrono_literals;
namespace tx = pontavo::test::transcript;

namespace {

using AgentConsoleModelTest = ConsoleTest;

TEST_F(AgentConsoleModelTest, FollowsTheTranscriptOnceFromItsBeginning) {
    // With a manual clock the follower's pauses end only when the test moves the time on.
    ManualClock clock;
    tx::append(transcript, tx::lines({tx::user("u1", "Hallo"), tx::assistant("a1", QJsonArray{tx::text("Antwort")})}));
    auto model = AgentConsoleModel::create(project, summary(), clock);
    int batches = 0;
    QObject::connect(model.get(), &AgentConsoleModel::itemsAppended, [&] { ++batches; });

    // Called twice on purpose: a second follower would read the same two lines again and add
    // another batch.
    model->startFollowingTranscript();
    model->startFollowingTranscript();
    ASSERT_TRUE(runUntil([&] { return model->items().size() == 2; }));
    EXPECT_EQ(batches, 1);
    EXPECT_EQ(model->items()[0].text, "Hallo");
    EXPECT_EQ(model->items()[1].text, "Antwort");

    tx::append(transcript, tx::lines({tx::user("u2", "Noch etwas")}));
    ASSERT_TRUE(runUntil([&] { return clock.sleeperCount() > 0; })); // asleep until its next look
    // Moved only once the follower sleeps; a sleep begun after this step would wait for a further
    // second.
    clock.advance(1s);
    ASSERT_TRUE(runUntil([&] { return model->items().size() == 3; }));
    // The second batch holds "u2" alone: the follower goes on from where it stopped reading.
    EXPECT_EQ(batches, 2); // not the whole file again

    runTask(model->stop());
    EXPECT_FALSE(model->isFollowing());
    tx::append(transcript, tx::lines({tx::user("u3", "Nach dem Ende")}));
    // Moves the clock past the next look, so a follower that was still alive would pick up "u3"
    // before the check below.
    clock.advance(1s);
    settle();
    EXPECT_EQ(model->items().size(), 3);
}

// A failed dry run leaves neither an agent nor a busy state behind, and it is not remembered: the
// second message runs it again, which makes two runs and two notices.
TEST_F(AgentConsoleModelTest, FailingDryRunGivesANoticeAndIsTriedAgain) {
    agentScript({}, /*dryRunFails=*/true);
    auto model = AgentConsoleModel::create(project, summary());
    runTask(model->send("Hallo"));
    ASSERT_EQ(model->notices().size(), 1);
    EXPECT_TRUE(model->notices()[0].startsWith("FEHLER: mcpbridge run-agent --dry-run ist fehlgeschlagen: "));
    EXPECT_TRUE(model->notices()[0].contains("kaputt"));
    EXPECT_FALSE(model->isBusy());
    EXPECT_FALSE(model->hasAgent());

    runTask(model->send("Nochmal"));
    EXPECT_EQ(dryRunCount(), 2);
    EXPECT_EQ(model->notices().size(), 2);
}

TEST_F(AgentConsoleModelTest, FirstMessageStartsAManualAgentResumingTheSession) {
    // The last "read" leaves the agent waiting for more input after its result, so the turn ends
    // while the process lives on.
    agentScript({"read", R"(out {"type":"result","subtype":"success","is_error":false,"result":"fertig"})", "read"});
    auto model = AgentConsoleModel::create(project, summary());
    bool busySeen = false;
    // Busy is recorded from the signal, because the turn may already be over when the test gets to
    // look.
    QObject::connect(model.get(), &AgentConsoleModel::busyChanged, [&] { busySeen |= model->isBusy(); });

    runTask(model->send("  Hallo  "));
    EXPECT_TRUE(busySeen);
    ASSERT_TRUE(model->hasAgent());
    ASSERT_TRUE(runUntil([&] { return !model->isBusy(); })); // the result ends the turn
    EXPECT_TRUE(model->notices().isEmpty());

    const QStringList args = agentRecord().args;
    // Keeps the start position given to mid() below from going negative.
    ASSERT_GE(args.size(), 4);
    EXPECT_EQ(args.mid(args.size() - 4), (QStringList{"--permission-mode", "manual", "--resume", "sess-1"}));
    // The session goes on through --resume, so no id for a session may stand beside it; model and
    // extra folders are not passed either.
    for (const char* absent : {"--session-id", "--model", "--add-dir"}) EXPECT_FALSE(args.contains(absent)) << absent;
    EXPECT_EQ(agentRecord().runs, 1);
    EXPECT_EQ(agentRecord().cwd, project);
    const QStringList input = agentRecord().stdinLines;
    ASSERT_EQ(input.size(), 1);
    EXPECT_TRUE(input[0].contains(R"("content":"  Hallo  ")")) << input[0].toStdString(); // not trimmed
    EXPECT_FALSE(input[0].contains("priority"));

    runTask(model->stop());
    ASSERT_TRUE(runUntil([&] { return !model->hasAgent(); }));
}

TEST_F(AgentConsoleModelTest, MessagesDuringTheStartShareOneAgent) {
    agentScript({"read", "read", "drain"});
    auto model = AgentConsoleModel::create(project, summary());
    auto first = model->send("eins");
    auto second = model->send("zwei");
    // Neither task has been spawned or awaited yet, so the busy state is set by the call to send()
    // itself.
    EXPECT_TRUE(model->isBusy()); // busy from the first message on
    // The first task runs by itself while the second is waited for, so both messages are pending
    // during the same start.
    spawn(std::move(first));
    runTask(std::move(second));
    ASSERT_TRUE(runUntil([&] { return agentRecord().stdinLines.size() == 2; }));
    EXPECT_EQ(dryRunCount(), 1);
    EXPECT_EQ(agentRecord().runs, 1); // one agent process
    // The order of the calls is kept, although both messages had to wait for the agent.
    EXPECT_TRUE(agentRecord().stdinLines[0].contains("eins"));
    EXPECT_TRUE(agentRecord().stdinLines[1].contains("zwei"));
    runTask(model->stop());
    ASSERT_TRUE(runUntil([&] { return !model->hasAgent() && !model->isBusy(); }));
}

TEST_F(AgentConsoleModelTest, StopDuringTheStartEndsTheAgentBeforeItHearsTheMessage) {
    agentScript({"read", "read", "drain"});
    auto model = AgentConsoleModel::create(project, summary());
    auto first = model->send("eins");
    auto second = model->send("zwei");
    spawn(std::move(first));
    spawn(std::move(second));
    runTask(model->stop()); // the console is left before the agent runs
    ASSERT_TRUE(runUntil([&] { return !model->hasAgent() && !model->isBusy(); }));
    // Gives a start that was wrongly left running the time to show itself before the checks that
    // nothing happened.
    settle();
    EXPECT_EQ(dryRunCount(), 1); // the waiting message starts no agent of its own
    EXPECT_TRUE(agentRecord().stdinLines.isEmpty());
    EXPECT_TRUE(model->notices().isEmpty());
}

// "Abbrechen" ends the turn with a calm line instead of the diagnostic the agent reports an
// interrupted turn with; a failure of the next turn is an error line again.
TEST_F(AgentConsoleModelTest, AnInterruptedTurnEndsWithACalmNotice) {
    // Both results carry is_error, the second with the subtype "success", so the flag and not the
    // subtype makes a turn fail. What sets the first apart is the interrupt that came before it.
    agentScript({"read", "expect interrupt", "respond",
                 R"(out {"type":"result","subtype":"error_during_execution","is_error":true,)"
                 R"("result":"[ede_diagnostic] result_type=user last_content_type=n/a stop_reason=null"})",
                 "read", R"(out {"type":"result","subtype":"success","is_error":true,"result":"kaputt"})", "drain"});
    auto model = AgentConsoleModel::create(project, summary());
    TranscriptListModel rows(model);
    spawn(model->send("eins"));
    // The agent has to be there first, since cancel() does nothing without one.
    ASSERT_TRUE(runUntil([&] { return model->hasAgent() && model->isBusy(); }));
    runTask(model->cancel());
    ASSERT_TRUE(runUntil([&] { return !model->isBusy(); }));
    EXPECT_EQ(model->notices(), QStringList{"Abgebrochen: Die Aufgabe wurde unterbrochen."});
    EXPECT_FALSE(model->isErrorNotice(0));
    // The transcript is not followed here, so the rows are the notices alone and row 0 is the
    // first notice.
    EXPECT_EQ(rows.index(0).data(TranscriptListModel::KindRole).toInt(), int(TranscriptListModel::RowKind::calmNotice));

    // The interruption counts for its own turn only: the next failure must show its text with the
    // error prefix again.
    spawn(model->send("zwei"));
    ASSERT_TRUE(runUntil([&] { return model->notices().size() == 2; }));
    EXPECT_EQ(model->notices().at(1), "FEHLER: kaputt");
    EXPECT_TRUE(model->isErrorNotice(1));
    EXPECT_EQ(rows.index(1).data(TranscriptListModel::KindRole).toInt(), int(TranscriptListModel::RowKind::notice));
    runTask(model->stop());
}

// Feeds events straight into handle(), so each change can be checked without waiting for an agent
// to cause it.
TEST_F(AgentConsoleModelTest, EventsChangeTheState) {
    // One event and the state expected right after it; `pendingAfter` is the request id of the
    // prompt still open, or nothing.
    struct Step {
        AgentEvent event;
        bool busyAfter;
        std::optional<QString> pendingAfter;
        QStringList noticesAfter;
    };
    struct Case {
        const char* name;
        std::optional<QString> pendingBefore;
        std::vector<Step> steps;
    };
    // A cancellation counts only for the prompt it names: with "r1" open, "r9" changes nothing and
    // "r1" clears it. A finished turn or an exit clears the prompt and the busy state, and a
    // notice is added only for an error that has a text.
    const std::vector<Case> cases = {
        {"started, text and tool use change nothing", "r1",
         {{AgentEvent::started("s"), true, "r1", {}}, {AgentEvent::text("t"), true, "r1", {}},
          {AgentEvent::toolUse("Bash"), true, "r1", {}}}},
        {"a newer prompt replaces the pending one", "r1", {{AgentEvent::prompt(prompt("r2")), true, "r2", {}}}},
        {"cancelled with another id keeps it", "r1", {{AgentEvent::promptCancelled("r9"), true, "r1", {}}}},
        {"cancelled with its id clears it", "r1", {{AgentEvent::promptCancelled("r1"), true, std::nullopt, {}}}},
        {"an error with a text adds a notice", "r1",
         {{AgentEvent::finished(true, "kaputt"), false, std::nullopt, {"FEHLER: kaputt"}}}},
        {"an error without a text adds none", std::nullopt, {{AgentEvent::finished(true, ""), false, std::nullopt, {}}}},
        {"success with a text adds none", std::nullopt, {{AgentEvent::finished(false, "ok"), false, std::nullopt, {}}}},
        {"exit ends everything", "r1", {{AgentEvent::exited(), false, std::nullopt, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = AgentConsoleModel::create(project, summary());
        // A prompt can be open before there is an agent, and sending "x" below leaves it open.
        if (c.pendingBefore) model->handle(AgentEvent::prompt(prompt(*c.pendingBefore)));
        // Each case starts inside a running turn of a live agent; one that the case's own exit
        // event drops ends by itself a little later.
        agentScript({"read", "sleep 2000"});
        // The script prints nothing after reading the message, so no event of the agent's own
        // mixes with the steps.
        spawn(model->send("x"));
        ASSERT_TRUE(runUntil([&] { return model->hasAgent() && model->isBusy(); }));
        for (const Step& step : c.steps) {
            model->handle(step.event);
            // Checked without settling: handle() has changed the state by the time it returns.
            EXPECT_EQ(model->isBusy(), step.busyAfter);
            EXPECT_EQ(model->pendingPrompt() ? std::optional(model->pendingPrompt()->requestID) : std::nullopt,
                      step.pendingAfter);
            EXPECT_EQ(model->notices(), step.noticesAfter);
        }
        runTask(model->stop());
    }
}

// Both calls come to an end without an agent, and neither leaves a notice for the user.
TEST_F(AgentConsoleModelTest, CancelAndAnswerWithoutAgentOrPromptDoNothing) {
    auto model = AgentConsoleModel::create(project, summary());
    runTask(model->cancel());
    runTask(model->answer(AgentDecision::allow()));
    EXPECT_TRUE(model->notices().isEmpty());

    // A prompt whose agent is gone is cleared and its decision dropped.
    model->handle(AgentEvent::prompt(prompt("r1")));
    runTask(model->answer(AgentDecision::deny("nein")));
    EXPECT_FALSE(model->pendingPrompt());
    EXPECT_TRUE(model->notices().isEmpty());
}

TEST_F(AgentConsoleModelTest, AnswerReachesTheAgentAndStopEndsIt) {
    // The agent asks after reading the message, then reads once more, which is where the decision
    // arrives.
    agentScript({"read", promptLineForTest(), "read", "drain"});
    auto model = AgentConsoleModel::create(project, summary());
    tx::append(transcript, tx::lines({tx::user("u1", "Hallo")}));
    // Started so that the end of the following can be seen after stop() below.
    model->startFollowingTranscript();
    runTask(model->send("los"));
    ASSERT_TRUE(runUntil([&] { return model->pendingPrompt().has_value(); }));
    EXPECT_EQ(model->pendingPrompt()->toolName, "Bash");

    runTask(model->answer(AgentDecision::deny("Der Nutzer hat abgelehnt.")));
    EXPECT_FALSE(model->pendingPrompt());
    ASSERT_TRUE(runUntil([&] { return agentRecord().stdinLines.size() == 2; }));
    EXPECT_TRUE(agentRecord().stdinLines[1].contains(R"("request_id":"r1")"));
    EXPECT_TRUE(agentRecord().stdinLines[1].contains("Der Nutzer hat abgelehnt."));

    // Answering does not end the turn: no result has come from the agent yet.
    EXPECT_TRUE(model->isBusy());
    runTask(model->stop());
    EXPECT_FALSE(model->isFollowing());
    // Following has ended when stop() returns, but the agent counts as present until its exit is
    // reported, so that has to be waited for.
    ASSERT_TRUE(runUntil([&] { return !model->hasAgent(); })); // terminated, then exited
    EXPECT_FALSE(model->isBusy());
    EXPECT_FALSE(model->pendingPrompt());
}

} // namespace
