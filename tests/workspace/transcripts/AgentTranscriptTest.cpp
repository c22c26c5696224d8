// What the user types reaches the transcript reader through the agent: messages sent during a
// turn come back as mid-turn user items, each counted once.
#include "agent/session/AgentSession.h"
#include "support/FakeAgent.h"
#include "support/Async.h"
#include "support/Hermetic.h"
#include "workspace/transcripts/TranscriptReader.h"

#include <QDir>
#include <QDirIterator>

#include <gtest/gtest.h>

using namespace pontavo;
using namespace pontavo::test;

namespace {

class AgentTranscriptTest : public HermeticTest {};

TEST_F(AgentTranscriptTest, MessagesSentDuringATurnComeBackAsMidTurnItems) {
    const QString project = root() + "/Projekt";
    const QString config = root() + "/agent-config";
    QDir().mkpath(project);
    // The steps mirror the sends below: one ordinary user message, then two that carry a priority,
    // then the answer and the exit.
    const QString script = writeFile(root() + "/script", "expect \"type\":\"user\"\nexpect \"priority\"\nexpect \"priority\"\n"
                                                         "say Fertig.\nexit 0\n");
    // CLAUDE_CONFIG_DIR leads the transcript into the test's own folder, where it is searched for
    // further down.
    const AgentLaunch launch{
        .executable = kFakeAgent,
        .environment = {{"FAKE_AGENT_SCRIPT", script}, {"FAKE_AGENT_MODE", "current"}, {"CLAUDE_CONFIG_DIR", config}},
        .arguments = {},
    };
    AgentSession session(launch, {.workingDirectory = project, .newSessionID = "sess-1", .permissionMode = "default"});
    runTask(session.start());
    runTask(session.send(QStringLiteral("Bau die Einstellungen")));
    // The last argument, true, marks this message and the next as sent during the turn; the first
    // send leaves it out.
    runTask(session.send(QStringLiteral("Also say hello when done"), {}, true));
    runTask(session.send(QStringLiteral("Siehe Bild"), {AgentImage{QStringLiteral("image/png"), QByteArray("\x89PNG", 4)}}, true));
    // The transcript is read only after the event stream has closed, so that the scripted answer
    // is part of it.
    ASSERT_TRUE(runUntil([&] { return session.events()->isClosed(); }));

    QDirIterator files(config + "/projects", {"*.jsonl"}, QDir::Files, QDirIterator::Subdirectories);
    ASSERT_TRUE(files.hasNext());
    TranscriptReader reader(files.next());
    // Asked after next() has taken the first file: the session must leave exactly one transcript.
    EXPECT_FALSE(files.hasNext());
    QStringList rows;
    for (const auto& item : reader.readNew())
        rows.push_back(TranscriptItem::roleName(item.role) + u' ' + item.text + (item.id.endsWith("-mid") ? " (mid)" : ""));
    // Both mid-turn messages stand before the answer, and the one with an image contributes its
    // text alone.
    EXPECT_EQ(rows, (QStringList{"user Bau die Einstellungen", "user Also say hello when done (mid)", "user Siehe Bild (mid)",
                                 "assistant Fertig."}));
    // Each of the three user messages counts as a turn, the mid-turn ones included.
    EXPECT_EQ(reader.stats().turns, 3);
}

} // namespace
