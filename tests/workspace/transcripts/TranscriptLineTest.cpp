// One transcript line into display items, tool summaries, created-file ids and head facts.
#include "support/Hermetic.h"
#include "support/TranscriptFixture.h"
#include "workspace/transcripts/TranscriptReader.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

using namespace pontavo;
namespace t = pontavo::test::transcript;
using Role = TranscriptItem::Role;

namespace {

// Feeds single JSON lines to the static functions of TranscriptReader and compares what comes
// back, without a transcript file or a reader that keeps state. Most tests are tables: a fixture
// line is built, turned into JSON, parsed, and its items reduced to id, role and text so that a
// whole result can be compared at once. Dates, tool-use ids and file changes fall outside that
// reduction and get their own checks. The later tests cover the tool summary of one block, the ids
// of created files, and the title and working directory taken from a line.
struct Row {
    QString id;
    Role role;
    QString text;
    friend bool operator==(const Row&, const Row&) = default;
    // GoogleTest finds this by argument-dependent lookup; without it a failed comparison would
    // print the raw bytes of the strings.
    friend void PrintTo(const Row& r, std::ostream* os) {
        *os << "{" << r.id.toStdString() << ", " << TranscriptItem::roleName(r.role).toStdString() << ", \""
            << r.text.toStdString() << "\"}";
    }
};

// Dropping the other item fields keeps the tables short, but a wrong date or tool-use id passes
// unnoticed here; ItemsCarryTheLineDateAndToolFacts checks those.
std::vector<Row> rows(const QList<TranscriptItem>& items) {
    std::vector<Row> out;
    for (const auto& i : items) out.push_back({i.id, i.role, i.text});
    return out;
}

// An empty vector stands for a line that gives no items, which is how the tables write a dropped
// line.
std::vector<Row> rowsOf(const QByteArray& json) { return rows(TranscriptReader::parseLine(json.toStdString())); }

// toolSummary is given the JSON of one block alone, not a whole line, hence a helper apart from
// t::Line.
QByteArray blockJson(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

struct LineCase {
    const char* name;
    QByteArray line;
    std::vector<Row> expected;
};

// Takes the line by value, so the flags go on a copy and the call can sit inside a table entry.
t::Line withFlags(t::Line l, bool sidechain, bool meta) {
    l.sidechain = sidechain;
    l.meta = meta;
    return l;
}

// Adds answers while leaving the message content as it was, so a case can tell whether the answers
// were used or the reader fell back to the content. Each question is wrapped as an object with a
// "question" key.
t::Line withAnswers(t::Line l, const QJsonObject& answers, const QStringList& questions) {
    QJsonArray list;
    for (const auto& q : questions) list.append(QJsonObject{{"question", q}});
    l.toolUseResult = QJsonObject{{"answers", answers}, {"questions", list}};
    return l;
}

} // namespace

class TranscriptLineTest : public pontavo::test::HermeticTest {};

// Ids carry the rule under test: string content takes the line's uuid as it is, while a block
// appends its index in the content list, counted from 0. Skipped blocks keep their index, so in
// the case with two unusable blocks before the text the item is "a1-2", not "a1-0".
TEST_F(TranscriptLineTest, LinesGiveTheirItemsInOrder) {
    // The text element takes index 0 of the result, so the two images must come out as img1 and
    // img2; numbering only the images would give img0 and img1.
    const QJsonArray imageResult{t::textElement("Screenshot:"), t::imageElement("PNG1"), t::imageElement("PNG2")};
    const std::vector<LineCase> cases = {
        {"user string content", t::user("u1", "  Hallo Welt \n").json(), {{"u1", Role::user, "Hallo Welt"}}},
        {"assistant string content", t::assistant("a1", "Fertig.").json(), {{"a1", Role::assistant, "Fertig."}}},
        {"user command marker is dropped", t::user("u1", "  <command-name>/clear</command-name>").json(), {}},
        {"the same marker from the assistant stays", t::assistant("a1", "<b>fett</b>").json(), {{"a1", Role::assistant, "<b>fett</b>"}}},
        {"empty text is dropped", t::user("u1", " \n ").json(), {}},
        {"image placeholder block is dropped, the others stay",
         t::user("u1", QJsonArray{t::text("[Image: source: /tmp/x.png]"), t::text("Was siehst du?")}).json(),
         {{"u1-1", Role::user, "Was siehst du?"}}},
        {"blocks in order with their positions",
         t::assistant("a1", QJsonArray{t::thinking(" Ich überlege. "), t::text("Ich lese die Datei."),
                                       t::toolUse("toolu_1", "Read", QJsonObject{{"file_path", "/p/a.swift"}})})
             .json(),
         {{"a1-0", Role::thinking, "Ich überlege."},
          {"a1-1", Role::assistant, "Ich lese die Datei."},
          {"a1-2", Role::tool, "Read /p/a.swift"}}},
        {"thinking on a user line gives nothing", t::user("u1", QJsonArray{t::thinking("hm")}).json(), {}},
        {"empty thinking gives nothing", t::assistant("a1", QJsonArray{t::thinking("  ")}).json(), {}},
        {"images of a tool result count every element",
         t::user("u1", QJsonArray{t::toolResult("toolu_1", imageResult)}).json(),
         {{"u1-0-img1", Role::image, "u1-0-img1"}, {"u1-0-img2", Role::image, "u1-0-img2"}}},
        {"text results give nothing", t::user("u1", QJsonArray{t::toolResult("toolu_1", "done")}).json(), {}},
        {"tool calls come from user lines too",
         t::user("u1", QJsonArray{t::toolUse("toolu_1", "Bash", QJsonObject{{"command", "ls"}})}).json(),
         {{"u1-0", Role::tool, "Bash ls"}}},
        {"unknown and untyped blocks are skipped but counted",
         t::assistant("a1", QJsonArray{QJsonObject{{"type", "server_tool_use"}}, QJsonObject{{"text", "x"}}, t::text("b")}).json(),
         {{"a1-2", Role::assistant, "b"}}},
        {"a content list with a non-object gives nothing", t::assistant("a1", QJsonArray{t::text("a"), 5}).json(), {}},
        {"sidechain lines give nothing", withFlags(t::user("u1", "Hallo"), true, false).json(), {}},
        {"meta lines give nothing", withFlags(t::user("u1", "Hallo"), false, true).json(), {}},
        {"meta assistant lines give nothing", withFlags(t::assistant("a1", "Hallo"), false, true).json(), {}},
        {"other line types give nothing", [] {
             t::Line l = t::user("s1", "Hallo");
             // Only the type differs from a user line that would give an item, so the type alone
             // must drop it.
             l.type = "system";
             return l.json();
         }(), {}},
        {"a line without uuid gives nothing", t::user("", "Hallo").json(), {}},
        {"a message that is not an object gives nothing", [] {
             t::Line l = t::user("u1", "x");
             // A string stands where the message object belongs; the reader must give no items
             // instead of taking the string as text.
             l.extra.insert("message", "text");
             return l.json();
         }(), {}},
        {"missing content gives nothing", t::user("u1", QJsonValue::Undefined).json(), {}},
    };
    // EXPECT lets the remaining cases run after a mismatch, and the case name tells which one
    // failed.
    for (const auto& c : cases) EXPECT_EQ(rowsOf(c.line), c.expected) << c.name;
}

// A single answer appears alone, as "Blau"; with several, each line reads "question: answer".
// Asked questions come first in the order of the list, then the keys nobody asked about, sorted:
// "Anmerkung" before "notiz" although it was inserted later. If no answer text is left, the line
// is read as if it had no answers.
TEST_F(TranscriptLineTest, AnswersAndQuestions) {
    const std::vector<LineCase> cases = {
        {"answers replace the line's other blocks",
         t::answers("u1", QJsonObject{{"Welche Farbe?", "Blau"}}, {"Welche Farbe?"}).json(), {{"u1-answer", Role::user, "Blau"}}},
        {"asked questions in their order, then other keys sorted",
         t::answers("u1", QJsonObject{{"Zweite?", "B"}, {"Erste?", "A"}, {"notiz", "C"}, {"Anmerkung", "D"}},
                    {"Zweite?", "Erste?"})
             .json(),
         {{"u1-answer", Role::user, "Zweite?: B\nErste?: A\nAnmerkung: D\nnotiz: C"}}},
        {"a non-string answer in its JSON form",
         t::answers("u1", QJsonObject{{"Anzahl?", 3}, {"Liste?", QJsonArray{"a", true}}}, {"Anzahl?", "Liste?"}).json(),
         {{"u1-answer", Role::user, "Anzahl?: 3\nListe?: [\"a\",true]"}}},
        {"empty answers fall back to the blocks",
         withAnswers(t::user("u1", "Hallo"), QJsonObject{}, {}).json(), {{"u1", Role::user, "Hallo"}}},
        {"an empty single answer falls back to the content",
         withAnswers(t::user("u1", "Hallo"), QJsonObject{{"F?", ""}}, {"F?"}).json(), {{"u1", Role::user, "Hallo"}}},
        {"answers on an assistant line are not read",
         withAnswers(t::assistant("a1", "Hallo"), QJsonObject{{"F?", "x"}}, {"F?"}).json(), {{"a1", Role::assistant, "Hallo"}}},
        {"a question call with its options",
         t::assistant("a1", QJsonArray{t::askUserQuestion("toolu_q", {{"Welche Plattform?", {"iOS", "macOS"}}, {"Sicher?", {}}})})
             .json(),
         {{"a1-0", Role::assistant, "**Welche Plattform?**\n• iOS\n• macOS\n\n**Sicher?**"}}},
        {"a namespaced question tool is a question too",
         t::assistant("a1", QJsonArray{t::toolUse("toolu_q", "mcp__ask__AskUserQuestion",
                                                  QJsonObject{{"questions", QJsonArray{QJsonObject{{"question", "Ja?"}}}}})})
             .json(),
         {{"a1-0", Role::assistant, "**Ja?**"}}},
        {"questions without text make an ordinary tool item",
         t::assistant("a1", QJsonArray{t::toolUse("toolu_q", "AskUserQuestion",
                                                  QJsonObject{{"questions", QJsonArray{QJsonObject{{"header", "x"}}}},
                                                              {"description", "Rückfrage"}})})
             .json(),
         {{"a1-0", Role::tool, "AskUserQuestion Rückfrage"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(rowsOf(c.line), c.expected) << c.name;

    // The question stays an assistant item without a tool-use id; the fallback is a tool item with one.
    const auto question = TranscriptReader::parseLine(
        t::assistant("a1", QJsonArray{t::askUserQuestion("toolu_q", {{"Ja?", {}}})}).json().toStdString());
    // The size is asserted because the next line indexes the list, and an empty one would crash
    // the run instead of failing the test.
    ASSERT_EQ(question.size(), 1);
    EXPECT_FALSE(question[0].toolUseID);
    const auto fallback = TranscriptReader::parseLine(
        t::assistant("a1", QJsonArray{t::toolUse("toolu_q", "AskUserQuestion", QJsonObject{{"questions", QJsonArray{}}})})
            .json()
            .toStdString());
    ASSERT_EQ(fallback.size(), 1);
    // With an empty question list there is nothing to show as a question, so the call must keep
    // the id that ties it to its result.
    EXPECT_EQ(fallback[0].toolUseID, QStringLiteral("toolu_q"));
}

// A mid-turn id is the line's uuid, the string's position and "-mid". Strings without the marker
// still take a position, so with an unmarked string at 0 the two marked ones become "h1-1-mid" and
// "h1-2-mid".
TEST_F(TranscriptLineTest, MidTurnMessagesOfHookLines) {
    // Two notices in one string: reading from the first marker to the nearest IMPORTANT gives
    // "Erst", while reading to the last IMPORTANT would take in the second notice as well.
    const QString twice = QStringLiteral("The user sent a new message while you were working:\nErst\n\nIMPORTANT: a\n"
                                         "The user sent a new message while you were working:\nZweit\n\nIMPORTANT: b");
    t::Line meta = t::midTurn("h1", {t::midTurnText("Bitte auch Tests")});
    // An ordinary user line with this flag gives nothing, so hook lines need a case showing that
    // it does not count for them.
    meta.meta = true;
    t::Line side = t::midTurn("h1", {t::midTurnText("x")});
    side.sidechain = true;
    t::Line otherType = t::midTurn("h1", {t::midTurnText("x")});
    // The content still holds a marked string, so only the attachment's type can be the reason for
    // dropping it.
    otherType.attachment.insert("type", "todo_reminder");
    t::Line notStrings = t::midTurn("h1", {});
    // One number among the strings voids the whole list: the valid string before it must not come
    // through either.
    notStrings.attachment.insert("content", QJsonArray{t::midTurnText("x"), 1});
    const std::vector<LineCase> cases = {
        {"each marked string, positions counted over all strings",
         t::midTurn("h1", {"ohne Marker", t::midTurnText("  Bitte auch Tests\n"), t::midTurnText("Und Doku")}).json(),
         {{"h1-1-mid", Role::user, "Bitte auch Tests"}, {"h1-2-mid", Role::user, "Und Doku"}}},
        {"the first marker counts, up to the first IMPORTANT after it", t::midTurn("h1", {twice}).json(),
         {{"h1-0-mid", Role::user, "Erst"}}},
        {"a meta hook line still counts", meta.json(), {{"h1-0-mid", Role::user, "Bitte auch Tests"}}},
        {"a sidechain hook line does not", side.json(), {}},
        {"other attachments give nothing", otherType.json(), {}},
        {"content must be a list of strings", notStrings.json(), {}},
        {"nothing after the marker gives nothing", t::midTurn("h1", {t::midTurnText(" ")}).json(), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(rowsOf(c.line), c.expected) << c.name;
}

// A queued command gives at most one item, so its id ends in "-0-mid" even when the text is joined
// from several blocks.
TEST_F(TranscriptLineTest, MidTurnMessagesOfQueuedCommands) {
    t::Line side = t::queuedCommand("q1", "x");
    side.sidechain = true;
    t::Line meta = t::queuedCommand("q1", " Auch Hallo sagen\n");
    // The flag and the outer spaces share one case: the prompt must come through despite the flag,
    // and trimmed.
    meta.meta = true;
    // The image comes first, so the reader has to pass over it and join the two texts with a line
    // break; the item's position stays 0 although the first text is at index 1.
    const QJsonArray withImage{QJsonObject{{"type", "image"}, {"source", QJsonObject{{"type", "base64"}, {"data", "iVBO"}}}},
                               t::text("Siehe Bild"), t::text("und das hier")};
    const std::vector<LineCase> cases = {
        {"a plain prompt, trimmed", meta.json(), {{"q1-0-mid", Role::user, "Auch Hallo sagen"}}},
        {"the text blocks of a content list", t::queuedCommand("q2", withImage).json(),
         {{"q2-0-mid", Role::user, "Siehe Bild\nund das hier"}}},
        {"only an image", t::queuedCommand("q3", QJsonArray{withImage[0]}).json(), {}},
        {"an empty prompt", t::queuedCommand("q4", "  ").json(), {}},
        {"a prompt of another type", t::queuedCommand("q5", 5).json(), {}},
        {"a sidechain line", side.json(), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(rowsOf(c.line), c.expected) << c.name;
}

// Every item of a line takes the line's own timestamp; the tool-use id and the file change belong
// to the tool item alone.
TEST_F(TranscriptLineTest, ItemsCarryTheLineDateAndToolFacts) {
    t::Line l = t::assistant("a1", QJsonArray{t::text("x"), t::toolUse("toolu_9", "Write", QJsonObject{{"file_path", "/p/n.txt"}, {"content", "a\nb\n"}})});
    // The offset and the one-digit fraction are both deliberate: 12:30:00.5 at +02:00 is
    // 10:30:00.500 in UTC, so ignoring the offset would be two hours out, and reading ".5" as 5 ms
    // would also fail.
    l.timestamp = "2025-06-01T12:30:00.5+02:00";
    const auto items = TranscriptReader::parseLine(l.json().toStdString());
    ASSERT_EQ(items.size(), 2);
    const QDateTime expected = QDateTime::fromString("2025-06-01T10:30:00.500Z", Qt::ISODateWithMs);
    EXPECT_EQ(items[0].date, expected);
    EXPECT_EQ(items[1].date, expected);
    EXPECT_FALSE(items[0].toolUseID);
    EXPECT_FALSE(items[0].fileChange);
    EXPECT_EQ(items[1].toolUseID, QStringLiteral("toolu_9"));
    ASSERT_TRUE(items[1].fileChange);
    EXPECT_EQ(items[1].fileChange->path, QStringLiteral("/p/n.txt"));
    // "a\nb\n" counts as two lines: the final line break ends the second line and does not open a
    // third.
    EXPECT_EQ(items[1].fileChange->added, 2);
    // The Write call alone does not mark the file as new; CreatedFileToolIDs shows that this is
    // read from the line with the tool's result.
    EXPECT_FALSE(items[1].fileChange->isNew);

    // In turn: a word, a date without a time, a time without a zone, a day that does not exist,
    // and nothing. The item must still come, only without a date, so a bad timestamp never costs
    // the text.
    for (const char* bad : {"gestern", "2025-06-01", "2025-06-01T10:00:00", "2025-02-30T10:00:00Z", ""}) {
        t::Line u = t::user("u1", "x");
        u.timestamp = bad;
        const auto undated = TranscriptReader::parseLine(u.json().toStdString());
        ASSERT_EQ(undated.size(), 1) << bad;
        EXPECT_FALSE(undated[0].date) << bad;
    }
    // The same instant in three spellings: plain UTC, with microseconds, and with an offset
    // written without a colon.
    for (const char* good : {"2025-06-01T10:00:00Z", "2025-06-01T10:00:00.123456Z", "2025-06-01T12:00:00+0200"}) {
        t::Line u = t::user("u1", "x");
        u.timestamp = good;
        const auto dated = TranscriptReader::parseLine(u.json().toStdString());
        ASSERT_EQ(dated.size(), 1);
        ASSERT_TRUE(dated[0].date) << good;
        // Compared in whole seconds because the second spelling carries a fraction that the
        // expected value lacks.
        EXPECT_EQ(dated[0].date->toSecsSinceEpoch(), QDateTime::fromString("2025-06-01T10:00:00Z", Qt::ISODate).toSecsSinceEpoch()) << good;
    }
}

TEST_F(TranscriptLineTest, InvalidJsonGivesNothing) {
    // In turn: empty input, a list at the top level, an object cut short, a bare string, and a
    // string holding byte 0xFF, which cannot occur in UTF-8.
    for (const char* line : {"", "[1,2]", "{\"type\":\"user\"", "\"text\"", "{\"type\":\"user\",\"uuid\":\"u\",\"message\":{\"content\":\"\xff\"}}"})
        EXPECT_TRUE(TranscriptReader::parseLine(std::string_view(line)).isEmpty()) << line;
}

TEST_F(TranscriptLineTest, ToolSummaries) {
    // 400 characters with the line break at position 150. Cut to 300, that leaves 150 a's, one
    // space for the break and 149 b's, so the break counts towards the limit.
    const QString longValue = QString(150, u'a') + u'\n' + QString(249, u'b');
    // Each x becomes "e" plus a combining accent: 310 characters in 620 code units. The cut must
    // keep 300 characters, which are 600 units; counting units would stop after 150 characters.
    const QString decomposed = QString(310, u'x').replace(u'x', QStringLiteral("e\u0301"));
    struct Case {
        const char* name;
        QJsonObject block;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"name and command", t::toolUse("1", "Bash", QJsonObject{{"command", "ls -la"}}), "Bash ls -la"},
        {"no name", QJsonObject{{"type", "tool_use"}, {"input", QJsonObject{{"command", "ls"}}}}, "? ls"},
        {"no input at all", QJsonObject{{"type", "tool_use"}, {"name", "mcp__xcode__BuildProject"}}, "mcp__xcode__BuildProject"},
        {"blank values are passed over",
         t::toolUse("1", "Read", QJsonObject{{"command", " \n "}, {"file_path", "/p/a.swift"}}), "Read /p/a.swift"},
        {"key order decides, not input order",
         t::toolUse("1", "X", QJsonObject{{"nodeId", "n"}, {"url", "https://x"}, {"pattern", "*.swift"}}), "X *.swift"},
        {"non-string values are passed over", t::toolUse("1", "X", QJsonObject{{"command", 5}, {"path", "/p"}}), "X /p"},
        {"the value is kept untrimmed inside, spaces cut at the ends",
         t::toolUse("1", "Grep", QJsonObject{{"pattern", "  foo  "}}), "Grep   foo"},
        {"line breaks become spaces and the value is cut to 300 characters",
         t::toolUse("1", "Bash", QJsonObject{{"command", longValue}}), "Bash " + QString(150, u'a') + u' ' + QString(149, u'b')},
        {"the cut counts characters, not code units",
         t::toolUse("1", "Bash", QJsonObject{{"command", decomposed}}), "Bash " + decomposed.left(600)},
        {"no qualifying key", t::toolUse("1", "TodoWrite", QJsonObject{{"todos", QJsonArray{}}}), "TodoWrite"},
    };
    // The summary is the tool's name, or "?" without one, followed by the first usable value in a
    // fixed order of keys. With neither command nor path, the name stands alone.
    for (const auto& c : cases) EXPECT_EQ(TranscriptReader::toolSummary(blockJson(c.block).toStdString()), c.expected) << c.name;
}

// What comes back are the ids of the calls whose results report a new file, not the uuid of the
// line.
TEST_F(TranscriptLineTest, CreatedFileToolIDs) {
    // The flag is off by default; the one case that sets it shows that a sidechain result counts
    // here although such a line gives no items.
    auto resultLine = [](const QJsonArray& blocks, bool sidechain = false) {
        t::Line l = t::user("u1", blocks);
        l.sidechain = sidechain;
        return l.json().toStdString();
    };
    struct Case {
        const char* name;
        std::string line;
        QStringList expected;
    };
    const std::vector<Case> cases = {
        {"a created-file text",
         resultLine({t::toolResult("a", "File created successfully at: /p/n.swift"), t::toolResult("b", "The file has been updated.")}),
         {"a"}},
        {"a JSON report with spaces after the colon, in text elements",
         resultLine({t::toolResult("c", QJsonArray{t::textElement("{\"type\": \"create\","), t::textElement("\"wasExistingFile\": false}")})}),
         {"c"}},
        {"spaces count nowhere, not even inside the key once text elements are joined",
         resultLine({t::toolResult("c2", QJsonArray{t::textElement("{\"wasExisting"), t::textElement("File\" :false}")})}),
         {"c2"}},
        {"an existing file", resultLine({t::toolResult("d", "{\"wasExistingFile\": true}")}), {}},
        {"a sidechain line counts too", resultLine({t::toolResult("e", "File created successfully")}, true), {"e"}},
        {"results in block order", resultLine({t::toolResult("f", "File created successfully"), t::toolResult("g", "File created successfully")}),
         {"f", "g"}},
        {"an assistant line does not count",
         t::assistant("a1", QJsonArray{t::toolResult("h", "File created successfully")}).json().toStdString(), {}},
    };
    // An empty list is the expected answer where nothing was created, as with "wasExistingFile"
    // set to true.
    for (const auto& c : cases) EXPECT_EQ(TranscriptReader::createdFileToolIDs(c.line), c.expected) << c.name;
}

// The title is tried on one text only: the string content or the first text block. If that text is
// blank or a command marker there is no title, and a later block is not tried in its place.
TEST_F(TranscriptLineTest, HeadFactsForDiscovery) {
    struct Case {
        const char* name;
        t::Line line;
        std::optional<QString> title;
    };
    t::Line side = t::user("u1", "Hallo");
    side.sidechain = true;
    // LinesGiveTheirItemsInOrder expects no items from such a line, so the title follows a looser
    // rule than the items do.
    t::Line meta = t::user("u1", "Meta zählt");
    meta.meta = true;
    const std::vector<Case> cases = {
        {"string content, trimmed", t::user("u1", "\n  Baue die App  \n"), QStringLiteral("Baue die App")},
        {"cut to 80 characters", t::user("u1", QString(200, u'x')), QString(80, u'x')},
        {"a command marker gives none", t::user("u1", " <command-name>x</command-name>"), std::nullopt},
        {"a sidechain line gives none", side, std::nullopt},
        {"a meta line still gives one", meta, QStringLiteral("Meta zählt")},
        {"the first text element of a list", t::user("u1", QJsonArray{t::toolResult("a"), t::text("Zweiter Block")}),
         QStringLiteral("Zweiter Block")},
        {"only the first text element is tried", t::user("u1", QJsonArray{t::text("   "), t::text("später")}), std::nullopt},
        {"assistant lines give none", t::assistant("a1", "Hallo"), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto facts = TranscriptReader::headFacts(c.line.json().toStdString());
        // Having facts and having a title are separate: a valid line without a title must still
        // return facts, and the next line dereferences them.
        ASSERT_TRUE(facts) << c.name;
        EXPECT_EQ(facts->title, c.title) << c.name;
    }
    t::Line withCwd = t::assistant("a1", "x");
    withCwd.extra.insert("cwd", "");
    // An empty "cwd" is a value: the optional must hold an empty string. If the reader treated it
    // as absent, the comparison with QString() would be false.
    EXPECT_EQ(TranscriptReader::headFacts(withCwd.json().toStdString())->cwd, QString());
    t::Line pathCwd = t::user("u1", "x");
    pathCwd.cwd = "/Users/me/App";
    EXPECT_EQ(TranscriptReader::headFacts(pathCwd.json().toStdString())->cwd, QStringLiteral("/Users/me/App"));
    // With no "cwd" on the line the optional stays empty, which sets this apart from the empty
    // string above.
    EXPECT_FALSE(TranscriptReader::headFacts(t::user("u1", "x").json().toStdString())->cwd);
    // A list is valid JSON but not an object, so there are no facts at all; text that is not JSON
    // ends the same way.
    EXPECT_FALSE(TranscriptReader::headFacts("[1]"));
    EXPECT_FALSE(TranscriptReader::headFacts("kaputt"));
}
