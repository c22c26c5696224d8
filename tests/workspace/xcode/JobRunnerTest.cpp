/*
 * Runs real shell commands and a fake xcodebuild through JobRunner and checks the status they
 * give, what reaches the log and how a cancel ends them. Tests that need to act on a live tool
 * start it on a second thread and wait until a line shows up in the log. Only then do they release
 * or cancel it, and they collect the status from the future last. The fake's behaviour has to be
 * set before the run begins. The last two tests cover static XcodeRunner helpers, which need no
 * runner.
 */
#include "workspace/xcode/XcodeFakeTools.h"

#include "platform/Process.h"
#include "workspace/xcode/JobRunner.h"
#include "workspace/xcode/XcodeRunner.h"

#include <QFileInfo>

#include <csignal>
#include <future>

using namespace pontavo;
using namespace pontavo::test;
using namespace std::chrono_literals;

namespace {

class JobRunnerTest : public XcodeFakeTest {
protected:
    // Starts a run on its own thread, as a job's worker does.
    std::future<int> runAsync(JobRunner& runner, const QString& tool, const QStringList& args = {}) {
        // The runner is captured by reference, the rest by value. A future from std::async waits
        // for its thread when destroyed, so declare the runner before the future: a failed ASSERT
        // then ends the run before the runner goes away.
        return std::async(std::launch::async, [&runner, tool, args, dir = root()] { return runner.run(tool, args, dir); });
    }
};

// Signal 0 only asks whether the pid exists, and a killed process that nobody has reaped yet still
// answers. The stat text, where the state follows the bracketed name, lets such a zombie count as
// gone.
bool processGone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    return stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") Z ");
}

TEST_F(JobRunnerTest, RunEchoesAndMergesOutputWithNullInputAndLocale) {
    JobRunner runner(false);
    // With null input `read x` meets the end of file at once and prints `[]`; with an inherited
    // terminal it could wait for a key.
    const int status = runner.run(QStringLiteral("/bin/sh"),
                                  {QStringLiteral("-c"), QStringLiteral("echo out; echo err >&2; read x; echo \"[$x]\"; "
                                                                       "echo \"$LC_ALL\"; pwd; exit 3")},
                                  root());
    EXPECT_EQ(status, 3);
    // The echo line shows the tool's last path part and joins the arguments with blanks, unquoted.
    // The directory is expected in canonical form, as root() may lead through a symlink.
    EXPECT_EQ(runner.log().lines(),
              (QStringList{QStringLiteral("$ sh -c echo out; echo err >&2; read x; echo \"[$x]\"; echo \"$LC_ALL\"; pwd; exit 3"),
                           QStringLiteral("out"), QStringLiteral("err"), QStringLiteral("[]"),
                           QStringLiteral("en_US.UTF-8"), QFileInfo(root()).canonicalFilePath()}));
    EXPECT_EQ(runner.log().maxLines(), 400);

    JobRunner silent(true);
    silent.setEchoesCommands(false);
    EXPECT_EQ(silent.run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("printf 'a\\nb'")}, root()), 0);
    EXPECT_EQ(silent.log().text(), QStringLiteral("a\nb"));
}

// A tool that crashes or is killed from outside has failed: its status is the signal's number.
TEST_F(JobRunnerTest, AToolKilledByASignalGivesTheSignalsNumber) {
    // The plain signal number is expected, 9 and 15, not a shell's 128 + 9 = 137.
    JobRunner runner(false);
    EXPECT_EQ(runner.run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("echo bis hier; kill -9 $$")}, root()),
              9);
    EXPECT_EQ(runner.log().lines().last(), QStringLiteral("bis hier"));
    EXPECT_EQ(runner.run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("kill -TERM $$")}, root()), 15);
}

TEST_F(JobRunnerTest, LogGrowsWhileTheToolRuns) {
    JobRunner runner(false);
    const QString go = root() + QStringLiteral("/go");
    auto done = runAsync(runner, QStringLiteral("/bin/sh"),
                         {QStringLiteral("-c"), QStringLiteral("echo erste; while [ ! -f '%1' ]; do sleep 0.02; done; echo zweite").arg(go)});
    // This must stay an EXPECT. An ASSERT would return before the file is written, and the
    // future's destructor would then wait for a shell loop that never ends.
    EXPECT_TRUE(waitFor([&] { return runner.log().lines().contains(QStringLiteral("erste")); }));
    // The loop cannot end before the file exists, so a future that is not ready proves "erste" was
    // logged during the run.
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
    writeFile(go, {});
    EXPECT_EQ(done.get(), 0);
    EXPECT_EQ(runner.log().lines().last(), QStringLiteral("zweite"));
}

TEST_F(JobRunnerTest, CancelledRunnerStartsNothing) {
    JobRunner runner(false);
    runner.cancel();
    EXPECT_TRUE(runner.isCancelled());
    // Asked twice because the cancel has to stick. The empty log shows that not even the echo line
    // is written.
    EXPECT_EQ(runner.run(fake(QStringLiteral("xcodebuild")), {QStringLiteral("build")}, root()), -1);
    EXPECT_EQ(runner.run(fake(QStringLiteral("xcodebuild")), {QStringLiteral("build")}, root()), -1);
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(runner.log().lines().isEmpty());
}

TEST_F(JobRunnerTest, CancelInterruptsTheRunningToolAndLaterRuns) {
    // The fake would sleep for 30 s and the test waits 10 s, so a run that ends in time was ended
    // by the cancel.
    setSleep(QStringLiteral("xcodebuild-build"), 30);
    setInterruptStatus(QStringLiteral("xcodebuild-build"), 0); // even a tool that then exits 0
    JobRunner runner(false);
    auto done = runAsync(runner, fake(QStringLiteral("xcodebuild")), {QStringLiteral("build")});
    // A cancel before the tool has started would take the path of the test above and send no
    // signal.
    ASSERT_TRUE(waitFor([&] { return runner.log().lines().contains(QStringLiteral("** BUILD SUCCEEDED **")); }));
    runner.cancel();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(done.get(), -1);
    EXPECT_TRUE(runner.log().lines().contains(QStringLiteral("xcodebuild: unterbrochen"))) << "SIGINT reached the tool";

    EXPECT_EQ(runner.run(fake(QStringLiteral("xcodebuild")), {QStringLiteral("build")}, root()), -1);
    EXPECT_EQ(calls().size(), 1u);
}

// The tool ends on the interrupt, but a child of it that ignores SIGINT keeps the output pipe
// open: the run must still end, and that child with it.
TEST_F(JobRunnerTest, CancelEndsWhatIsLeftOfTheToolsGroup) {
    setSleep(QStringLiteral("xcodebuild-build"), 30);
    setOrphan(QStringLiteral("xcodebuild-build"));
    JobRunner runner(false);
    auto done = runAsync(runner, fake(QStringLiteral("xcodebuild")), {QStringLiteral("build")});
    ASSERT_TRUE(waitFor([&] { return runner.log().lines().contains(QStringLiteral("** BUILD SUCCEEDED **")); }));
    QFile pidFile(scenario() + QStringLiteral("/orphan.pid"));
    // There is no wait for this file, so the test relies on the fake writing it before it prints
    // the success line.
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    const pid_t orphan = pidFile.readAll().trimmed().toInt();
    // Unreadable text gives 0, and kill(0, 0) would ask about the test's own process group instead
    // of the orphan.
    ASSERT_GT(orphan, 0);

    runner.cancel();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the orphan held the run";
    EXPECT_EQ(done.get(), -1);
    EXPECT_TRUE(waitFor([&] { return processGone(orphan); }, 5s));
}

TEST_F(JobRunnerTest, LaunchFailureThrowsAndLeavesTheRunnerUsable) {
    JobRunner runner(false);
    EXPECT_THROW(runner.run(root() + QStringLiteral("/fehlt"), {QStringLiteral("x")}, root()), ProcessLaunchError);
    // The echo comes before the launch, so a tool that cannot start still leaves its command line
    // in the log.
    EXPECT_EQ(runner.log().lines(), QStringList{QStringLiteral("$ fehlt x")});
    EXPECT_THROW(runner.run(QStringLiteral("/bin/sh"), {}, root() + QStringLiteral("/kein-ordner")), ProcessLaunchError);
    EXPECT_EQ(runner.run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exit 0")}, root()), 0);
}

TEST_F(JobRunnerTest, RunToolReturnsOutputOrFails) {
    EXPECT_EQ(XcodeRunner::runTool(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("echo a; echo b >&2")}, root()),
              QStringLiteral("a\nb\n"));

    const QString silentTool = writeFile(root() + QStringLiteral("/stumm"), "#!/bin/sh\nexit 3\n");
    QFile::setPermissions(silentTool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    try {
        XcodeRunner::runTool(silentTool, {}, root());
        FAIL() << "no failure";
    } catch (const XcodeRunner::Failure& f) {
        EXPECT_EQ(f.localizedDescription(), silentTool + QStringLiteral(" endete mit Fehler 3."));
        EXPECT_EQ(f.errorDescription(), f.localizedDescription());
    }

    try {
        XcodeRunner::runTool(QStringLiteral("/bin/sh"),
                             {QStringLiteral("-c"), QStringLiteral("i=1; while [ $i -le 30 ]; do echo Zeile $i; i=$((i+1)); done; exit 1")},
                             root());
        FAIL() << "no failure";
    } catch (const XcodeRunner::Failure& f) {
        // Of 30 lines the message keeps the last 20, 11 to 30, without the final line break.
        QStringList expected;
        for (int i = 11; i <= 30; ++i) expected.append(QStringLiteral("Zeile %1").arg(i));
        EXPECT_EQ(f.localizedDescription(), expected.join(u'\n'));
    }
    EXPECT_THROW(XcodeRunner::runTool(root() + QStringLiteral("/fehlt"), {}, root()), ProcessLaunchError);
}

TEST_F(JobRunnerTest, JsonBlockCutsTheDocumentOutOfToolOutput) {
    struct Case {
        QString text;
        QChar opener;
        std::optional<QByteArray> block;
    };
    // Opener and closer count only when alone on an unindented line, and the block runs from the
    // first opener to the last closer. In the fourth case that takes in "note" and the second
    // array but not "trailing". A closer ahead of the opener, or a document of the other bracket
    // type, gives nothing.
    const std::vector<Case> cases{
        {"warning: x\n{\n  \"a\" : 1\n}\n", u'{', QByteArray("{\n  \"a\" : 1\n}")},
        {"warning: x\n{\n  \"a\" : 1\n}\n", u'[', std::nullopt},
        {"}\nnoise\n{\n", u'{', std::nullopt},
        {"[\n  {\n  }\n]\nnote\n[\n]\ntrailing", u'[', QByteArray("[\n  {\n  }\n]\nnote\n[\n]")},
        {"  {\n  }\n", u'{', std::nullopt},
        {"{}", u'{', std::nullopt},
        {"{ \"a\": 1 }", u'{', std::nullopt},
        {"", u'[', std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(XcodeRunner::jsonBlock(c.text, c.opener), c.block) << c.text.toStdString();
}

} // namespace
