/*
 * Checks what is read from a project's Git data: the web address of its origin remote and whether
 * its work tree has changes. Address conversion and configuration parsing run on tables of plain
 * strings, while gitRemoteURL and isGitDirty run on folders made for the test. Those folders are
 * either real repositories or just a `.git` directory combined with a shell script that replaces
 * git through PONTAVO_GIT. The script leaves a marker file when it starts, so a test can also
 * prove that git was not run.
 */
#include "workspace/projects/GitFacts.h"

#include "platform/Process.h"
#include "support/Hermetic.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

using namespace pontavo;
using namespace pontavo::test;
using namespace std::chrono_literals;

namespace {

class GitFactsTest : public HermeticTest {
protected:
    void TearDown() override {
        // The variable belongs to the whole process, so without this a later test would still be
        // pointed at this test's script.
        qunsetenv("PONTAVO_GIT");
        HermeticTest::TearDown();
    }

    // A real repository made by the git on the machine.
    QString repository(const QString& name) {
        const QString dir = madeFolder(name);
        git(dir, {QStringLiteral("init"), QStringLiteral("-q")});
        return dir;
    }

    // Error output is merged into standard output so that a failure message shows what git
    // complained about. ASSERT_TRUE needs a function returning void and leaves only this helper;
    // the calling test continues after a failed command.
    void git(const QString& dir, const QStringList& args) {
        ProcessSpec spec;
        spec.program = QStringLiteral("git");
        spec.arguments = QStringList{QStringLiteral("-C"), dir} + args;
        spec.standardError = ProcessSpec::Output::IntoStdout;
        const auto result = runProcess(spec);
        ASSERT_TRUE(result.ok()) << qPrintable(result.outputText());
    }

    // A stand-in git that notes every start and then runs `body`.
    QString fakeGit(const QString& body) {
        const QString path = writeFile(root() + QStringLiteral("/bin/git"),
                                       ("#!/bin/sh\necho started >> '" + root() + "/git-starts'\n" + body + "\n").toUtf8());
        // The script is started directly through its `#!` line, so it needs the execute
        // permission.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PONTAVO_GIT", path.toUtf8());
        return path;
    }
    // The marker stays for the rest of the test once any start has written it, so "not started"
    // has to be checked before the first expected start.
    bool gitStarted() const { return QFileInfo::exists(root() + QStringLiteral("/git-starts")); }
};

// User, password, port, query and fragment are dropped, and the supported schemes all become
// https. A trailing slash goes first, then a single `.git`, so `app.git.git` keeps one and
// `app/.git` keeps its slash. No result is given without a host or a path, for local files, for an
// scp-like address without a user, or for a scheme in capitals.
TEST_F(GitFactsTest, RemoteAddressesBecomeWebAddresses) {
    struct Case { QString raw; std::optional<QString> expected; };
    const std::vector<Case> cases = {
        {QStringLiteral("git@example.com:team/app.git"), QStringLiteral("https://example.com/team/app")},
        {QStringLiteral("ssh://git@example.com:2222/team/app.git/"), QStringLiteral("https://example.com/team/app")},
        {QStringLiteral("https://example.com/team/app.git"), QStringLiteral("https://example.com/team/app")},
        {QStringLiteral("https://user:pw@example.com/team/app?x=1#y"), QStringLiteral("https://example.com/team/app")},
        {QStringLiteral("http://example.com/team/app"), QStringLiteral("https://example.com/team/app")},
        {QStringLiteral("git://example.com/team/app.git"), QStringLiteral("https://example.com/team/app")},
        {QStringLiteral("https://example.com/team/app/.git"), QStringLiteral("https://example.com/team/app/")},
        {QStringLiteral("https://example.com/team/app.git.git"), QStringLiteral("https://example.com/team/app.git")},
        {QStringLiteral("me@host:/srv/repo.git/"), QStringLiteral("https://host/srv/repo")},
        {QStringLiteral("file:///srv/repo.git"), std::nullopt},
        {QStringLiteral("/srv/repo.git"), std::nullopt},
        {QStringLiteral("example.com:team/app.git"), std::nullopt},
        {QStringLiteral("a:b@host/path"), std::nullopt},
        {QStringLiteral("https:///team/app"), std::nullopt},
        {QStringLiteral("https://example.com/"), std::nullopt},
        {QStringLiteral("https://example.com/.git"), std::nullopt},
        {QStringLiteral("git@:team/app"), std::nullopt},
        {QStringLiteral("git@host:"), std::nullopt},
        {QStringLiteral("HTTPS://example.com/team/app"), std::nullopt},
        {QString(), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalizeRemoteURL(c.raw), c.expected) << qPrintable(c.raw);
    }
}

// Only the section of the remote named origin counts, and it ends at the next header. Its first
// url settles the result: a local path there gives nothing, even if a usable address follows.
// Extra spaces in the header are accepted, but different capitals or CR LF line ends give nothing.
TEST_F(GitFactsTest, OriginSectionOfTheConfiguration) {
    struct Case { const char* name; QString text; std::optional<QString> expected; };
    const std::vector<Case> cases = {
        {"plain", QStringLiteral("[core]\n\tbare = false\n[remote \"origin\"]\n\turl = git@h:t/a.git\n\tfetch = x\n"),
         QStringLiteral("https://h/t/a")},
        {"spaced header", QStringLiteral("[remote  \"origin\" ]\nurl=https://h/t/a"), QStringLiteral("https://h/t/a")},
        {"other remote", QStringLiteral("[remote \"upstream\"]\n\turl = git@h:up/a.git\n[remote \"origin\"]\n\turl = git@h:t/a.git"),
         QStringLiteral("https://h/t/a")},
        {"section closed", QStringLiteral("[remote \"origin\"]\n\tfetch = x\n[branch \"main\"]\n\turl = git@h:t/a.git"),
         std::nullopt},
        {"url before any section", QStringLiteral("url = git@h:t/a.git\n[core]\n"), std::nullopt},
        {"first url decides", QStringLiteral("[remote \"origin\"]\n\turl = /local/path\n\turl = git@h:t/a.git"), std::nullopt},
        {"windows line ends", QStringLiteral("[remote \"origin\"]\r\n\turl = git@h:t/a.git\r\n"), std::nullopt},
        {"wrong case", QStringLiteral("[Remote \"origin\"]\n\turl = git@h:t/a.git"), std::nullopt},
        {"no origin", QStringLiteral("[core]\n"), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseOriginURL(c.text), c.expected) << c.name;
    }
}

TEST_F(GitFactsTest, RemoteOfARealRepository) {
    const QString repo = repository(QStringLiteral("app"));
    // A fresh repository has a configuration but no origin yet.
    EXPECT_EQ(gitRemoteURL(repo), std::nullopt);
    git(repo, {QStringLiteral("remote"), QStringLiteral("add"), QStringLiteral("origin"),
               QStringLiteral("git@example.com:team/app.git")});
    EXPECT_EQ(gitRemoteURL(repo), QStringLiteral("https://example.com/team/app"));

    EXPECT_EQ(gitRemoteURL(root() + QStringLiteral("/none")), std::nullopt);
    // A linked work tree has a ".git" file instead of a folder.
    writeFile(root() + QStringLiteral("/linked/.git"), "gitdir: " + repo.toUtf8() + "/.git\n");
    EXPECT_EQ(gitRemoteURL(root() + QStringLiteral("/linked")), std::nullopt);
}

TEST_F(GitFactsTest, DirtyWhenStatusListsAnything) {
    const QString repo = repository(QStringLiteral("app"));
    EXPECT_FALSE(isGitDirty(repo));
    writeFile(repo + QStringLiteral("/new.txt"), "untracked");
    EXPECT_TRUE(isGitDirty(repo));
    git(repo, {QStringLiteral("add"), QStringLiteral("new.txt")});
    EXPECT_TRUE(isGitDirty(repo));
    // The identity is given on the command line because git refuses to commit on a machine where
    // none is configured.
    git(repo, {QStringLiteral("-c"), QStringLiteral("user.name=T"), QStringLiteral("-c"),
               QStringLiteral("user.email=t@example.com"), QStringLiteral("commit"), QStringLiteral("-qm"),
               QStringLiteral("first")});
    EXPECT_FALSE(isGitDirty(repo));
    writeFile(repo + QStringLiteral("/new.txt"), "changed");
    EXPECT_TRUE(isGitDirty(repo));

    // A ".git" that is no repository: git fails, so nothing counts as changed.
    QDir().mkpath(root() + QStringLiteral("/broken/.git"));
    writeFile(root() + QStringLiteral("/broken/file"), "x");
    EXPECT_FALSE(isGitDirty(root() + QStringLiteral("/broken")));
}

TEST_F(GitFactsTest, DirtyCheckWithoutRepositoryStartsNoGit) {
    // This script would report a change, so a clean answer for the plain folder can only come from
    // not asking git at all.
    fakeGit(QStringLiteral("echo ' M file'"));
    QDir().mkpath(root() + QStringLiteral("/plain"));
    EXPECT_FALSE(isGitDirty(root() + QStringLiteral("/plain")));
    EXPECT_FALSE(gitStarted());

    // An empty `.git` folder is enough for git to be asked; whether it is a valid repository is
    // left to git.
    QDir().mkpath(root() + QStringLiteral("/repo/.git"));
    EXPECT_TRUE(isGitDirty(root() + QStringLiteral("/repo")));
    EXPECT_TRUE(gitStarted());
}

TEST_F(GitFactsTest, DirtyCheckFailuresCountAsClean) {
    QDir().mkpath(root() + QStringLiteral("/repo/.git"));
    const QString repo = root() + QStringLiteral("/repo");

    // Output that looks like a change is ignored when the exit status is not 0.
    fakeGit(QStringLiteral("echo ' M file'; exit 1"));
    EXPECT_FALSE(isGitDirty(repo));

    // The script prints to standard output only if GIT_OPTIONAL_LOCKS is 0, so a dirty answer
    // proves that the variable was set. With 0, git skips optional work that needs a lock, such as
    // refreshing the index, and does not get in the way of other git commands.
    fakeGit(QStringLiteral("echo \"$GIT_OPTIONAL_LOCKS $*\" >&2; [ \"$GIT_OPTIONAL_LOCKS\" = 0 ] && echo \"$*\""));
    EXPECT_TRUE(isGitDirty(repo)); // stderr alone would not count

    // The change is printed before the hang, so output received before the time limit must not
    // count either. `exec` replaces the shell with sleep, so stopping the started process ends the
    // sleep as well.
    fakeGit(QStringLiteral("echo ' M file'; exec sleep 30"));
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(isGitDirty(repo, 300ms));
    // The bound is generous for slow machines but far below the 30 seconds of the sleep, so
    // waiting for the script to end would fail here.
    EXPECT_LT(timer.elapsed(), 10'000);

    // A program that cannot be started counts as clean too.
    qputenv("PONTAVO_GIT", QFile::encodeName(root() + QStringLiteral("/no/such/git")));
    EXPECT_FALSE(isGitDirty(repo));
}

} // namespace
