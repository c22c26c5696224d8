/*
 * Runs AgentLauncher against small shell scripts that play the login shell, through SHELL, and
 * xcrun, through PONTAVO_XCRUN. The parsing functions get literal text, the login shell tests
 * start a script and read what it prints, and the resolve tests go the whole way from dry run to
 * finished launch. The login shell's path is remembered for the whole process, so the fixture
 * resets it before and after each test. Environment changes go through EnvGuard, which undoes them
 * when the fixture is destroyed.
 */
#include "agent/AgentTestSupport.h"
#include "agent/launch/AgentLauncher.h"
#include "agent/launch/AgentLauncherError.h"
#include "platform/Process.h"
#include "support/FakeAgent.h"
#include "support/Async.h"
#include "support/Hermetic.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

using namespace pontavo;
using namespace pontavo::test;
using namespace std::chrono_literals;

namespace {

// Sets environment variables for one test and puts the old values back afterwards.
class EnvGuard {
public:
    // The old value must be remembered before qputenv() overwrites it, or the destructor would put
    // the test's own value back.
    void set(const char* name, const QString& value) {
        remember(name);
        qputenv(name, QFile::encodeName(value));
    }
    void unset(const char* name) {
        remember(name);
        qunsetenv(name);
    }
    // Each name is saved once, so the order of restoring does not matter. A variable that was not
    // set before is removed again, not left behind as an empty one.
    ~EnvGuard() {
        for (const auto& [name, value] : m_saved) {
            if (value) qputenv(name.constData(), *value);
            else qunsetenv(name.constData());
        }
    }

private:
    // Only the first call for a name counts. SetUp() sets SHELL and many tests set it again; the
    // saved value stays the one from before SetUp().
    void remember(const char* name) {
        for (const auto& [n, v] : m_saved)
            if (n == name) return;
        // qgetenv() returns an empty array for an unset variable too, so the separate check is
        // what keeps "unset" apart from "set to nothing".
        m_saved.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
    }
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> m_saved;
};

class AgentLauncherTest : public HermeticTest {
protected:
    // The default shell prints a line without the path marker, so a test that sets no shell of its
    // own gets no login shell entries and never depends on the developer's real shell setup.
    void SetUp() override {
        HermeticTest::SetUp();
        AgentLauncher::LoginShellPath::resetForTesting();
        env.set("SHELL", script("shell", "printf 'x\\n'"));
    }
    void TearDown() override {
        AgentLauncher::LoginShellPath::resetForTesting();
        HermeticTest::TearDown();
    }
    // An executable /bin/sh script in the test's folder.
    QString script(const QString& name, const QByteArray& body) {
        const QString path = writeFile(root() + "/bin/" + name, "#!/bin/sh\n" + body + "\n");
        // Without the execute bit the script could not be started as a shell or as xcrun.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
    // As a member it is destroyed after TearDown() has run and before the base class is destroyed,
    // so the test's variables still hold during TearDown().
    EnvGuard env;
};

TEST_F(AgentLauncherTest, SplitCommandLine) {
    // Only single quotes group. They join with the text around them, so a'b c'd is a + "b c" + d,
    // one word. An unclosed quote runs to the end, and '' makes an empty word even on its own.
    // Double quotes and backslashes are ordinary characters, so "a b" in double quotes falls into
    // two words that keep their quote marks.
    const std::vector<std::pair<QString, QStringList>> cases = {
        {"/path/to/claude --flag 'a b' ''", {"/path/to/claude", "--flag", "a b", ""}},
        {"a'b c'd", {"ab cd"}},
        {"'abc def", {"abc def"}},
        {"  lead   trail  ", {"lead", "trail"}},
        {"", {}},
        {" \t ", {}},
        {"\"a b\" c\\ d", {"\"a", "b\"", "c\\", "d"}},
        {"x '' y", {"x", "", "y"}},
        {"''", {""}},
    };
    for (const auto& [text, words] : cases) EXPECT_EQ(AgentLauncher::splitCommandLine(text), words) << text.toStdString();
}

TEST_F(AgentLauncherTest, ParseDryRunOutput) {
    // Variables need two leading blanks, which drops ONE, and a name that passes the check, which
    // drops lower, A-B and the empty name. The split is at the first equals sign, so EQ becomes
    // a=b. The name is trimmed but the value is not: KEY holds " value ". Variables are read after
    // the command as well and the later one wins, so FOO ends as 2. For the command it is the
    // other way round: the line after the first marker counts and /other is ignored.
    const QString output = QStringLiteral(
        "Agent: claude\n"
        "Environment:\n"
        "  FOO=1\n"
        "  CLAUDE_CONFIG_DIR=/c\n"
        " ONE=blank\n"
        "  lower=x\n"
        "  A-B=x\n"
        "  =nothing\n"
        "  KEY = value \n"
        "  EMPTY=\n"
        "  EQ=a=b\n"
        "Full command: ignored here\n"
        "/path/to/claude --flag 'a b' ''\n"
        "  FOO=2\n"
        "Full command:\n"
        "/other\n");
    const AgentLaunch launch = AgentLauncher::parseDryRunOutput(output);
    EXPECT_EQ(launch.executable, QStringLiteral("/path/to/claude"));
    EXPECT_EQ(launch.arguments, (QStringList{"--flag", "a b", ""}));
    const QMap<QString, QString> expected{{"FOO", "2"}, {"CLAUDE_CONFIG_DIR", "/c"}, {"KEY", " value "}, {"EMPTY", ""}, {"EQ", "a=b"}};
    EXPECT_EQ(launch.environment, expected);

    EXPECT_EQ(AgentLauncher::parseDryRunOutput("Full command:\nclaude\n").executable, QDir::current().absoluteFilePath("claude"))
        << "a relative word is relative to the current folder";
    // U+2028 is the Unicode line separator. It ends the marker line, so "/a b" is the command line
    // and b its one argument.
    EXPECT_EQ(AgentLauncher::parseDryRunOutput("Full command:\u2028/a b").arguments, QStringList{"b"})
        << "every line break character ends a line";
}

TEST_F(AgentLauncherTest, ParseDryRunOutputFailures) {
    // "fehlt" means no marker line with a line after it, "leer" means that line has no words. With
    // CR LF each of the two characters ends a line, so the line after the marker is the empty one
    // between them. A blank before the marker is enough for it not to count.
    const std::vector<std::pair<QString, QString>> cases = {
        {"nothing here\n", "Full command fehlt"},
        {"a\nFull command:", "Full command fehlt"},
        {"Full command:\n\n/after/an/empty/line", "Full command leer"},
        {"Full command:\n   \t\n", "Full command leer"},
        {"Full command:\r\n/claude\r\n", "Full command leer"},
        {" Full command:\n/claude", "Full command fehlt"},
    };
    for (const auto& [output, reason] : cases) {
        try {
            AgentLauncher::parseDryRunOutput(output);
            // Reached only when nothing was thrown. It records the failure and lets the remaining
            // cases run.
            ADD_FAILURE() << output.toStdString();
        } catch (const AgentLauncherError& e) {
            EXPECT_EQ(e.code(), AgentLauncherError::Code::unparsable);
            EXPECT_EQ(e.localizedDescription(), "Agent-Aufruf nicht lesbar: " + reason) << output.toStdString();
        }
    }
}

TEST_F(AgentLauncherTest, ComposePathPutsToolFoldersFirstAndKeepsEachEntryOnce) {
    // The order is tool folders, then the shell's entries, then the argument's. Here the shell
    // adds /usr/bin and /custom, its /opt/homebrew/bin is already there and its empty entry is
    // dropped; of the argument only /bin is new. An empty entry must not survive, because in PATH
    // it stands for the current folder.
    env.set("SHELL", script("shell", "echo 'Willkommen'\nprintf '\\n__PATH__/usr/bin:/opt/homebrew/bin::/custom\\n'"));
    EXPECT_EQ(AgentLauncher::composePath("/usr/bin:/bin"),
              home() + "/.local/bin:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/bin:/custom:/bin");
    EXPECT_EQ(AgentLauncher::composePath(""),
              home() + "/.local/bin:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/bin:/custom");
}

TEST_F(AgentLauncherTest, LoginShellProbe) {
    struct Case {
        const char* name;
        QByteArray body;
        QString expected;
    };
    // The path is what follows the last __PATH__ marker up to the end of its line, so greetings
    // printed by startup files do no harm. The last case runs the script's fourth argument, which
    // is the probe's real command, and must give back the PATH the test itself has.
    const std::vector<Case> cases = {
        {"text before the marker", "echo 'Hallo von .zshrc'\nprintf '\\n__PATH__/a:/b\\n'", "/a:/b"},
        {"the last of two markers", "printf '__PATH__/first\\n__PATH__/second\\n'", "/second"},
        {"no marker", "echo '/a:/b'", ""},
        {"marker without line feed", "printf '__PATH__/x'", "/x"},
        {"the command is run by the shell", "exec /bin/sh -c \"$4\"", qEnvironmentVariable("PATH")},
    };
    for (const auto& c : cases) {
        env.set("SHELL", script(QStringLiteral("probe"), c.body));
        EXPECT_EQ(AgentLauncher::LoginShellPath::probe(), c.expected) << c.name;
    }
    // A null and an empty QString compare equal, so this checks for "no path" and not for a null
    // string.
    env.set("SHELL", root() + "/missing-shell");
    EXPECT_EQ(AgentLauncher::LoginShellPath::probe(), QString()) << "a shell that cannot start";
}

TEST_F(AgentLauncherTest, ProbeEndsAShellThatHangsWithItsChildren) {
    // Ignores SIGTERM and leaves a child that holds the pipe open.
    env.set("SHELL", script("stuck", "trap '' TERM\nsleep 30 &\nprintf '__PATH__/partial'\nsleep 30"));
    QElapsedTimer timer;
    timer.start();
    // What was printed before the limit still counts. The background sleep keeps the pipe open, so
    // waiting for the end of output without ending the child as well would take 30 seconds; the 5
    // second bound lies well between that and the 300 ms limit.
    EXPECT_EQ(AgentLauncher::LoginShellPath::probe(300ms), QStringLiteral("/partial"));
    EXPECT_LT(timer.elapsed(), 5000);

    env.set("SHELL", script("silent", "trap '' TERM\nsleep 30"));
    timer.restart();
    EXPECT_EQ(AgentLauncher::LoginShellPath::probe(300ms), QString());
    EXPECT_LT(timer.elapsed(), 5000);
}

TEST_F(AgentLauncherTest, LoginShellPathIsProbedOncePerRun) {
    const QString counter = root() + "/probes";
    // Each start of this shell appends a line to the counter file, so a single "run" at the end
    // proves a single start.
    env.set("SHELL", script("counting", "echo run >> '" + counter.toUtf8() + "'\nprintf '__PATH__/once\\n'"));
    EXPECT_EQ(AgentLauncher::LoginShellPath::value(), QStringLiteral("/once"));
    env.set("SHELL", script("other", "printf '__PATH__/changed\\n'"));
    EXPECT_EQ(AgentLauncher::LoginShellPath::value(), QStringLiteral("/once"));
    QFile f(counter);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "run\n");
}

TEST_F(AgentLauncherTest, ResolveThroughTheStandInXcrun) {
    LogCapture log(root() + "/host.log");
    const QString agentDir = root() + "/agents \\tools"; // a blank and a backslash reach the launch as they are
    QDir().mkpath(agentDir);
    // The fake agent gets the name claude because the lookup goes by that name in the folders of
    // PATH.
    ASSERT_TRUE(QFile::link(kFakeAgent, agentDir + "/claude"));
    env.set("PONTAVO_XCRUN", PONTAVO_BINARY_DIR "/tools/xcrun/xcrun");
    env.set("PATH", agentDir + ":/usr/bin:/bin");
    env.set("SHELL", script("shell", "printf '__PATH__/usr/bin:/shell/only\\n'"));

    const AgentLaunch launch = runTask(AgentLauncher::resolve());
    EXPECT_EQ(launch.executable, agentDir + "/claude");
    EXPECT_EQ(launch.arguments, QStringList());
    // Four tool folders, two from the shell, then the agent's folder and /bin from PATH: the eight
    // entries that the log line reports.
    const QString path = home() + "/.local/bin:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/bin:/shell/only:" +
                         agentDir + ":/bin";
    const QMap<QString, QString> expected{
        {"CLAUDE_CONFIG_DIR", home() + "/Library/Developer/Xcode/CodingAssistant/ClaudeAgentConfig"}, {"PATH", path}};
    EXPECT_EQ(launch.environment, expected);
    EXPECT_EQ(log.matching("[agent] PATH"), QStringList{"[agent] PATH für den Agenten: 8 Einträge"});
}

TEST_F(AgentLauncherTest, ResolveRunsTheDryRunAndReplacesItsPath) {
    const QString argsFile = root() + "/xcrun-args";
    // Once C++ and the shell have removed their escapes, the last line printed is '/opt/my
    // agent/claude' --mcp-config '{"a": 1}'. The arguments xcrun was called with go to a file so
    // that the test can compare them.
    env.set("PONTAVO_XCRUN", script("xcrun", "echo \"$@\" > '" + argsFile.toUtf8() +
                                                 "'\necho '  PATH=/dry/run'\necho '  TOKEN=x'\necho 'Full command:'\n"
                                                 "echo \"'/opt/my agent/claude' --mcp-config '{\\\"a\\\": 1}'\""));
    const AgentLaunch launch = runTask(AgentLauncher::resolve());
    QFile args(argsFile);
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    EXPECT_EQ(args.readAll(), "mcpbridge run-agent --dry-run claude\n");
    EXPECT_EQ(launch.executable, QStringLiteral("/opt/my agent/claude"));
    EXPECT_EQ(launch.arguments, (QStringList{"--mcp-config", "{\"a\": 1}"}));
    EXPECT_EQ(launch.environment.value("TOKEN"), QStringLiteral("x"));
    // The PATH from the dry run is replaced and not merged, so /dry/run must not turn up anywhere
    // in it.
    EXPECT_EQ(launch.environment.value("PATH"), AgentLauncher::composePath(qEnvironmentVariable("PATH")));
    EXPECT_FALSE(launch.environment.value("PATH").contains("/dry/run"));
}

TEST_F(AgentLauncherTest, ResolveFailures) {
    // A failed dry run quotes its output, standard error included, without environment values.
    env.set("PONTAVO_XCRUN", script("xcrun-fails", "echo 'Environment:'\necho '  API_KEY=geheim'\necho error\n"
                                                     "echo 'kaputt' >&2\nexit 1"));
    try {
        runTask(AgentLauncher::resolve());
        ADD_FAILURE() << "a failing dry run";
    } catch (const AgentLauncherError& e) {
        EXPECT_EQ(e.code(), AgentLauncherError::Code::dryRunFailed);
        // The API_KEY line is left out as a whole, name included, while the other lines stay in
        // the order they were written.
        EXPECT_EQ(e.localizedDescription(), "mcpbridge run-agent --dry-run ist fehlgeschlagen: Environment:\nerror\nkaputt\n");
    }

    // echo adds a line feed, so an empty line follows the marker. That gives "leer"; the marker at
    // the very end of the output would give "fehlt".
    env.set("PONTAVO_XCRUN", script("xcrun-empty", "echo 'Full command:'"));
    try {
        runTask(AgentLauncher::resolve());
        ADD_FAILURE() << "an empty command line";
    } catch (const AgentLauncherError& e) {
        EXPECT_EQ(e.localizedDescription(), QStringLiteral("Agent-Aufruf nicht lesbar: Full command leer"));
    }

    env.set("PONTAVO_XCRUN", root() + "/no/xcrun");
    // An xcrun that cannot be started at all surfaces as the process layer's own error, not as an
    // AgentLauncherError.
    EXPECT_THROW(runTask(AgentLauncher::resolve()), ProcessLaunchError);

    // The stand-in says so when the agent is not on PATH.
    env.set("PONTAVO_XCRUN", PONTAVO_BINARY_DIR "/tools/xcrun/xcrun");
    env.set("PATH", root() + "/empty:/usr/bin:/bin");
    try {
        runTask(AgentLauncher::resolve());
        ADD_FAILURE() << "no agent on PATH";
    } catch (const AgentLauncherError& e) {
        EXPECT_EQ(e.code(), AgentLauncherError::Code::dryRunFailed);
        EXPECT_TRUE(e.localizedDescription().contains("nicht gefunden")) << e.localizedDescription().toStdString();
    }
}

} // namespace
