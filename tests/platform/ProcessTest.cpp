/*
 * Runs real shell commands to check how child processes are started, fed, read, limited in time
 * and reaped. runProcess() does all of this in one call; the tests that signal a child or write to
 * it while it lives hold a ChildProcess instead. Several tests set up a situation in which parent
 * and child could wait for each other for good, so they rely on a time limit or an upper bound on
 * the elapsed time. The last two cover the per-user temporary folder and the tool paths, which the
 * environment can override.
 */
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Tools.h"
#include "support/Hermetic.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace pontavo;
using namespace pontavo::test;
using namespace std::chrono_literals;

namespace {

class ProcessTest : public HermeticTest {};

ProcessSpec sh(const QString& script) {
    ProcessSpec spec;
    spec.program = QStringLiteral("/bin/sh");
    spec.arguments = {QStringLiteral("-c"), script};
    return spec;
}

TEST_F(ProcessTest, OutputModesAndExitStatus) {
    auto separate = runProcess(sh(QStringLiteral("echo out; echo err >&2; exit 3")));
    EXPECT_EQ(separate.outputText(), QStringLiteral("out\n"));
    EXPECT_EQ(separate.errorText(), QStringLiteral("err\n"));
    EXPECT_FALSE(separate.crashed);
    EXPECT_EQ(separate.exitCode, 3);

    auto spec = sh(QStringLiteral("echo out; echo err >&2"));
    // Both streams now share one pipe, so the text arrives in the order in which the shell wrote
    // it.
    spec.standardError = ProcessSpec::Output::IntoStdout;
    auto merged = runProcess(spec);
    EXPECT_EQ(merged.outputText(), QStringLiteral("out\nerr\n"));
    EXPECT_TRUE(merged.ok());

    spec.standardError = ProcessSpec::Output::Null;
    EXPECT_EQ(runProcess(spec).outputText(), QStringLiteral("out\n"));

    // The shell kills itself, so there is a signal to report instead of an exit code of its own.
    auto killed = runProcess(sh(QStringLiteral("kill -9 $$")));
    EXPECT_TRUE(killed.crashed);
    EXPECT_EQ(killed.signal, SIGKILL);
}

TEST_F(ProcessTest, EnvironmentWorkingFolderAndInput) {
    qputenv("PONTAVO_TEST_INHERITED", "yes");
    qputenv("PONTAVO_TEST_DROPPED", "secret");
    // The form with "-unset" prints that word only if the variable is missing, so an empty value
    // would not pass for a removed one.
    auto spec = sh(QStringLiteral("pwd; echo \"$PONTAVO_TEST_INHERITED/${PONTAVO_TEST_DROPPED-unset}/$LC_ALL\"; cat"));
    spec.workingDirectory = root();
    // The entries are applied on top of the inherited environment: a value sets a variable and
    // nullopt removes it.
    spec.environment = {{QStringLiteral("LC_ALL"), QStringLiteral("en_US.UTF-8")},
                        {QStringLiteral("PONTAVO_TEST_DROPPED"), std::nullopt}};
    spec.input = ProcessSpec::Input::Data;
    spec.inputData = QByteArray(300'000, 'x'); // larger than a pipe buffer
    auto r = runProcess(spec);
    const auto lines = r.standardOutput.split('\n');
    ASSERT_GE(lines.size(), 3);
    // Both sides are resolved first, because pwd may print the same folder by another path if a
    // link is involved.
    EXPECT_EQ(QFileInfo(QString::fromUtf8(lines[0])).canonicalFilePath(), QFileInfo(root()).canonicalFilePath());
    EXPECT_EQ(lines[1], "yes/unset/en_US.UTF-8");
    EXPECT_EQ(lines[2].size(), 300'000);

    // Standard input is the null device by default: cat ends at once.
    auto nullInput = runProcess(sh(QStringLiteral("cat; echo done")), {.timeLimit = 10s});
    EXPECT_FALSE(nullInput.timedOut);
    EXPECT_EQ(nullInput.outputText(), QStringLiteral("done\n"));
}

TEST_F(ProcessTest, GivenInputNeverStallsTheChild) {
    // Empty input is an end of input at once; a child that writes more than it reads must
    // not wait on us while we wait on it.
    const std::vector<std::tuple<const char*, QByteArray, qsizetype>> cases = {
        {"cat; echo done", QByteArray(), 5},
        {"sed p", QByteArray(40'000 * 100, 'x').replace(QByteArray(100, 'x'), QByteArray(99, 'x') + '\n'), 0},
    };
    for (const auto& [script, input, expectedSize] : cases) {
        auto spec = sh(QString::fromUtf8(script));
        spec.input = ProcessSpec::Input::Data;
        spec.inputData = input;
        auto r = runProcess(spec, {.timeLimit = 60s});
        EXPECT_FALSE(r.timedOut) << script;
        EXPECT_TRUE(r.ok()) << script;
        EXPECT_EQ(r.standardOutput.size(), expectedSize ? expectedSize : 2 * input.size()) << script;
    }
}

TEST_F(ProcessTest, TimeLimitHoldsWhenNoOutputIsRead) {
    // Output on the null device, or closed by the tool: nothing to read, still a time limit.
    auto quiet = sh(QStringLiteral("exec sleep 60"));
    quiet.standardOutput = ProcessSpec::Output::Null;
    quiet.standardError = ProcessSpec::Output::Null;
    // The second script closes its output but lives on, so the end of the output must not be taken
    // for the end of the process.
    for (const auto& spec : {quiet, sh(QStringLiteral("exec >&- 2>&-; sleep 60"))}) {
        QElapsedTimer timer;
        timer.start();
        auto r = runProcess(spec, {.timeLimit = 300ms, .killGrace = 300ms});
        EXPECT_TRUE(r.timedOut);
        EXPECT_TRUE(r.crashed);
        // The limit and the grace period add up to 600 ms. The wide bound allows for a slow
        // machine and is still far below the 60 seconds of the sleep.
        EXPECT_LT(timer.elapsed(), 10'000);
    }
}

TEST_F(ProcessTest, ChildGetsNoOtherDescriptors) {
    // One descriptor opened without close-on-exec, and another child's pipes open meanwhile.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    auto other = sh(QStringLiteral("exec sleep 60"));
    // The pipe keeps a further descriptor open in this process while the second child starts,
    // which that child must not inherit.
    other.input = ProcessSpec::Input::Pipe;
    auto running = ChildProcess::start(other);
    auto r = runProcess(sh(QStringLiteral("exec ls /proc/self/fd")));
    running->sendSignal(SIGKILL);
    running->waitForExit();
    ::close(stray);
    // 3 is the listing's own handle on the folder.
    EXPECT_EQ(r.outputText().split(u'\n', Qt::SkipEmptyParts), (QStringList{"0", "1", "2", "3"}));
}

TEST_F(ProcessTest, InvalidUtf8IsRepaired) {
    // The shell's printf turns the octal escape into the byte 0xFF, which never occurs in valid
    // UTF-8, so one replacement character is expected for it.
    auto r = runProcess(sh(QStringLiteral("printf 'a\\377b'")));
    EXPECT_EQ(r.outputText(), QStringLiteral("a\uFFFDb"));
}

TEST_F(ProcessTest, LaunchFailureIsAnError) {
    ProcessSpec spec;
    spec.program = root() + QStringLiteral("/does-not-exist");
    EXPECT_THROW(runProcess(spec), ProcessLaunchError);
}

TEST_F(ProcessTest, TimeLimitEndsTheWholeGroup) {
    const QString pidFile = root() + QStringLiteral("/grandchild.pid");
    // The grandchild ignores SIGTERM and keeps the output pipe open.
    auto spec = sh(QStringLiteral("sh -c 'trap \"\" TERM; echo $$ > %1; exec sleep 60' & wait").arg(pidFile));
    QElapsedTimer timer;
    timer.start();
    auto r = runProcess(spec, {.timeLimit = 500ms, .killGrace = 300ms});
    EXPECT_TRUE(r.timedOut);
    EXPECT_LT(timer.elapsed(), 10'000);
    QFile f(pidFile);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const pid_t grandchild = f.readAll().trimmed().toInt();
    ASSERT_GT(grandchild, 0);
    bool gone = false;
    // The killed process may take a moment to vanish, so the loop allows up to 200 times 10 ms,
    // about two seconds.
    for (int i = 0; i < 200 && !gone; ++i) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(grandchild));
        // A missing entry means that the process is gone. State Z, which follows the name in
        // parentheses, means that it is dead and only waits for its new parent to collect it.
        gone = !stat.open(QIODevice::ReadOnly) || stat.readAll().contains(") Z ");
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "grandchild " << grandchild << " survived the time limit";
}

TEST_F(ProcessTest, WritingToAGoneChildIsAnErrorNotACrash) {
    auto spec = sh(QStringLiteral("exit 0"));
    spec.input = ProcessSpec::Input::Pipe;
    auto child = ChildProcess::start(spec);
    // Waiting first makes sure that no reader is left. Writing to such a pipe raises SIGPIPE,
    // which by default would end the whole test program.
    child->waitForExit();
    EXPECT_FALSE(child->writeInput(QByteArray(1 << 20, 'x')));
    EXPECT_FALSE(child->sendSignal(SIGTERM)) << "signals stop once the child is reaped";
}

TEST_F(ProcessTest, SignalReachesAWaitingTool) {
    // With exec the sleep takes the shell's place, so the signal that is reported is the one that
    // ended the tool.
    auto spec = sh(QStringLiteral("exec sleep 60"));
    auto child = ChildProcess::start(spec);
    std::thread canceller([&] {
        // The pause gives the main thread time to be blocked in reading, so the signal arrives
        // during the wait.
        std::this_thread::sleep_for(100ms);
        child->sendSignal(SIGINT);
    });
    auto r = child->readToEndAndWait();
    canceller.join();
    EXPECT_TRUE(r.crashed);
    EXPECT_EQ(r.signal, SIGINT);
}

TEST_F(ProcessTest, ConcurrentWaitersAgreeOnTheExitStatus) {
    // The outcome depends on which thread notices the exit first, so one round would prove little.
    for (int round = 0; round < 20; ++round) {
        auto child = ChildProcess::start(sh(QStringLiteral("sleep 0.02; exit 7")));
        std::thread poller([&] {
            while (child->isRunning()) std::this_thread::yield();
        });
        // The system hands out an exit status only once. Whichever thread collects it has to keep
        // it for the other, and for the later call below.
        const auto exit = child->waitForExit();
        poller.join();
        EXPECT_EQ(exit.exitCode, 7);
        EXPECT_EQ(child->waitForExit().exitCode, 7);
    }
}

TEST_F(ProcessTest, PerUserTemporaryFolder) {
    const QString dir = paths::tempDir();
    EXPECT_TRUE(dir.startsWith(tmpDir()));
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(dir).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const QString file = paths::tempFilePath(QStringLiteral("devices-"), QStringLiteral(".json"));
    EXPECT_TRUE(file.startsWith(dir + QStringLiteral("/devices-")));
    EXPECT_TRUE(file.endsWith(QStringLiteral(".json")));

    // A link planted in place of the folder is refused.
    QDir(dir).removeRecursively();
    // The link leads to a folder that exists and could be used, so the refusal must come from it
    // being a link.
    ASSERT_TRUE(QFile::link(root(), dir));
    EXPECT_THROW(paths::tempDir(), Error);
}

TEST_F(ProcessTest, ToolOverrides) {
    EXPECT_EQ(toolPath(Tool::Xcodebuild), QStringLiteral("/usr/bin/xcodebuild"));
    qputenv("PONTAVO_XCODEBUILD", "/opt/fake/xcodebuild");
    // The new path shows up at once, so the variable is read at each call and not remembered from
    // the first one.
    EXPECT_EQ(toolPath(Tool::Xcodebuild), QStringLiteral("/opt/fake/xcodebuild"));
    qunsetenv("PONTAVO_XCODEBUILD");
    EXPECT_EQ(toolPath(Tool::Sh), QStringLiteral("/bin/sh"));
}

} // namespace
