/*
 * Feeds single lines of an agent's output to AgentSession and checks what comes of each: the
 * events, the log lines, and what is appended to the file of requests the host cannot handle. A
 * large table covers each line on its own, without memory of earlier ones. A further test shares
 * one AgentLineContext between lines to check what is carried from one to the next. The last tests
 * look at the file itself: its format, its permissions, links in its place and its size limit.
 */
#include "agent/AgentTestSupport.h"
#include "agent/session/AgentLineContext.h"
#include "agent/session/AgentSession.h"
#include "platform/Paths.h"
#include "support/Hermetic.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <sys/stat.h>

using namespace pontavo;
using namespace pontavo::test;

namespace {

class AgentProtocolTest : public HermeticTest {
protected:
    void SetUp() override {
        HermeticTest::SetUp();
        log = std::make_unique<LogCapture>(root() + QStringLiteral("/host.log"));
    }
    // A file that does not exist yet reads as empty, so tests can take the content before the
    // first request as well.
    QByteArray unhandled() const {
        QFile f(AgentSession::unhandledRequestsFile());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    std::unique_ptr<LogCapture> log;
};

struct LineCase {
    const char* name;
    QByteArray line;
    // Events in the text form that describeEvents() gives them, in order. A finished event shows
    // error or ok, then its text; a prompt shows request id, tool, compact input and tool use id,
    // so a missing tool use id leaves a blank before the closing bracket.
    QStringList events;
    // The general line has four places after the arrow: type, subtype, request id and tool name,
    // with one blank between them. Missing parts stay empty but keep their blank, hence the two
    // blanks at the end of "system init  " and the three after a cancel without an id.
    QStringList logged; // every line the parse logs
    // True for control requests that cannot become a prompt: another subtype, no tool name, a
    // request id that is not a string, or an input that is neither object nor array. They are
    // still logged but give no event.
    bool setAside = false;
};

// An init line needs a session id that is a string; without one there is no event and no line
// about servers. Missing server fields show as a question mark, but one entry that is not an
// object makes the whole list count as none. Assistant content works the same way: a single
// element that is not an object drops all blocks of the line, even the good text before it. Empty
// text and thinking blocks give no event.
TEST_F(AgentProtocolTest, ParseLineForEveryLineType) {
    // is_error counts as an error for true and 1 only; 0, 2 and the string "true" all give ok.
    // Without a result text the strings in errors are joined with line feeds and other entries
    // skipped: "Eins", 2, "Zwei" gives two lines. Numbers too large for a double are clamped to
    // the largest one, but the same digits inside a string stay. Unreadable lines are logged by
    // length alone, counted in visible characters: in the last case e and its combining accent
    // count as one, which makes 8 where the bytes would be 11.
    const std::vector<LineCase> cases = {
        {"init with one server",
         R"({"type":"system","subtype":"init","session_id":"s1","mcp_servers":[{"name":"xcode","status":"connected"}]})",
         {"started(s1)"},
         {"[agent] ← system init  ", "[agent] MCP-Server: xcode: connected"}},
        {"init, servers with missing or non-string parts",
         R"({"type":"system","subtype":"init","session_id":"s2","mcp_servers":[{"name":"a","status":"failed"},{"status":1}]})",
         {"started(s2)"},
         {"[agent] ← system init  ", "[agent] MCP-Server: a: failed, ?: ?"}},
        {"init without servers",
         R"({"type":"system","subtype":"init","session_id":"s3"})",
         {"started(s3)"},
         {"[agent] ← system init  ", "[agent] MCP-Server: keine"}},
        {"init, servers not all objects",
         R"({"type":"system","subtype":"init","session_id":"s4","mcp_servers":[{"name":"a","status":"b"},"x"]})",
         {"started(s4)"},
         {"[agent] ← system init  ", "[agent] MCP-Server: keine"}},
        {"init, empty servers",
         R"({"type":"system","subtype":"init","session_id":"s5","mcp_servers":[]})",
         {"started(s5)"},
         {"[agent] ← system init  ", "[agent] MCP-Server: keine"}},
        {"init without session id", R"({"type":"system","subtype":"init","mcp_servers":[]})", {}, {"[agent] ← system init  "}},
        {"init with a numeric session id", R"({"type":"system","subtype":"init","session_id":5})", {}, {"[agent] ← system init  "}},
        {"other system line", R"({"type":"system","subtype":"compact_boundary","session_id":"s"})", {},
         {"[agent] ← system compact_boundary  "}},
        {"assistant blocks in order",
         R"({"type":"assistant","message":{"content":[{"type":"text","text":""},{"type":"text","text":"Hallo"},
            {"type":"thinking","thinking":"hm"},{"type":"tool_use","name":"Bash","id":"tu1","input":{}}]}})",
         {"text(Hallo)", "toolUse(Bash)"},
         {"[agent] ← Tool-Aufruf Bash tu1"}},
        {"tool use without name, numeric id",
         R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":7}]}})",
         {"toolUse(?)"},
         {"[agent] ← Tool-Aufruf ? 7"}},
        {"tool use without id", R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read"}]}})",
         {"toolUse(Read)"}, {"[agent] ← Tool-Aufruf Read "}},
        {"assistant content as a string", R"({"type":"assistant","message":{"content":"Hallo"}})", {}, {}},
        {"assistant content with a non-object", R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},1]}})",
         {}, {}},
        {"assistant without message", R"({"type":"assistant"})", {}, {}},
        {"permission request",
         R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash",
            "input":{"command":"ls -la","timeout": 5},"tool_use_id":"tu1"}})",
         {R"(prompt(r1 Bash {"command":"ls -la","timeout":5} tu1))"},
         {"[agent] ← control_request can_use_tool r1 Bash"}},
        {"permission request without tool use id",
         R"({"type":"control_request","request_id":"r2","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","input":{"questions":[]}}})",
         {R"(prompt(r2 AskUserQuestion {"questions":[]} ))"},
         {"[agent] ← control_request can_use_tool r2 AskUserQuestion"}},
        {"integers beyond 64 bits are still JSON",
         R"({"type":"control_request","request_id":"r10","request":{"subtype":"can_use_tool","tool_name":"Bash",
            "input":{"n":123456789012345678901234567890}}})",
         {R"(prompt(r10 Bash {"n":1.2345678901234568e+29} ))"},
         {"[agent] ← control_request can_use_tool r10 Bash"}},
        {"numbers beyond a double are still JSON",
         R"({"type":"control_request","request_id":"r11","request":{"subtype":"can_use_tool","tool_name":"Bash",
            "input":{"n":-1e400,"s":"1e400"}}})",
         {R"(prompt(r11 Bash {"n":-1.7976931348623157e+308,"s":"1e400"} ))"},
         {"[agent] ← control_request can_use_tool r11 Bash"}},
        {"permission request with an array input",
         R"({"type":"control_request","request_id":"r3","request":{"subtype":"can_use_tool","tool_name":"X","input":[1,"a"],"tool_use_id":3}})",
         {R"(prompt(r3 X [1,"a"] ))"},
         {"[agent] ← control_request can_use_tool r3 X"}},
        {"scalar input is set aside",
         R"({"type":"control_request","request_id":"r4","request":{"subtype":"can_use_tool","tool_name":"Bash","input":5}})",
         {}, {"[agent] ← control_request can_use_tool r4 Bash"}, true},
        {"null input is set aside",
         R"({"type":"control_request","request_id":"r5","request":{"subtype":"can_use_tool","tool_name":"Bash","input":null}})",
         {}, {"[agent] ← control_request can_use_tool r5 Bash"}, true},
        {"missing input is set aside",
         R"({"type":"control_request","request_id":"r6","request":{"subtype":"can_use_tool","tool_name":"Bash"}})",
         {}, {"[agent] ← control_request can_use_tool r6 Bash"}, true},
        {"missing tool name is set aside",
         R"({"type":"control_request","request_id":"r7","request":{"subtype":"can_use_tool","input":{}}})",
         {}, {"[agent] ← control_request can_use_tool r7 "}, true},
        {"numeric request id is set aside",
         R"({"type":"control_request","request_id":8,"request":{"subtype":"can_use_tool","tool_name":"B","input":{}}})",
         {}, {"[agent] ← control_request can_use_tool  B"}, true},
        {"a hook request is set aside",
         R"({"type":"control_request","request_id":"r9","request":{"subtype":"hook_callback","callback_id":"c"}})",
         {}, {"[agent] ← control_request hook_callback r9 "}, true},
        {"cancel", R"({"type":"control_cancel_request","request_id":"r1"})", {"promptCancelled(r1)"},
         {"[agent] ← control_cancel_request  r1 "}},
        {"ids are shown as they are", R"({"type":"control_cancel_request","request_id":"a%1b"})", {"promptCancelled(a%1b)"},
         {"[agent] ← control_cancel_request  a%1b "}},
        {"cancel without id", R"({"type":"control_cancel_request"})", {}, {"[agent] ← control_cancel_request   "}},
        {"result with error", R"({"type":"result","subtype":"success","is_error":true,"result":"Kaputt"})",
         {"finished(error Kaputt)"}, {"[agent] ← result success  "}},
        {"result, is_error 1", R"({"type":"result","is_error":1,"result":"x"})", {"finished(error x)"}, {"[agent] ← result   "}},
        {"result, is_error 0", R"({"type":"result","is_error":0})", {"finished(ok )"}, {"[agent] ← result   "}},
        {"result, is_error as a string", R"({"type":"result","is_error":"true","result":"Fertig"})", {"finished(ok Fertig)"},
         {"[agent] ← result   "}},
        {"result, is_error 2 and a numeric result", R"({"type":"result","is_error":2,"result":3})", {"finished(ok )"},
         {"[agent] ← result   "}},
        {"failure reasons in a list",
         R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":null,"errors":["Eins",2,"Zwei"]})",
         {"finished(error Eins\nZwei)"}, {"[agent] ← result error_during_execution  "}},
        {"a result text wins over the list", R"({"type":"result","is_error":true,"result":"Text","errors":["Liste"]})",
         {"finished(error Text)"}, {"[agent] ← result   "}},
        {"no text and no reasons", R"({"type":"result","is_error":true,"errors":[]})", {"finished(error )"},
         {"[agent] ← result   "}},
        {"user lines are silent", R"({"type":"user","message":{"content":[{"type":"tool_result"}]}})", {}, {}},
        {"stream events are silent", R"({"type":"stream_event","event":{}})", {}, {}},
        {"reply to a host request", R"({"type":"control_response","response":{"subtype":"success","request_id":"q1"}})", {},
         {"[agent] ← control_response success q1 "}},
        {"refusal of a request the host did not make here",
         R"({"type":"control_response","response":{"subtype":"error","request_id":"q2","error":"Nein","error_code":"x"}})", {},
         {"[agent] ← control_response error q2 "}},
        {"a flat reply", R"({"type":"control_response","subtype":"success","request_id":"q3"})", {},
         {"[agent] ← control_response success q3 "}},
        {"unknown type", R"({"type":"rate_limit","subtype":"x","request_id":"q"})", {}, {"[agent] ← rate_limit x q "}},
        {"empty line", "", {}, {"[agent] ← Zeile nicht lesbar (0 Zeichen)"}},
        {"not JSON", "Hallo Welt", {}, {"[agent] ← Zeile nicht lesbar (10 Zeichen)"}},
        {"array", "[1,2]", {}, {"[agent] ← Zeile nicht lesbar (5 Zeichen)"}},
        {"scalar", "5", {}, {"[agent] ← Zeile nicht lesbar (1 Zeichen)"}},
        {"no type", R"({"a":1})", {}, {"[agent] ← Zeile nicht lesbar (7 Zeichen)"}},
        {"type not a string", R"({"type":5})", {}, {"[agent] ← Zeile nicht lesbar (10 Zeichen)"}},
        {"characters, not bytes", "{\"ä\":\"e\xcc\x81\"", {}, {"[agent] ← Zeile nicht lesbar (8 Zeichen)"}},
    };
    for (const auto& c : cases) {
        // The file is shared by all cases of the loop, so only what a case adds can be judged.
        const QByteArray before = unhandled();
        // take() also empties the capture, so the comparison below sees the lines of this case
        // alone.
        log->take();
        const auto events = AgentSession::parseLine(QString::fromUtf8(c.line));
        EXPECT_EQ(describeEvents(events), c.events) << c.name;
        EXPECT_EQ(log->take(), c.logged) << c.name;
        // Works because the file only grows here; these few short requests stay far below the size
        // at which it starts over.
        const QByteArray added = unhandled().mid(before.size());
        if (c.setAside) {
            // The line is stored just as it came, after a time stamp and a blank, and ends with a
            // line feed.
            EXPECT_TRUE(added.endsWith(" " + c.line + "\n")) << c.name << ": " << added.toStdString();
        } else {
            EXPECT_TRUE(added.isEmpty()) << c.name;
        }
    }
}

// Lines of one agent in a row: the context carries tool inputs through a turn and the host's
// open changes to their replies.
TEST_F(AgentProtocolTest, ContextAcrossLinesOfOneAgent) {
    AgentLineContext context;
    // Each call uses the same context, which is what links the lines of this test.
    auto parse = [&](const char* line) { return describeEvents(AgentSession::parseUtf8Line(line, context)); };
    // The input has no quotes around its place because it is JSON itself. All four values go in
    // with one arg() call, which replaces them in a single pass, so a percent sign in one value is
    // not taken for a place of the next.
    auto request = [](const char* id, const char* tool, const char* input, const char* toolUseID) {
        return QStringLiteral(R"({"type":"control_request","request_id":"%1","request":{"subtype":"can_use_tool","tool_name":"%2","input":%3,"tool_use_id":"%4"}})")
            .arg(id, tool, input, toolUseID)
            .toUtf8();
    };
    // Two tool calls whose inputs the context now remembers under tu1 and tu2.
    parse(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"tu1","name":"ExitPlanMode","input":{"plan":"P"}},
        {"type":"tool_use","id":"tu2","name":"Bash","input":{"command":"ls"}}]}})");
    // The request comes with an empty input, so the plan is filled in from the call with the same
    // tool use id. Without this the user would be asked about a plan with no text.
    EXPECT_EQ(parse(request("r1", "ExitPlanMode", "{}", "tu1")), QStringList{R"(prompt(r1 ExitPlanMode {"plan":"P"} tu1))"});
    EXPECT_EQ(parse(request("r2", "Bash", R"({"command":"pwd"})", "tu2")), QStringList{R"(prompt(r2 Bash {"command":"pwd"} tu2))"})
        << "an input of its own stays";
    EXPECT_EQ(parse(request("r3", "Bash", "{}", "tu9")), QStringList{"prompt(r3 Bash {} tu9)"}) << "no such call";
    EXPECT_EQ(parse(request("r4", "Bash", "[]", "tu2")), QStringList{"prompt(r4 Bash [] tu2)"}) << "only an empty object";
    // A result line ends the turn and clears the remembered inputs.
    parse(R"({"type":"result","result":"ok"})");
    EXPECT_EQ(parse(request("r5", "ExitPlanMode", "{}", "tu1")), QStringList{"prompt(r5 ExitPlanMode {} tu1)"})
        << "forgotten at the turn's end";
    // parseLine() is given no context, so it has no earlier call to draw on and the empty input
    // stays.
    EXPECT_EQ(describeEvents(AgentSession::parseLine(QString::fromUtf8(request("r6", "ExitPlanMode", "{}", "tu1")))),
              QStringList{"prompt(r6 ExitPlanMode {} tu1)"});

    // The text given here is what the log names when the agent refuses the change.
    context.awaitReply("q1", "Modellwechsel auf opus");
    context.awaitReply("q2", "Moduswechsel auf plan");
    // Drops the lines logged so far, so that only the three replies are compared.
    log->take();
    parse(R"({"type":"control_response","response":{"subtype":"error","request_id":"q1","error":"Unknown model","error_code":"x"}})");
    parse(R"({"type":"control_response","response":{"subtype":"success","request_id":"q2","response":{"mode":"plan"}}})");
    parse(R"({"type":"control_response","response":{"subtype":"error","request_id":"q1","error":"again"}})");
    // Each reply gets its general line. Only the first refusal of q1 gets a second one: q2
    // succeeded, and the first reply had already closed q1, so the repeated one finds nothing
    // open.
    EXPECT_EQ(log->take(), (QStringList{"[agent] ← control_response error q1 ",
                                        "[agent] Agent lehnt Modellwechsel auf opus ab: Unknown model",
                                        "[agent] ← control_response success q2 ", "[agent] ← control_response error q1 "}))
        << "each reply once, only refusals";
}

TEST_F(AgentProtocolTest, PromptCarriesTheRequestAndItsCompactInput) {
    // The blanks between the parts go, but the values must not change. 12345678901234567890 is
    // above the signed 64-bit range yet within the unsigned one, and keeps all its digits; as a
    // double it would be rounded. The umlaut stays as UTF-8 and is not escaped.
    const auto events = AgentSession::parseLine(QStringLiteral(
        R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Write",)"
        R"("input":{ "file_path" : "/p/ä.txt", "n": 12345678901234567890, "x": 1.5 },"tool_use_id":"tu9"}})"));
    // Must stop the test on failure, since the next line reads the first event.
    ASSERT_EQ(events.size(), 1u);
    const AgentPrompt& prompt = events[0].as<AgentEvent::Prompt>()->prompt;
    EXPECT_EQ(prompt.id(), QStringLiteral("r1"));
    EXPECT_EQ(prompt.toolUseID, QStringLiteral("tu9"));
    EXPECT_EQ(prompt.toolName, QStringLiteral("Write"));
    EXPECT_EQ(prompt.inputJSON, QByteArray(R"({"file_path":"/p/ä.txt","n":12345678901234567890,"x":1.5})"));
    EXPECT_EQ(prompt.summary(), QStringLiteral("Write /p/ä.txt"));
}

TEST_F(AgentProtocolTest, SetAsideRequestsAreCutStampedAndPrivate) {
    // Longer than the 2000 characters that are kept, so the end of this line has to be missing
    // from the file.
    const QString padding(3000, u'x');
    const QString line = QStringLiteral(R"({"type":"control_request","request_id":"r1","request":{"subtype":"hook"},"p":")") +
                         padding + QStringLiteral("\"}");
    EXPECT_TRUE(AgentSession::parseLine(line).empty());
    const QByteArray content = unhandled();
    // A UTC time to the second, a blank, then the request. The dot does not match a line feed, so
    // a match also proves that the entry is a single line.
    static const QRegularExpression entry(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z (.*)\n$"));
    const auto match = entry.match(QString::fromUtf8(content));
    ASSERT_TRUE(match.hasMatch()) << content.left(100).toStdString();
    // The limit applies to the request alone; the time stamp comes on top of it.
    EXPECT_EQ(match.captured(1), line.left(2000)) << "cut to 2000 characters in the file only";
    EXPECT_EQ(QFileInfo(AgentSession::unhandledRequestsFile()).absolutePath(), paths::tempDir());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(AgentSession::unhandledRequestsFile()).constData(), &st), 0);
    // Readable and writable by the owner only, since requests may hold commands and file contents
    // of the user. The mask removes the file type bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second session's request appends.
    AgentSession::parseLine(QStringLiteral(R"({"type":"control_request","request_id":"r2"})"));
    // One line feed for each entry: the first is kept and the second added after it.
    EXPECT_EQ(unhandled().count('\n'), 2);
}

TEST_F(AgentProtocolTest, SetAsideFileFollowsNoLinkAndStaysUnderItsCap) {
    // The link points to a file with known content, so a write that followed it would show.
    const QString target = writeFile(root() + QStringLiteral("/elsewhere.txt"), "keep");
    ASSERT_TRUE(QFile::link(target, AgentSession::unhandledRequestsFile()));
    AgentSession::parseLine(QStringLiteral(R"({"type":"control_request","request_id":"r1"})"));
    QFile t(target);
    ASSERT_TRUE(t.open(QIODevice::ReadOnly));
    EXPECT_EQ(t.readAll(), "keep") << "a link planted in its place is not written through";

    // Removes the link and not its target. If it stayed, the next line would write its filler
    // through it.
    QFile::remove(AgentSession::unhandledRequestsFile());
    // Leaves room for 10 bytes. The entry takes 68: a 20 character time stamp, a blank, 46 for the
    // request and a line feed, so it would pass the cap.
    writeFile(AgentSession::unhandledRequestsFile(), QByteArray(AgentSession::kUnhandledRequestsCap - 10, 'o'));
    AgentSession::parseLine(QStringLiteral(R"({"type":"control_request","request_id":"over"})"));
    const QByteArray content = unhandled();
    // The filler is gone and the new entry is all that is left. Starting over must not lose the
    // request that caused it, which the next line checks.
    EXPECT_LT(content.size(), 200) << "a full file starts over";
    EXPECT_TRUE(content.contains("\"over\""));
}

} // namespace
