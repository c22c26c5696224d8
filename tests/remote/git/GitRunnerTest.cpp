/*
 * Runs GitRunner against real git repositories created below root(), so the checks cover git's own
 * behaviour as well as the runner's. SetUp makes the repository `repo`, and the gitIn and git
 * helpers prepare state and read it back without going through the code under test. Most tests
 * call GitRunner::perform directly through perform or failure. The first also sends a commit
 * through runGit, which takes the set of shared projects and leaves its output in the store as a
 * text attachment. Expected error texts are compared word for word, so a changed wording in the
 * runner fails here.
 */
#include "remote/CommandTestSupport.h"
#include "support/QtPrinters.h"

#include "platform/Text.h"
#include "remote/git/GitRunner.h"

#include <QElapsedTimer>
#include <QProcess>

using namespace pontavo;
using namespace pontavo::test;
using namespace std::chrono_literals;

namespace {

const QString kNoRepository = QStringLiteral("Das Projekt ist kein Git-Repository.");
const QString kBadMessage = QStringLiteral("Die Commit-Nachricht fehlt oder ist zu lang.");

class GitRunnerTest : public RemoteCommandTest {
protected:
    void SetUp() override {
        RemoteCommandTest::SetUp();
        repo = root() + QStringLiteral("/Projekt");
        QDir().mkpath(repo);
        // The branch name is fixed because the tests look for "## main" and "main -> main",
        // whatever default branch the machine's git is set to.
        git({"init", "-q", "-b", "main"});
        // Name and address are set in this repository itself, so commits work on a machine without
        // a global git identity.
        git({"config", "user.name", "Testperson"});
        git({"config", "user.email", "test@example.invalid"});
        // Only runGit is given this set. The tests that call GitRunner::perform hand over the path
        // directly.
        shared.projects.insert(repo);
    }

    // Runs git in `folder` for the test's own set-up and checks; its trimmed output.
    static QString gitIn(const QString& folder, const QStringList& args) {
        // stdout and stderr are merged, so a failing set-up command shows git's complaint in the
        // test output. The operands after the check are evaluated only when it fails, so after a
        // success the output is still unread for the return.
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("git"), QStringList{"-C", folder} + args);
        p.waitForFinished(30000);
        EXPECT_EQ(p.exitCode(), 0) << args.join(u' ').toStdString() << ": " << p.readAll().toStdString();
        return QString::fromUtf8(p.readAll()).trimmed();
    }
    QString git(const QStringList& args) const { return gitIn(repo, args); }

    void commitAll(const QString& message) {
        git({"add", "-A"});
        git({"commit", "-q", "-m", message});
    }

    QString perform(const QString& action, const QString& message = {}, std::chrono::milliseconds limit = GitRunner::kTimeLimit) {
        return GitRunner::perform(action, message, repo, limit);
    }
    // An empty result means that the action succeeded, so a comparison with QString() checks for
    // success. Exceptions other than GitRunner::Failure pass through and fail the test.
    QString failure(const QString& action, const QString& message = {}, std::chrono::milliseconds limit = GitRunner::kTimeLimit) {
        try {
            perform(action, message, limit);
        } catch (const GitRunner::Failure& e) {
            return e.localizedDescription();
        }
        return {};
    }

    QString repo;
    SharedProjects shared;
};

TEST_F(GitRunnerTest, StatusCommitAndThePhonesTextAttachment) {
    writeFile(repo + QStringLiteral("/Größe.txt"), "eins\n");
    const QString fresh = perform("status");
    EXPECT_TRUE(fresh.endsWith("\n---\n")) << fresh.toStdString(); // no commits, no log
    EXPECT_TRUE(fresh.contains("?? "));

    // The message comes with blanks around it. git() trims what it reads, so the subject's edges
    // are checked further down, where the log line must have a tab directly on either side of it.
    const QJsonObject payload{{"root", repo}, {"action", "commit"}, {"message", "  Erster Stand für Größe \n"}};
    runTask(runGit(*store, shared, command(ZRCommand::Kind::git, payload)));
    EXPECT_EQ(git({"log", "-1", "--format=%s"}), "Erster Stand für Größe");
    const auto sentText = sent(QStringLiteral("cmd1"));
    ASSERT_TRUE(sentText);
    EXPECT_EQ(sentText->attachment.fileName, "git.txt");
    EXPECT_EQ(sentText->attachment.kind, ZRAttachment::Kind::text);
    EXPECT_TRUE(QString::fromUtf8(sentText->content).contains("Erster Stand für Größe"));
    EXPECT_EQ(sentText->attachment.byteCount, sentText->content.size()); // umlauts count two bytes
    EXPECT_TRUE(temporaryFiles().isEmpty());

    const QString after = perform("status");
    const QStringList parts = after.split("\n---\n");
    // Exactly one separator is expected: the branch and file status before it, the log after it.
    ASSERT_EQ(parts.size(), 2);
    EXPECT_TRUE(parts[0].startsWith("## main"));
    EXPECT_TRUE(parts[1].contains("\tErster Stand für Größe\t")) << parts[1].toStdString();
}

TEST_F(GitRunnerTest, CommitMessagesAndNothingToCommit) {
    writeFile(repo + QStringLiteral("/a.txt"), "a");
    // Blank and overlong messages get the same refusal. The two length checks sit on either side
    // of the boundary: kMessageLimit + 1 is refused here, while kMessageLimit itself is accepted
    // below.
    EXPECT_EQ(failure("commit", " \n\t "), kBadMessage);
    EXPECT_EQ(failure("commit", QString(GitRunner::kMessageLimit + 1, u'x')), kBadMessage);
    EXPECT_EQ(git({"status", "--porcelain"}), "?? a.txt"); // refused before anything was added

    // This commit takes in a.txt and leaves the working tree unchanged, which is why the next one,
    // with a good message, has nothing to commit.
    EXPECT_EQ(failure("commit", QString(GitRunner::kMessageLimit, u'x')), QString());
    EXPECT_TRUE(failure("commit", "noch einmal").contains("nothing to commit"));
}

TEST_F(GitRunnerTest, PushReachesABareRemote) {
    const QString bare = root() + QStringLiteral("/remote.git");
    QDir().mkpath(bare);
    gitIn(bare, {"init", "-q", "--bare", "-b", "main"});
    writeFile(repo + QStringLiteral("/a.txt"), "a");
    commitAll("eins");
    git({"remote", "add", "origin", bare});
    // The first push is made by the test with -u, so main has an upstream before the runner is
    // asked to push. Only the second commit, "zwei", is left for it.
    git({"push", "-q", "-u", "origin", "main"});
    writeFile(repo + QStringLiteral("/b.txt"), "b");
    commitAll("zwei");

    const QString output = perform("push");
    // git reports updated branches on stderr, so finding the line here shows that the returned
    // text includes that stream.
    EXPECT_TRUE(output.contains("main -> main")) << output.toStdString();
    EXPECT_EQ(gitIn(bare, {"log", "-1", "--format=%s"}), "zwei");
}

TEST_F(GitRunnerTest, WhatIsNoRepositoryAndUnknownActions) {
    const QString plain = root() + QStringLiteral("/Ordner");
    QDir().mkpath(plain);
    // The made-up action tells two checks apart: a folder that is refused gets kNoRepository,
    // while one that passes as a repository gets the complaint about the action. It also shows
    // that the folder is checked first.
    auto failureIn = [](const QString& folder) {
        try {
            GitRunner::perform("frobnicate", {}, folder);
        } catch (const GitRunner::Failure& e) {
            return e.localizedDescription();
        }
        return QString();
    };
    EXPECT_EQ(failureIn(plain), kNoRepository);
    // A linked worktree has a ".git" file: that is a repository too.
    writeFile(plain + QStringLiteral("/.git"), "gitdir: " + repo.toUtf8() + "/.git\n");
    EXPECT_EQ(failureIn(plain), "Unbekannte Git-Aktion.");
    // A dangling ".git" link leads nowhere.
    const QString dangling = root() + QStringLiteral("/Verwaist");
    QDir().mkpath(dangling);
    QFile::link(root() + QStringLiteral("/fehlt"), dangling + QStringLiteral("/.git"));
    EXPECT_EQ(failureIn(dangling), kNoRepository);
}

TEST_F(GitRunnerTest, ABrokenRepositoryInsideAnotherNeverReachesTheOuterOne) {
    // An empty ".git" folder is no repository to git, which would then go on to the parent's.
    const QString inner = repo + QStringLiteral("/Teil");
    QDir().mkpath(inner + QStringLiteral("/.git"));
    writeFile(inner + QStringLiteral("/a.txt"), "a");
    EXPECT_THROW(GitRunner::perform("commit", "nur hier", inner), GitRunner::Failure);
    EXPECT_THROW(GitRunner::perform("status", {}, inner), GitRunner::Failure);
    // git lists an untracked folder as one entry. Had the inner commit reached this repository,
    // Teil/a.txt would show as added or be missing from the status.
    EXPECT_EQ(git({"status", "--porcelain"}), "?? Teil/"); // nothing added to the outer repository
}

TEST_F(GitRunnerTest, LongOutputIsCutPartByPart) {
    writeFile(repo + QStringLiteral("/a.txt"), "a");
    commitAll("eins");
    for (int i = 0; i < 500; ++i) writeFile(repo + QStringLiteral("/datei-mit-einem-recht-langen-namen-%1.txt").arg(i, 4, 10, QChar(u'0')), "x");

    const QString text = perform("status");
    const qsizetype cut = text.indexOf("\n…\n---\n");
    ASSERT_GT(cut, 0);
    // The limit applies to the text that is kept; the line break and the ellipsis come on top of
    // it.
    EXPECT_EQ(characterCount(text.first(cut)), GitRunner::kOutputLimit);
    EXPECT_TRUE(text.section("\n---\n", 1).contains("\teins\t")); // the log part stands on its own
}

// Both hooks would last 30 seconds and the runner gets one. The bound of ten seconds leaves room
// for a slow machine, yet still catches a runner that waits for the sleep to end.
TEST_F(GitRunnerTest, AHookThatHoldsTheOutputEndsAtTheLimit) {
    struct Case {
        const char* name;
        QByteArray hook;
        bool succeeds;
    };
    const Case cases[] = {
        // git itself is done; only the hook's straggler keeps the pipe open.
        {"a background child holding the pipe", "#!/bin/sh\nsleep 30 &\nexit 0\n", true},
        // git waits for its hook: the limit ends both.
        {"a hook that does not end", "#!/bin/sh\nsleep 30\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second case overwrites the first one's hook. The file named after the case gives
        // each commit something new to add.
        const QString hook = writeFile(repo + QStringLiteral("/.git/hooks/pre-commit"), c.hook);
        // git skips a hook that is not executable, and neither case would then test anything.
        QFile::setPermissions(hook, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        writeFile(repo + QStringLiteral("/") + QString::fromUtf8(c.name), "x");
        QElapsedTimer timer;
        timer.start();
        const QString text = failure("commit", "mit Haken", 1s);
        EXPECT_LT(timer.elapsed(), 10'000);
        if (c.succeeds) {
            // The commit went through with exit code 0, so the pipe that is still open must not
            // turn it into a failure.
            EXPECT_EQ(text, QString());
        } else {
            EXPECT_EQ(text, "git endete mit Fehler 15.");
        }
    }
}

} // namespace
