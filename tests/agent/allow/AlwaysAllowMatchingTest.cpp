#include "agent/allow/AlwaysAllow.h"
#include "agent/allow/AlwaysAllowStore.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace pontavo;

namespace {

const QString kProject = QStringLiteral("/p");

QJsonObject json(const char* text) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    return doc.object();
}

QJsonObject bash(const QString& command) { return QJsonObject{{QStringLiteral("command"), command}}; }

AllowRule rule(const QString& tool, std::optional<QString> pattern, const QString& project = kProject) {
    return AllowRule{project, tool, std::move(pattern)};
}

std::string show(const std::optional<QStringList>& list) {
    return list ? QStringLiteral("[%1]").arg(list->join(u'|')).toStdString() : std::string("absent");
}

TEST(AlwaysAllowMatchingTest, CommandPrefixes) {
    const std::vector<std::pair<QString, std::optional<QStringList>>> cases{
        {"npm test && npm run build", QStringList{"npm test", "npm run"}},
        {"ls -la | grep x", QStringList{"ls", "grep"}},
        {"cd src; ls ;; ls", QStringList{"cd", "ls", "ls"}},
        {"make || echo failed", QStringList{"make", "echo"}},
        {"xcodebuild -list", QStringList{"xcodebuild"}},
        {"git -C dir status", QStringList{"git"}},
        {"cargo build", QStringList{"cargo build"}},
        {"git", QStringList{"git"}},
        {"  git\t status  --short ", QStringList{"git status"}},
        {"swift build && swift test | tee", QStringList{"swift build", "swift test", "tee"}},
        {"rm -rf build", QStringList{"rm"}}, // refused later, as a forbidden prefix
        {"echo a=b", QStringList{"echo"}},   // only the command word may not assign
        {"Git status", QStringList{"Git"}},  // case-sensitive
        {"FOO=1 make", std::nullopt},
        {"(cd a && ls)", std::nullopt},
        {"{ ls; }", std::nullopt},
        {"ls && (make)", std::nullopt},
        {"echo hi > out", std::nullopt},
        {"cat < in", std::nullopt},
        {"sleep 1 &", std::nullopt},
        {"make &&& ls", std::nullopt},
        {"ls |& tee", std::nullopt},
        {"echo $(date)", std::nullopt},
        {"echo `date`", std::nullopt},
        {"ls\nrm -rf x", std::nullopt},
        {"", std::nullopt},
        {" ; && | ", std::nullopt},
    };
    for (const auto& [command, expected] : cases) {
        EXPECT_EQ(show(AlwaysAllowStore::commandPrefixes(command)), show(expected)) << command.toStdString();
    }
}

TEST(AlwaysAllowMatchingTest, ForbiddenCommandsGetNoProposalAndNeverMatch) {
    const std::vector<QString> commands{
        "git push origin main", "rm -rf build", "node x.js", "npm publish", "env X=1 make",
        "ls && sudo make install", "ls | xargs cat", ". ./env.sh", "gh pr merge", "git stash pop",
        "docker run -it x", "brew uninstall y", "open .", "time make",
    };
    for (const QString& command : commands) {
        SCOPED_TRACE(command.toStdString());
        EXPECT_FALSE(AlwaysAllowStore::proposedRules(QStringLiteral("Bash"), bash(command), kProject));
        // Even rules stored by hand for every prefix the command shows don't let it through.
        const QStringList prefixes = AlwaysAllowStore::commandPrefixes(command).value();
        QList<AllowRule> rules;
        for (const QString& prefix : prefixes) {
            rules.push_back(rule(QStringLiteral("Bash"), prefix));
        }
        EXPECT_FALSE(AlwaysAllowStore::matches(rules, QStringLiteral("Bash"), bash(command), kProject));
    }
}

TEST(AlwaysAllowMatchingTest, FixedSetsAreComplete) {
    EXPECT_EQ(alwaysallow::multiWordTools().size(), 14);
    EXPECT_EQ(alwaysallow::neverAllowedCommands().size(), 50);
    EXPECT_EQ(alwaysallow::neverAllowedPrefixes().size(), 16);
}

TEST(AlwaysAllowMatchingTest, InsideProject) {
    const std::vector<std::pair<QString, bool>> cases{
        {"/p/a.txt", true}, {"src/a.txt", true},  {"/p/src/deep/a.txt", true}, {"./a", true},
        {"/p", false},      {"/p/", true},        {"/pq/a.txt", false},        {"/p/../etc/x", false},
        {"../x", false},    {"src/../../x", false}, {"/etc/passwd", false},    {"/P/a", false},
        {"~/.zshrc", false}, {"a..b/c", true},
    };
    for (const auto& [path, inside] : cases) {
        EXPECT_EQ(AlwaysAllowStore::isInsideProject(path, kProject), inside) << path.toStdString();
    }
}

TEST(AlwaysAllowMatchingTest, FilePathTakesTheFirstKeyPresent) {
    const std::vector<std::pair<const char*, std::optional<QString>>> cases{
        {R"({"file_path":"/p/a","filePath":"/x","notebook_path":"/y"})", "/p/a"},
        {R"({"filePath":"/p/b","notebook_path":"/y"})", "/p/b"},
        {R"({"notebook_path":"/p/n.ipynb"})", "/p/n.ipynb"},
        {R"({"file_path":3,"filePath":"/p/a"})", std::nullopt},
        {R"({"file_path":null})", std::nullopt},
        {R"({"path":"/p/a","pattern":"x"})", std::nullopt},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(AlwaysAllowStore::filePath(json(input)), expected) << input;
    }
}

TEST(AlwaysAllowMatchingTest, WebHost) {
    const std::vector<std::pair<QJsonValue, std::optional<QString>>> cases{
        {"https://example.com/docs?q=1", "example.com"},
        {"https://user:secret@Example.COM:8443/x", "example.com"},
        {"http://good.com@evil.com/", "evil.com"},
        {"http://[::1]:8080/", "::1"},
        {"https://bücher.de/", "xn--bcher-kva.de"},
        {"example", std::nullopt},
        {"example.com/path", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"mailto:a@b.com", std::nullopt},
        {"https://", std::nullopt},
        {"http://evil.com\\@good.com/", std::nullopt},
        {"", std::nullopt},
        {QJsonValue(3), std::nullopt},
        {QJsonValue(), std::nullopt},
    };
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(alwaysallow::webHost(url), expected) << url.toString().toStdString();
    }
}

struct ProposalCase {
    const char* name;
    QString tool;
    const char* input;
    std::optional<std::vector<std::optional<QString>>> patterns;
    QString description;
};

TEST(AlwaysAllowMatchingTest, ProposedRules) {
    const std::vector<ProposalCase> cases{
        {"two prefixes", "Bash", R"({"command":"npm test && npm run build"})",
         std::vector<std::optional<QString>>{"npm test", "npm run"}, "Bash: npm test, npm run"},
        {"repeated prefix kept once", "Bash", R"({"command":"cd src; ls ;; ls"})",
         std::vector<std::optional<QString>>{"cd", "ls"}, "Bash: cd, ls"},
        {"command not a string", "Bash", R"({"command":["ls"]})", std::nullopt, ""},
        {"no command", "Bash", R"({"description":"ls"})", std::nullopt, ""},
        {"refused syntax", "Bash", R"({"command":"echo hi > out"})", std::nullopt, ""},
        {"web host", "WebFetch", R"({"url":"https://docs.example.com/a","prompt":"x"})",
         std::vector<std::optional<QString>>{"docs.example.com"}, "Abruf von docs.example.com"},
        {"web address without host", "WebFetch", R"({"url":"docs"})", std::nullopt, ""},
        {"web address not a string", "WebFetch", R"({"url":1})", std::nullopt, ""},
        {"file inside", "Edit", R"({"file_path":"/p/src/a.swift"})",
         std::vector<std::optional<QString>>{"im Projekt"}, "Edit in diesem Projekt"},
        {"relative file", "mcp__xcode__XcodeWrite", R"({"filePath":"src/a.swift"})",
         std::vector<std::optional<QString>>{"im Projekt"}, "XcodeWrite in diesem Projekt"},
        {"file outside", "Write", R"({"file_path":"/etc/hosts"})", std::nullopt, ""},
        {"file escaping", "Read", R"({"file_path":"/p/../etc/hosts"})", std::nullopt, ""},
        {"path key of the wrong type hides the rest", "Edit", R"({"file_path":7,"filePath":"/p/a"})",
         std::vector<std::optional<QString>>{std::nullopt}, "Edit"},
        {"tool without a path", "mcp__xcode__Grep", R"({"pattern":"TODO"})",
         std::vector<std::optional<QString>>{std::nullopt}, "Grep"},
        {"bash lookalike is an ordinary tool", "bash", R"({"command":"rm -rf /"})",
         std::vector<std::optional<QString>>{std::nullopt}, "bash"},
        {"question", "AskUserQuestion", R"({"questions":[]})", std::nullopt, ""},
        {"plan", "ExitPlanMode", R"({"plan":"x"})", std::nullopt, ""},
    };
    for (const ProposalCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto proposal = AlwaysAllowStore::proposedRules(c.tool, json(c.input), kProject);
        ASSERT_EQ(proposal.has_value(), c.patterns.has_value());
        if (!proposal) continue;
        QList<AllowRule> expected;
        for (const auto& pattern : *c.patterns) expected.push_back(rule(c.tool, pattern));
        EXPECT_EQ(proposal->rules, expected);
        EXPECT_EQ(proposal->description, c.description);
        // What was offered must let the very same request through afterwards, in this project only.
        EXPECT_TRUE(AlwaysAllowStore::matches(proposal->rules, c.tool, json(c.input), kProject));
        EXPECT_FALSE(AlwaysAllowStore::matches(proposal->rules, c.tool, json(c.input), QStringLiteral("/other")));
    }
}

struct MatchCase {
    const char* name;
    QString tool;
    const char* input;
    bool allowed;
};

TEST(AlwaysAllowMatchingTest, Matches) {
    const QList<AllowRule> rules{
        rule("Bash", "npm test"),       rule("Bash", "npm run"),  rule("Bash", "git status"),
        rule("Bash", std::nullopt),     rule("Bash", "ls", "/q"), rule("WebFetch", "example.com"),
        rule("Edit", "im Projekt"),     rule("mcp__x__Grep", std::nullopt), rule("Read", "im Projekt"),
        rule("AskUserQuestion", std::nullopt), rule("ExitPlanMode", std::nullopt),
        rule("Write", std::nullopt),
    };
    const std::vector<MatchCase> cases{
        {"one known prefix", "Bash", R"({"command":"npm test"})", true},
        {"every prefix known", "Bash", R"({"command":"npm run lint && npm test -- --watch"})", true},
        {"unknown prefix", "Bash", R"({"command":"npm install"})", false},
        {"one of two prefixes unknown", "Bash", R"({"command":"git status && git diff"})", false},
        {"rule of another project", "Bash", R"({"command":"ls"})", false},
        {"rule without pattern matches no command", "Bash", R"({"command":"make"})", false},
        {"refused syntax", "Bash", R"({"command":"npm test > log"})", false},
        {"no command", "Bash", R"({})", false},
        {"known host", "WebFetch", R"({"url":"https://example.com/x"})", true},
        {"known host with port and user", "WebFetch", R"({"url":"http://me@example.com:81/"})", true},
        {"other host", "WebFetch", R"({"url":"https://example.org/"})", false},
        {"subdomain is another host", "WebFetch", R"({"url":"https://a.example.com/"})", false},
        {"bare word", "WebFetch", R"({"url":"example.com"})", false},
        {"file inside", "Edit", R"({"file_path":"/p/a"})", true},
        {"file outside", "Edit", R"({"file_path":"/pq/a"})", false},
        {"file tool without path needs a rule without pattern", "Edit", R"({})", false},
        {"tool rule without pattern", "mcp__x__Grep", R"({"pattern":"x"})", true},
        {"tool rule does not cover a file path", "mcp__x__Grep", R"({"filePath":"/p/a"})", false},
        {"rule without pattern does not cover a file", "Write", R"({"file_path":"/p/a"})", false},
        {"tool names compare in full", "Grep", R"({})", false},
        {"question never", "AskUserQuestion", R"({})", false},
        {"plan never", "ExitPlanMode", R"({})", false},
    };
    for (const MatchCase& c : cases) {
        EXPECT_EQ(AlwaysAllowStore::matches(rules, c.tool, json(c.input), kProject), c.allowed) << c.name;
    }
    EXPECT_FALSE(AlwaysAllowStore::matches({}, QStringLiteral("Grep"), {}, kProject));
}

} // namespace
