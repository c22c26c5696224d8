// The incremental reader: reads only what was appended, keeps turn, prompt, change and usage
// state across calls, guesses pending approvals, follows a file and finds images.
#include "platform/Defaults.h"
#include "platform/async/Spawn.h"
#include "support/Async.h"
#include "support/Hermetic.h"
#include "support/TranscriptFixture.h"
#include "workspace/transcripts/TranscriptFollow.h"
#include "workspace/transcripts/TranscriptReader.h"

#include <QFile>
#include <QJsonArray>

#include <gtest/gtest.h>

using namespace pontavo;
using namespace std::chrono_literals;
namespace t = pontavo::test::transcript;
using Role = TranscriptItem::Role;

namespace {

// The order of the items is kept, so comparing the result with a list checks the order as well as
// which items came.
QStringList ids(const QList<TranscriptItem>& items) {
    QStringList out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
}

// Takes the line by value, so the caller's copy stays as it was. The timestamp is raw text, which
// lets a test pass an empty one.
t::Line at(t::Line l, const QString& timestamp) {
    l.timestamp = timestamp;
    return l;
}

// Marks a line as a sidechain's. Below, such lines leave the turn state, the open tools and the
// open changes alone, while their tokens still count in the statistics.
t::Line sidechain(t::Line l) {
    l.sidechain = true;
    return l;
}

// The message id is what usage is counted by: lines that share an id are one message, and the
// latest usage for that id is the one that counts.
t::Line withUsage(t::Line l, const QString& messageID, const QJsonObject& usage, const QString& model = QStringLiteral("claude-opus-4-1")) {
    l.messageID = messageID;
    l.usage = usage;
    l.model = model;
    return l;
}

QJsonObject bash(const QString& command) { return QJsonObject{{"command", command}}; }

// One line that does two things in the statistics test: it adds a turn and moves the branch to
// "main".
t::Line midTurnAndBranch() {
    t::Line l = t::midTurn("h1", {t::midTurnText("Auch Doku")});
    l.gitBranch = "main";
    return l;
}

} // namespace

// Each test works on one file in its own temporary folder. write() replaces the whole file and
// add() appends to it. Readers keep their position and state between calls, so using either one
// under a live reader plays the part of an agent that goes on writing.
class TranscriptReaderTest : public pontavo::test::HermeticTest {
protected:
    QString path() const { return tmpDir() + QStringLiteral("/session.jsonl"); }
    void write(const QByteArray& bytes) const { writeFile(path(), bytes); }
    void add(const QByteArray& bytes) const { t::append(path(), bytes); }
};

TEST_F(TranscriptReaderTest, ReadsEachCompleteLineOnce) {
    write(t::lines({t::user("u1", "Hallo"), t::assistant("a1", "Hi")}));
    TranscriptReader reader(path());
    EXPECT_EQ(ids(reader.readNew()), QStringList({"u1", "a1"}));
    EXPECT_TRUE(reader.readNew().isEmpty());
    // Both lines end in a line feed, so nothing is held back and the offset has reached the end of
    // the file.
    EXPECT_EQ(reader.offset(), static_cast<quint64>(QFile(path()).size()));

    // A line written in two parts counts once its line feed arrives.
    const QByteArray line = t::user("u2", "Noch was").json();
    add(line.left(10));
    EXPECT_TRUE(reader.readNew().isEmpty());
    // The first ten bytes are no line yet. They wait here as raw bytes until the rest arrives; a
    // reader that dropped them would see only the tail of the line next time, and u2 would be
    // lost.
    EXPECT_EQ(reader.remainder(), line.left(10));
    add(line.mid(10));
    EXPECT_EQ(ids(reader.readNew()), QStringList({"u2"}));
    EXPECT_TRUE(reader.remainder().isEmpty());
    EXPECT_TRUE(reader.readNew().isEmpty());
}

TEST_F(TranscriptReaderTest, SkipsBadLinesAndNeverLooksAtThemAgain) {
    // json() already ends in a line feed, so the extra one makes an empty line. After it come
    // valid JSON that is not an object and text that is no JSON at all. None of the three may stop
    // the reader from reaching u2.
    write(t::user("u1", "eins").json() + "\n[1,2]\nkaputt{\n" + t::user("u2", "zwei").json());
    TranscriptReader reader(path());
    EXPECT_EQ(ids(reader.readNew()), QStringList({"u1", "u2"}));
    // This object is cut off but has its line feed, so it counts as a finished, bad line. Were it
    // kept as a remainder, the next line would be glued to it and u3 would be lost.
    add("{\"type\":\"user\"\n");
    EXPECT_TRUE(reader.readNew().isEmpty());
    add(t::user("u3", "drei").json());
    EXPECT_EQ(ids(reader.readNew()), QStringList({"u3"}));
}

TEST_F(TranscriptReaderTest, MissingShrunkAndRegrownFiles) {
    TranscriptReader reader(path());
    EXPECT_TRUE(reader.readNew().isEmpty());
    // A missing file is no error and leaves the offset at zero, so the same reader starts from the
    // first byte once the file appears.
    EXPECT_EQ(reader.offset(), 0u);

    const QByteArray first = t::user("u1", "eins").json();
    write(first);
    EXPECT_EQ(ids(reader.readNew()), QStringList({"u1"}));
    // Replaced by a shorter file: nothing; grown past the old end: read from there on.
    write(t::user("x", "k").json().left(5));
    EXPECT_TRUE(reader.readNew().isEmpty());
    // The spaces are exactly as long as the first content, so u2 begins right at the offset the
    // reader had reached before the file shrank.
    write(QByteArray(first.size(), ' ') + t::user("u2", "zwei").json());
    EXPECT_EQ(ids(reader.readNew()), QStringList({"u2"}));
}

TEST_F(TranscriptReaderTest, CopiesCarryOnIndependently) {
    // a1 leaves the call t1 open. This is the state in which the copy and the original must later
    // differ.
    write(t::lines({t::user("u1", "Hallo"), t::assistant("a1", QJsonArray{t::toolUse("t1", "Bash", bash("ls"))}, "tool_use")}));
    TranscriptReader original(path());
    original.readNew();
    TranscriptReader copy = original;
    add(t::user("u2", QJsonArray{t::toolResult("t1"), t::text("weiter")}).json());
    // With a content list, the id is the line's id plus the block's index. The tool result is
    // block 0 and gives no item, the text is block 1, hence u2-1.
    EXPECT_EQ(ids(copy.readNew()), QStringList({"u2-1"}));
    EXPECT_TRUE(copy.openTools().isEmpty());
    // The copy has read the result of t1, the original has not. Its open call and its count of one
    // turn must stay until it reads the same bytes itself.
    EXPECT_EQ(original.openTools().size(), 1);
    EXPECT_EQ(original.stats().turns, 1);
    EXPECT_EQ(ids(original.readNew()), QStringList({"u2-1"}));

    // A reader that has read nothing yet copies as well (its buffer holds no bytes at all).
    const TranscriptReader unread(path());
    TranscriptReader unreadCopy = unread;
    // The copy starts at the beginning and so returns the items of all three lines.
    EXPECT_EQ(ids(unreadCopy.readNew()), QStringList({"u1", "a1-0", "u2-1"}));
}

TEST_F(TranscriptReaderTest, TurnStateFollowsTheLastLineThatHasOne) {
    auto stop = [](const QJsonValue& reason) {
        t::Line l = t::assistant("a", "x");
        l.stopReason = reason;
        return l;
    };
    // Undefined stands for a line without the field, as opposed to the explicit null in the table.
    // Both mean that the turn is still running.
    t::Line noReason = t::assistant("a", "x");
    noReason.stopReason = QJsonValue::Undefined;
    struct Step {
        const char* name;
        t::Line line;
        bool expected;
    };
    // The steps build on each other, because one reader goes through them all, so their order
    // matters. A line that says nothing must leave the value of the step before it: the
    // sidechain's end_turn comes after a running turn and expects true, where counting it would
    // give false. Reordering the table can make such a step prove nothing.
    const std::vector<Step> steps = {
        {"tool_use keeps the turn running", stop("tool_use"), true},
        {"end_turn ends it", stop("end_turn"), false},
        {"a user text starts one", t::user("u", "Los"), true},
        {"any other stop reason ends it", stop("max_tokens"), false},
        {"a null stop reason runs", stop(QJsonValue::Null), true},
        {"an interruption ends it", t::user("u", QJsonArray{t::text("[Request interrupted by user]")}), false},
        {"no stop reason runs", noReason, true},
        {"a sidechain line says nothing", sidechain(stop("end_turn")), true},
        {"an interrupted string content ends it", t::user("u", "[Request interrupted by user for tool use]"), false},
        {"a user line of tool results runs", t::user("u", QJsonArray{t::toolResult("t")}), true},
        {"hook lines say nothing", t::midTurn("h", {t::midTurnText("x")}), true},
    };
    TranscriptReader reader(path());
    // Before anything is read, no turn is running.
    EXPECT_FALSE(reader.turnInProgress());
    for (const auto& s : steps) {
        // One line is added and read at a time, so each state is checked right after the line that
        // caused it.
        add(s.line.json());
        reader.readNew();
        EXPECT_EQ(reader.turnInProgress(), s.expected) << s.name;
    }
}

TEST_F(TranscriptReaderTest, PromptsAndToolsOpenAndClose) {
    // A question call with an empty input, to reach the fallback text that is shown when there is
    // no question to quote.
    const QJsonObject noQuestions{{"type", "tool_use"}, {"id", "q2"}, {"name", "AskUserQuestion"}, {"input", QJsonObject{}}};
    write(t::lines({
        t::assistant("a1", QJsonArray{t::askUserQuestion("q1", {{"Welche Farbe?", {"Rot"}}, {"Zweite?", {}}})}, "tool_use"),
        t::assistant("a2", QJsonArray{noQuestions, t::toolUse("p1", "ExitPlanMode"), t::toolUse("b1", "mcp__x__Bash", bash("ls")),
                                      t::toolUse("k1", "Task"), t::toolUse("k2", "mcp__xcode__BuildProject")},
                     "tool_use"),
        sidechain(t::assistant("s1", QJsonArray{t::toolUse("s1t", "Read")}, "tool_use")),
    }));
    TranscriptReader reader(path());
    reader.readNew();
    // Of several questions only the first is shown, so "Zweite?" does not appear. A call without
    // questions and a plan each get a fixed sentence. The map is keyed by the id of the call,
    // which is how a later result finds its prompt.
    EXPECT_EQ(reader.openPrompts(), (QMap<QString, QString>{{"q1", "Welche Farbe?"},
                                                            {"q2", "Der Agent hat eine Frage."},
                                                            {"p1", "Ein Plan wartet auf deine Freigabe."}}));
    // Only b1 counts as an open tool. Questions and plans are kept as prompts instead, Task and
    // the BuildProject call are not tracked, and the sidechain's Read is left out.
    ASSERT_EQ(reader.openTools().keys(), QStringList({"b1"}));
    // The server prefix is cut from the name, so mcp__x__Bash is treated and shown like the plain
    // Bash.
    EXPECT_EQ(reader.openTools()["b1"].name, QStringLiteral("Bash"));

    // Results close their calls wherever they stand.
    add(t::user("u1", QJsonArray{t::toolResult("q1"), t::toolResult("b1")}).json());
    reader.readNew();
    // One line closes a prompt and a tool together. The prompts without a result stay; the map
    // returns its keys sorted, so p1 comes before q2.
    EXPECT_EQ(reader.openPrompts().keys(), QStringList({"p1", "q2"}));
    EXPECT_TRUE(reader.openTools().isEmpty());

    // The end of a turn forgets everything still open.
    add(t::assistant("a3", QJsonArray{t::toolUse("b2", "Bash", bash("ls"))}, "tool_use").json());
    reader.readNew();
    EXPECT_EQ(reader.openTools().size(), 1);
    // No result ever came for p1, q2 or b2. Without this clearing they would stay open for good
    // and keep producing hints after the agent has finished.
    add(t::assistant("a4", "Fertig").json());
    reader.readNew();
    EXPECT_TRUE(reader.openPrompts().isEmpty());
    EXPECT_TRUE(reader.openTools().isEmpty());
}

TEST_F(TranscriptReaderTest, PendingHintGuessesWaitingApprovals) {
    ManualClock clock(QDateTime::fromString("2025-06-01T10:00:00Z", Qt::ISODate));
    auto& defaults = Defaults::shared();
    const QString key = QStringLiteral("permissionGuessDelay");
    // The line that comes first in the file carries the later time: Bash starts at second 5,
    // WebFetch and Edit at second 0. So the order in the file and the order of the start times
    // lead to different answers.
    write(t::lines({
        at(t::assistant("a1", QJsonArray{t::toolUse("b1", "Bash", bash("swift test"))}, "tool_use"), "2025-06-01T10:00:05Z"),
        at(t::assistant("a2", QJsonArray{t::toolUse("w1", "WebFetch"), t::toolUse("e1", "Edit")}, "tool_use"), "2025-06-01T10:00:00Z"),
    }));
    TranscriptReader reader(path());
    reader.readNew();

    clock.setNow(QDateTime::fromString("2025-06-01T10:00:14Z", Qt::ISODate));
    EXPECT_FALSE(reader.pendingHint(clock)) << "younger than 15 seconds";
    // The limit is inclusive: Edit started at second 0 and is named at exactly 15 seconds. Bash is
    // only 10 seconds old here.
    clock.setNow(QDateTime::fromString("2025-06-01T10:00:15Z", Qt::ISODate));
    EXPECT_EQ(reader.pendingHint(clock), QStringLiteral("Der Agent wartet vermutlich auf eine Freigabe für Edit."));
    // Now Bash is 20 seconds old and past the limit too, so the choice between two waiting calls
    // is put to the test.
    clock.setNow(QDateTime::fromString("2025-06-01T10:00:25Z", Qt::ISODate));
    EXPECT_EQ(reader.pendingHint(clock), QStringLiteral("Der Agent wartet vermutlich auf eine Freigabe für Edit."))
        << "the call that started first wins";
    add(t::user("u1", QJsonArray{t::toolResult("e1")}).json());
    reader.readNew();
    // WebFetch has no result and started before Bash, yet Bash is named, so WebFetch does not
    // count as a call that waits for approval.
    EXPECT_EQ(reader.pendingHint(clock), QStringLiteral("Der Agent wartet vermutlich auf eine Freigabe für Bash."));

    // Zero is a switch and not a delay of no seconds, which would show the hint at once.
    defaults.set(key, 0);
    EXPECT_FALSE(reader.pendingHint(clock)) << "0 turns the guess off";
    // Bash has been open for 20 seconds, from second 5 to second 25. A delay of 30 hides the hint,
    // and the 20 set next is just reached. Had the text been ignored in favour of the default of
    // 15, a hint would show here.
    defaults.set(key, QStringLiteral("30"));
    EXPECT_FALSE(reader.pendingHint(clock)) << "a text reads by its number";
    defaults.set(key, 20);
    EXPECT_TRUE(reader.pendingHint(clock));

    // An open question shows whatever the setting.
    defaults.set(key, 0);
    add(t::assistant("a3", QJsonArray{t::askUserQuestion("q1", {{"Weiter?", {}}})}, "tool_use").json());
    reader.readNew();
    // A question is known to be waiting, not guessed, so the zero that silences guesses does not
    // silence it.
    EXPECT_EQ(reader.pendingHint(clock), QStringLiteral("Weiter?"));

    // A call whose line has no readable timestamp starts at the reading clock's time.
    defaults.remove(key);
    TranscriptReader undated(tmpDir() + QStringLiteral("/undated.jsonl"));
    writeFile(undated.url(), at(t::assistant("a1", QJsonArray{t::toolUse("b1", "Bash", bash("ls"))}, "tool_use"), "").json());
    // The clock is passed in so that the fallback start time comes from the test's clock. With the
    // real time the ages below could not be foreseen.
    undated.readNew(clock);
    EXPECT_EQ(undated.openTools()["b1"].since, clock.now());
    clock.advance(14s);
    EXPECT_FALSE(undated.pendingHint(clock));
    clock.advance(1s);
    EXPECT_TRUE(undated.pendingHint(clock));
}

TEST_F(TranscriptReaderTest, PermissionGuessDelayReadsTheSetting) {
    const QString key = QStringLiteral("permissionGuessDelay");
    struct Case {
        const char* name;
        QVariant value;
        double expected;
    };
    // The value is read as a whole number: 7.9 becomes 7, and true becomes 1. A text that is no
    // number gives 0, which turns the guess off rather than falling back to 15. A negative number
    // comes through unchanged.
    const std::vector<Case> cases = {
        {"absent", QVariant(), 15}, {"an integer", QVariant(qint64(40)), 40},  {"zero", QVariant(qint64(0)), 0},
        {"negative", QVariant(qint64(-3)), -3}, {"a real is truncated", QVariant(7.9), 7}, {"a numeric text", QVariant("25"), 25},
        {"another text", QVariant("bald"), 0},  {"a boolean", QVariant(true), 1},
    };
    for (const auto& c : cases) {
        // Setting an invalid QVariant acts like removing the key, which is how the first case gets
        // the default of 15.
        Defaults::shared().set(key, c.value);
        EXPECT_EQ(TranscriptReader::permissionGuessDelay(), c.expected) << c.name;
    }
}

TEST_F(TranscriptReaderTest, OpenChangesUntilCommitOrPush) {
    // The id of the call is made from the id of the line, so calls in different lines of one case
    // do not clash.
    auto assistantCall = [](const QString& uuid, const QString& name, const QJsonObject& input) {
        return t::assistant(uuid, QJsonArray{t::toolUse(uuid + "t", name, input)}, "tool_use");
    };
    const QJsonObject edit{{"file_path", "/p/a.swift"}, {"old_string", "a"}, {"new_string", "b"}};
    struct Case {
        const char* name;
        std::vector<t::Line> lines;
        bool expected;
    };
    // Blocks are taken in order and the last one that matters decides. An edit needs a path, under
    // file_path or filePath. A commit is found behind another command in the same shell line, and
    // a push also with options between git and push. The cases that expect false without any
    // commit show that the edit was never counted, since a new reader starts without open changes.
    const std::vector<Case> cases = {
        {"an edit opens changes", {assistantCall("a1", "Edit", edit)}, true},
        {"a commit after it closes them", {assistantCall("a1", "Edit", edit), assistantCall("a2", "Bash", bash("swift build && git commit -m x"))}, false},
        {"an edit after the commit opens them again", {assistantCall("a2", "Bash", bash("git commit -am x")), assistantCall("a1", "Write", QJsonObject{{"filePath", "/p/b"}})}, true},
        {"a push with options closes them", {assistantCall("a1", "MultiEdit", QJsonObject{{"file_path", "/p"}}), assistantCall("a2", "Bash", bash("git -C /p push origin"))}, false},
        {"other git commands do not", {assistantCall("a1", "Edit", edit), assistantCall("a2", "Bash", bash("git status"))}, true},
        {"an edit without a path does not count", {assistantCall("a1", "Edit", QJsonObject{{"old_string", "a"}})}, false},
        {"sidechain edits do not count", {sidechain(assistantCall("a1", "Edit", edit))}, false},
        {"a user line's edit does not count", {t::user("u1", QJsonArray{t::toolUse("x", "Edit", edit)})}, false},
        {"within a line the last block decides",
         {t::assistant("a1", QJsonArray{t::toolUse("1", "Bash", bash("git commit -m x")), t::toolUse("2", "XcodeUpdate", QJsonObject{{"filePath", "/p"}})})}, true},
    };
    for (const auto& c : cases) {
        QByteArray bytes;
        for (const auto& l : c.lines) bytes += l.json();
        // The file is replaced and a new reader is made for each case, so nothing carries over
        // from the case before.
        write(bytes);
        TranscriptReader reader(path());
        reader.readNew();
        EXPECT_EQ(reader.hasOpenChanges(), c.expected) << c.name;
    }
}

TEST_F(TranscriptReaderTest, StatisticsOverEverythingRead) {
    // An unreadable timestamp on the very first line: the start time must then come from the next
    // line that has a readable one.
    t::Line first = t::user("u1", "Bau das");
    first.timestamp = "kaputt";
    t::Line branched = t::user("u2", "Und das");
    branched.gitBranch = "feature/x";
    t::Line emptyBranch = t::user("u3", QJsonArray{t::toolResult("t1")});
    // An empty branch name must not overwrite the "feature/x" read just before.
    emptyBranch.extra.insert("gitBranch", "");
    write(t::lines({
        first,
        at(branched, "2025-06-01T09:00:00Z"),
        withUsage(t::assistant("a1", "x", "tool_use"), "m1", t::usage(10, 5, 100, 20, 2)),
        withUsage(t::assistant("a2", QJsonArray{t::toolUse("t1", "Edit", QJsonObject{{"file_path", "/p/a"}, {"old_string", "a\nb"}, {"new_string", "c"}})}, "tool_use"),
                  "m1", t::usage(10, 50, 100, 20, 4)),
        emptyBranch,
        withUsage(sidechain(t::assistant("s1", "y")), "m9", t::usage(1000, 1000, 0, 0), "claude-haiku"),
        t::answers("u4", QJsonObject{{"F?", "Ja"}}, {"F?"}),
    }));
    TranscriptReader reader(path());
    reader.readNew();
    // a1 and a2 are both m1, so only the later usage counts, plus the sidechain's m9: input 10 +
    // 1000 = 1010, output 50 + 1000 = 1050. The context is the size of the last main line alone,
    // 10 + 100 + 20 = 130, and the model is also taken from there, not from the sidechain. The
    // edit replaces two lines by one, hence one added and two removed.
    ZRStats expected;
    expected.model = "claude-opus-4-1";
    expected.contextTokens = 130;
    expected.inputTokens = 1010;
    expected.outputTokens = 1050;
    expected.cacheReadTokens = 100;
    expected.cacheWriteTokens = 20;
    expected.thinkingTokens = 4;
    expected.turns = 2; // the answer is not a turn
    expected.toolCalls = 1;
    expected.filesChanged = 1;
    expected.linesAdded = 1;
    expected.linesRemoved = 2;
    expected.branch = "feature/x";
    expected.startedAt = QDateTime::fromString("2025-06-01T09:00:00Z", Qt::ISODate);
    EXPECT_EQ(reader.stats(), expected);

    // The first message's later usage replaces its earlier one; a second message adds its own;
    // a synthetic model name is not taken; the same path again is one changed file.
    add(t::lines({
        withUsage(t::assistant("a5", "w"), "m1", t::usage(10, 60, 100, 20, 4)),
        withUsage(t::assistant("a3", "z"), "m2", t::usage(7, 3), "<synthetic>"),
        t::assistant("a4", QJsonArray{t::toolUse("t2", "Write", QJsonObject{{"file_path", "/p/a"}, {"content", "1\n2\n"}})}),
        midTurnAndBranch(),
    }));
    reader.readNew();
    // The sums are now m1 + m9 + m2: input 10 + 1000 + 7 = 1017 and output 60 + 1000 + 3 = 1063.
    // Adding m1 again instead of replacing it would give 1027 for the input.
    EXPECT_EQ(reader.stats().inputTokens, 1017);
    EXPECT_EQ(reader.stats().outputTokens, 1063);
    // Taken from m2, the last message with usage: 7 input tokens and no cache.
    EXPECT_EQ(reader.stats().contextTokens, 7);
    EXPECT_EQ(reader.stats().model, QStringLiteral("claude-opus-4-1"));
    EXPECT_EQ(reader.stats().toolCalls, 2);
    EXPECT_EQ(reader.stats().filesChanged, 1);
    // One line from the edit and two from the written content. The line feed at its end does not
    // open a third line.
    EXPECT_EQ(reader.stats().linesAdded, 3);
    // The message sent during the turn counts as a turn of its own.
    EXPECT_EQ(reader.stats().turns, 3);
    EXPECT_EQ(reader.stats().branch, QStringLiteral("main"));
    // The messages are m1, m9 and m2. a5 repeats m1 and adds none.
    EXPECT_EQ(reader.usageMessageCount(), 3);
}

TEST_F(TranscriptReaderTest, RepeatedMidTurnMessagesCountOnce) {
    write(t::lines({t::midTurn("h1", {t::midTurnText("Bitte auch Tests")}), t::midTurn("h2", {t::midTurnText("Bitte auch Tests")}),
                    t::midTurn("h3", {t::midTurnText("Und Doku")}), t::midTurn("h4", {t::midTurnText("Bitte auch Tests")})}));
    TranscriptReader reader(path());
    // A message is compared only with the one directly before it. h2 repeats h1 and is dropped; h4
    // has the same text but follows h3, so it counts as a new message.
    EXPECT_EQ(ids(reader.readNew()), QStringList({"h1-0-mid", "h3-0-mid", "h4-0-mid"}));
    // The last one is remembered across calls.
    add(t::midTurn("h5", {t::midTurnText("Bitte auch Tests")}).json());
    EXPECT_TRUE(reader.readNew().isEmpty());
    EXPECT_EQ(reader.lastMidTurnText(), QStringLiteral("Bitte auch Tests"));
    // The same three that were returned as items; the dropped repeats h2 and h5 add no turn.
    EXPECT_EQ(reader.stats().turns, 3);
}

// Today's agent writes many line types the reader skips, and records a message sent during a
// turn as a queued command (its prompt a string or a content list).
TEST_F(TranscriptReaderTest, TodaysLineFormatsBesideTheOlderOnes) {
    // Reads a recorded file from the source tree and not from the temporary folder, so this test
    // must not write to its path.
    TranscriptReader reader(QStringLiteral(PONTAVO_SOURCE_DIR "/tests/fixtures/transcripts/current-agent.jsonl"));
    QStringList rows;
    for (const auto& item : reader.readNew())
        rows.push_back(item.id + u' ' + TranscriptItem::roleName(item.role) + u' ' + item.text);
    // The rows fix the order, the ids and the roles together. A message with plain string content
    // keeps the bare id of its line (u1), blocks of a list add their index (u3-0), and messages
    // sent during a turn end in -mid, whether they come as a queued command (q1, q2) or in the
    // older hook form (h1).
    EXPECT_EQ(rows, (QStringList{
                        "u1 user Bau die Einstellungen",
                        "a1-0 thinking Erst lesen.",
                        "a2-0 tool Bash ls",
                        "q1-0-mid user Also say hello when done",
                        "a3-0 assistant Fertig. Hallo!",
                        "u3-0 user Jetzt die Farben",
                        "q2-0-mid user Siehe Bildschirmfoto",
                        "h1-0-mid user Ältere Form",
                        "a4-0 assistant Farben angepasst.",
                    }));
    EXPECT_EQ(reader.stats().turns, 5) << "two typed messages, three sent mid-turn, each once";
    EXPECT_EQ(reader.stats().toolCalls, 1);
    EXPECT_FALSE(reader.turnInProgress());
    EXPECT_EQ(reader.stats().model, QStringLiteral("claude-opus-4-5"));
}

TEST_F(TranscriptReaderTest, NewFilesAreMarkedWhenTheResultComesInTheSameRead) {
    const t::Line write1 = t::assistant("a1", QJsonArray{t::toolUse("w1", "Write", QJsonObject{{"file_path", "/p/n.swift"}, {"content", "x\n"}})}, "tool_use");
    const t::Line result1 = t::user("u1", QJsonArray{t::toolResult("w1", "File created successfully at: /p/n.swift")});
    write(t::lines({write1, result1}));
    TranscriptReader together(path());
    auto items = together.readNew();
    // The result gives no item of its own. It only changes the item of the call it belongs to,
    // which is possible because both are still in the list being built.
    ASSERT_EQ(items.size(), 1);
    ASSERT_TRUE(items[0].fileChange);
    EXPECT_TRUE(items[0].fileChange->isNew);

    // The same two lines in separate reads. The first list has already been handed out when the
    // result arrives, and a later read does not reach back into it, so the file stays unmarked.
    write(write1.json());
    TranscriptReader apart(path());
    items = apart.readNew();
    add(result1.json());
    apart.readNew();
    ASSERT_EQ(items.size(), 1);
    EXPECT_FALSE(items[0].fileChange->isNew);
}

TEST_F(TranscriptReaderTest, ImageDataByItemID) {
    const QByteArray png("\x89PNG\r\n\x1a\nbild", 12);
    // The id contains hyphens itself, and the decoy line's id is its beginning. Taking the id
    // apart at the first hyphen, or matching lines by prefix, would end up at the wrong line.
    const QString uuid = QStringLiteral("9f1c-42aa-b0");
    t::Line broken = t::user("bad-uuid", QJsonArray{t::toolResult("t2", QJsonArray{QJsonObject{{"type", "image"}, {"source", QJsonObject{{"data", "ab\ncd=="}}}}})});
    write(t::lines({t::user("9f1c-42aa", QJsonArray{t::text("decoy")}),
                    t::user(uuid, QJsonArray{t::text("x"), t::toolResult("t1", QJsonArray{t::textElement("Bild:"), t::imageElement(png)})}),
                    broken}));
    // Parses the same line that was written, so the id under test is the one the reader really
    // gives out. The two items are the text and the image, which sits in block 1 as element 1.
    const auto items = TranscriptReader::parseLine(t::user(uuid, QJsonArray{t::text("x"), t::toolResult("t1", QJsonArray{t::textElement("Bild:"), t::imageElement(png)})}).json().toStdString());
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(TranscriptReader::imageData(items[1].id, path()), png) << "the item's own id finds the bytes";
    // Each id is wrong in its own way: no number after img, a letter behind it, a block that does
    // not exist, an element that is text, a negative or non-numeric index, no line id, broken
    // data, an unknown line. All must give nothing, not some other image.
    for (const char* id : {"9f1c-42aa-b0-1-img", "9f1c-42aa-b0-1-img0x", "9f1c-42aa-b0-2-img1", "9f1c-42aa-b0-1-img0", "9f1c-42aa-b0-1-img-1",
                           "9f1c-42aa-b0-x-img1", "img1", "bad-uuid-0-img0", "nobody-1-img1"})
        EXPECT_FALSE(TranscriptReader::imageData(QString::fromLatin1(id), path())) << id;
    EXPECT_FALSE(TranscriptReader::imageData(items[1].id, tmpDir() + QStringLiteral("/missing.jsonl")));
}

TEST_F(TranscriptReaderTest, FollowStreamsTheFileAndWhatIsAppended) {
    ManualClock clock;
    write(t::lines({t::user("u1", "eins"), t::assistant("a1", "zwei")}));
    auto stream = TranscriptReader::follow(path(), clock);
    auto first = pontavo::test::runTask(stream->next());
    ASSERT_TRUE(first);
    EXPECT_EQ(ids(*first), QStringList({"u1", "a1"}));

    // Nothing new: no element; the next poll comes a second later.
    ASSERT_TRUE(pontavo::test::runUntil([&] { return clock.sleeperCount() == 1; }));
    add(t::user("u2", "drei").json());
    // Two layers: the outer one says whether next() has returned at all, the inner one whether it
    // brought an element or the end of the stream.
    std::optional<std::optional<QList<TranscriptItem>>> second;
    spawn([&]() -> Task<void> { second = co_await stream->next(); });
    // Lets everything that is ready run without moving the clock, so a read that came too early
    // would show up in the check below.
    pontavo::test::settle();
    EXPECT_FALSE(second) << "no read before the second has passed";
    clock.advance(1s);
    ASSERT_TRUE(pontavo::test::runUntil([&] { return second.has_value(); }));
    ASSERT_TRUE(*second);
    EXPECT_EQ(ids(**second), QStringList({"u2"}));

    // Going away stops the polling.
    ASSERT_TRUE(pontavo::test::runUntil([&] { return clock.sleeperCount() == 1; }));
    // Done while the poller sleeps. The count must fall to zero without the clock moving, which
    // shows that the sleep is cancelled and not merely left to run out.
    stream.reset();
    ASSERT_TRUE(pontavo::test::runUntil([&] { return clock.sleeperCount() == 0; }));
    // Lets what is still scheduled finish while the clock and the other locals exist.
    pontavo::test::settle();
}
