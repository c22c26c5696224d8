/*
 * Checks how an agent's request is read from the raw JSON it carries, without a process or a file.
 * A prompt keeps its input as bytes and derives the rest on demand: its kind from the tool name,
 * its summary and plan text from the input, and the answered input by rewriting it. Questions are
 * decoded separately into typed values that keep absent apart from present. The last test checks
 * that events report the kind of the payload they hold.
 */
#include "agent/session/AgentEvent.h"
#include "agent/prompts/AgentPrompt.h"
#include "agent/session/AgentSessionError.h"
#include "platform/Json.h"
#include "support/QtPrinters.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <gtest/gtest.h>

using namespace pontavo;

namespace {

// Broken JSON is accepted here on purpose: nothing is parsed until a method needs the input, so
// the failure cases can be built the same way as the good ones.
AgentPrompt prompt(const QString& tool, const QByteArray& input) {
    return AgentPrompt{.requestID = QStringLiteral("r1"), .toolUseID = {}, .toolName = tool, .inputJSON = input};
}

// Text that does not parse, or is not an object, gives an empty object and no error. A test that
// compares through this helper therefore also needs a check on content or size.
QJsonObject object(const QByteArray& json) { return QJsonDocument::fromJson(json).object(); }

// A different case, a trailing blank or a server prefix is enough to make it another tool.
// Whatever is not matched, the empty name included, falls back to permission, so the user is still
// asked.
TEST(AgentPromptTest, KindFollowsTheExactToolName) {
    const std::vector<std::pair<QString, AgentPrompt::Kind>> cases = {
        {QStringLiteral("AskUserQuestion"), AgentPrompt::Kind::question},
        {QStringLiteral("ExitPlanMode"), AgentPrompt::Kind::plan},
        {QStringLiteral("Bash"), AgentPrompt::Kind::permission},
        {QStringLiteral("askuserquestion"), AgentPrompt::Kind::permission},
        {QStringLiteral("ExitPlanMode "), AgentPrompt::Kind::permission},
        {QStringLiteral("mcp__xcode__AskUserQuestion"), AgentPrompt::Kind::permission},
        {QString(), AgentPrompt::Kind::permission},
    };
    for (const auto& [tool, kind] : cases) EXPECT_EQ(prompt(tool, "{}").kind(), kind) << tool.toStdString();
    EXPECT_EQ(prompt(QStringLiteral("x"), "{}").id(), QStringLiteral("r1"));
}

TEST(AgentPromptTest, Summary) {
    struct Case {
        const char* name;
        QString tool;
        QByteArray input;
        QString expected;
    };
    // The tool name and the first field found are joined with a blank, then blanks and tabs are
    // trimmed from the result, but not line feeds. An empty command thus gives "Bash " and then
    // "Bash", while a command that starts with a blank leaves two blanks in the middle. A field
    // that is present wins even if it is null or a number, and is then shown as JSON: with command
    // 42 the file_path is not looked at.
    const std::vector<Case> cases = {
        {"command wins over description", "Bash", R"({"description":"list","command":"ls -la"})", "Bash ls -la"},
        {"file path", "Edit", R"({"file_path":"/p/a.swift","old_string":"x"})", "Edit /p/a.swift"},
        {"description before url", "Fetch", R"({"url":"https://x","description":"hol"})", "Fetch hol"},
        {"url", "WebFetch", R"({"url":"https://example.org"})", "WebFetch https://example.org"},
        {"none of the four: tool alone", "Glob", R"({"pattern":"*.h"})", "Glob"},
        {"line feed kept, blanks and tabs trimmed", "Bash", "{\"command\":\"make\\n \\t\"}", "Bash make\n"},
        {"inner blanks stay", "Bash", "{\"command\":\" \\tmake\"}", "Bash  \tmake"},
        {"not JSON", "Bash", "{nope", "Bash"},
        {"array input", "Bash", R"(["command"])", "Bash"},
        {"present counts whatever its type: number", "Bash", R"({"command":42,"file_path":"/x"})", "Bash 42"},
        {"present counts whatever its type: null", "Bash", R"({"command":null})", "Bash null"},
        {"object as compact JSON", "Bash", R"({"command":{"a":[1, true]}})", "Bash {\"a\":[1,true]}"},
        {"empty string", "Bash", R"({"command":""})", "Bash"},
    };
    for (const auto& c : cases) EXPECT_EQ(prompt(c.tool, c.input).summary(), c.expected) << c.name;
}

TEST(AgentPromptTest, PlanText) {
    // An empty plan is still a plan and differs from none: the result holds an empty string and
    // not nullopt. A plan of another type counts as absent.
    const std::vector<std::pair<QByteArray, std::optional<QString>>> cases = {
        {R"({"plan":"1. Bauen\n2. Testen"})", QStringLiteral("1. Bauen\n2. Testen")},
        {R"({"plan":""})", QString()},
        {R"({"plan":3})", std::nullopt},
        {R"({"other":"x"})", std::nullopt},
        {R"(["plan"])", std::nullopt},
        {"plan", std::nullopt},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(prompt(QStringLiteral("ExitPlanMode"), input).planText(), expected) << input.toStdString();
}

TEST(AgentPromptTest, AnsweredInputReplacesOnlyTheAnswers) {
    // The old answers, alt and z, must vanish completely. Merging would send the agent answers to
    // questions nobody was asked.
    const auto p = prompt(QStringLiteral("AskUserQuestion"),
                          R"({"questions":[{"question":"Welche?","options":[]}],"answers":{"alt":"x","z":"y"}})");
    const QByteArray out = p.answeredInput({{QStringLiteral("Welche?"), QStringLiteral("Die erste")}});
    // Indented JSON has line feeds and a blank after each colon; neither may appear.
    EXPECT_FALSE(out.contains('\n') || out.contains("\": ")) << "compact";
    const QJsonObject result = object(out);
    EXPECT_EQ(result.value("answers").toObject(), object(R"({"Welche?":"Die erste"})"));
    EXPECT_EQ(result.value("questions"), object(p.inputJSON).value("questions"));
    // Exactly questions and answers: nothing lost and nothing added.
    EXPECT_EQ(result.size(), 2);

    EXPECT_EQ(object(p.answeredInput({})).value("answers").toObject(), QJsonObject()) << "empty map, empty object";
    EXPECT_EQ(p.inputJSON, R"({"questions":[{"question":"Welche?","options":[]}],"answers":{"alt":"x","z":"y"}})")
        << "the prompt is unchanged";
}

// Two kinds of failure are kept apart. Text that is not JSON, the empty input included, throws
// JsonError; valid JSON that is not an object throws AgentSessionError, because there is nowhere
// to put the answers.
TEST(AgentPromptTest, AnsweredInputFailures) {
    EXPECT_THROW(prompt("AskUserQuestion", "{oops").answeredInput({}), JsonError);
    EXPECT_THROW(prompt("AskUserQuestion", "").answeredInput({}), JsonError);
    try {
        prompt("AskUserQuestion", "[1,2]").answeredInput({{"a", "b"}});
        FAIL() << "an array is not an object";
    } catch (const AgentSessionError& e) {
        EXPECT_EQ(e.code(), AgentSessionError::Code::invalidPromptInput);
        EXPECT_EQ(e.localizedDescription(), QStringLiteral("Die Anfrage des Agenten hat ein unerwartetes Format."));
    }
}

TEST(AgentPromptTest, QuestionInputDecoding) {
    // header, multiSelect and an option's description may be missing, unknown keys such as extra
    // are ignored, and an empty list of options is allowed.
    const auto full = AgentPrompt::Input::decode(R"({"questions":[
        {"question":"Welche Farbe?","header":"Farbe","multiSelect":true,"extra":1,
         "options":[{"label":"Rot","description":"warm"},{"label":"Blau"}]},
        {"question":"Noch was?","options":[]}]})");
    ASSERT_TRUE(full.has_value());
    // Must stop the test on failure, since the lines below index into the list.
    ASSERT_EQ(full->questions.size(), 2u);
    const AgentQuestion expectedFirst{
        .question = QStringLiteral("Welche Farbe?"),
        .header = QStringLiteral("Farbe"),
        .options = {{QStringLiteral("Rot"), QStringLiteral("warm")}, {QStringLiteral("Blau"), std::nullopt}},
        .multiSelect = true,
    };
    EXPECT_EQ(full->questions[0], expectedFirst);
    EXPECT_EQ(full->questions[1].header, std::nullopt);
    EXPECT_EQ(full->questions[1].multiSelect, std::nullopt);

    // One bad part makes the whole input unreadable, even if the rest is fine. An optional field
    // of the wrong type is an error too and is not treated as missing.
    const std::vector<std::pair<const char*, QByteArray>> unreadable = {
        {"no options", R"({"questions":[{"question":"a"}]})"},
        {"option without label", R"({"questions":[{"question":"a","options":[{"description":"d"}]}]})"},
        {"no questions", R"({"answers":{}})"},
        {"question not a string", R"({"questions":[{"question":1,"options":[]}]})"},
        {"multiSelect not a flag", R"({"questions":[{"question":"a","options":[],"multiSelect":"yes"}]})"},
        {"header not a string", R"({"questions":[{"question":"a","options":[],"header":2}]})"},
        {"not JSON", "questions"},
    };
    for (const auto& [name, json] : unreadable) EXPECT_FALSE(AgentPrompt::Input::decode(json).has_value()) << name;
}

TEST(AgentPromptTest, QuestionEqualityTellsAbsentFromPresent) {
    const AgentQuestion a{.question = "q", .header = std::nullopt, .options = {}, .multiSelect = std::nullopt};
    AgentQuestion b = a;
    b.multiSelect = false;
    AgentQuestion c = a;
    // A header that is present but holds a null string, which is not the same as no header.
    c.header = QString();
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    // a goes in twice and is stored once, while b and c stay separate, so the set ends with three.
    // This needs the hash to agree with the comparison: equal questions must hash alike.
    const QSet<AgentQuestion> set{a, b, c, a};
    EXPECT_EQ(set.size(), 3);
}

TEST(AgentPromptTest, EventKindsFollowTheirPayload) {
    EXPECT_EQ(AgentEvent::started("s").kind(), AgentEvent::Kind::started);
    EXPECT_EQ(AgentEvent::prompt(prompt("Bash", "{}")).kind(), AgentEvent::Kind::prompt);
    EXPECT_EQ(AgentEvent::finished(true, "x").kind(), AgentEvent::Kind::finished);
    EXPECT_EQ(AgentEvent::exited().kind(), AgentEvent::Kind::exited);
    EXPECT_TRUE(AgentEvent::finished(true, "x").as<AgentEvent::Finished>()->isError);
}

} // namespace
