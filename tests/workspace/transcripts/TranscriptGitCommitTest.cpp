// Recognising git commit and push commands, without backtracking on long option lists.
#include "workspace/transcripts/GitCommitPattern.h"

#include <QRegularExpression>
#include <QString>

#include <gtest/gtest.h>

#include <random>

using namespace pontavo;

// Holds commitsOrPushes to one rule from three sides: a table of fixed commands with their
// answers, random commands judged by a regular expression, and option lists far too long for
// backtracking. The table settles single edge cases, the random run looks for disagreement in
// combinations the table lacks, and the last test would hang or crawl if the scan went back over
// its input. The tests share no state and can run in any order.
TEST(TranscriptGitCommitTest, CommandsThatCommitOrPush) {
    struct Case {
        const char* command;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"git commit -m 'x'", true},
        {"git push", true},
        {"  git\tpush origin main", true},
        {"swift build && git commit -am x", true},
        {"make; git push", true},
        {"false || git commit", true},
        {"(cd app && git commit -m x)", true},
        {"(git push)", true},
        {"git -C /tmp/repo commit -m x", true},
        {"git -c user.name=x -c user.email=y commit", true},
        {"git --no-pager -C repo push", true},
        {"echo start\ngit commit -m x", true},
        {"git add .\n  git push --force", true},
        {"git commit.gpgsign", true}, // a word boundary after the subcommand, as the pattern says
        {"git status", false},
        {"git commits", false},
        {"git pushx", false},
        {"echo git commit", false},
        {"echo 'git commit'", false},
        {"mygit commit", false},
        {"git log --grep commit", false},
        {"git -C repo log commit", false},
        {"git -C", false},
        {"GIT commit", false},
        {"git\ncommit", true},
        {"a;git commit", true},
        {"a&git commit", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(commitsOrPushes(QString::fromUtf8(c.command)), c.expected) << c.command;
}

TEST(TranscriptGitCommitTest, SameLanguageAsThePattern) {
    // Compared with a backtracking engine on short commands made of the pattern's own pieces.
    const QRegularExpression pattern(QStringLiteral(R"((?m)(^|;|&&|\|\||\()\s*git\s+(-\S+\s+(\S+\s+)?)*(commit|push)\b)"));
    ASSERT_TRUE(pattern.isValid());
    // "git" stands twice so that it is drawn in 2 of 23 picks; near misses such as "commitx" and
    // "push." test the word boundary from both sides.
    static const char* words[] = {"git", "git", "commit", "push", "-C", "-", "x", "repo", ";", "&&", "||", "(", "&",
                                  "commitx", "push.", "echo", "-m", "--all", "=", "_", "(git", ";git", "-c"};
    // The empty gap glues words together, so "git" and "commit" can become "gitcommit", which must
    // not match, while ";" and "git" still do.
    static const char* gaps[] = {" ", " ", " ", "", "  ", "\t", "\n"};
    // The fixed seed makes each run produce the same commands, so a failure can be repeated.
    std::mt19937 rng(11);
    int matches = 0;
    for (int round = 0; round < 50000; ++round) {
        QString command;
        const int count = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < count; ++i) {
            if (i > 0 || rng() % 4 == 0) command += QString::fromLatin1(gaps[rng() % std::size(gaps)]);
            command += QString::fromLatin1(words[rng() % std::size(words)]);
        }
        const bool expected = pattern.match(command).hasMatch();
        matches += expected;
        ASSERT_EQ(commitsOrPushes(command), expected) << command.toStdString();
    }
    // Without this floor the comparison could pass with both sides answering false throughout.
    EXPECT_GT(matches, 2000) << "the generated commands must cover matches too";
}

TEST(TranscriptGitCommitTest, LongOptionListsStayLinear) {
    // A backtracking engine needs exponential time for these; the word scan needs one pass.
    QString failing = QStringLiteral("git");
    for (int i = 0; i < 20000; ++i) failing += QStringLiteral(" -o v");
    failing += QStringLiteral(" status");
    EXPECT_FALSE(commitsOrPushes(failing));
    // The first git command fails at "status", so the scan has to start afresh at the separator.
    EXPECT_TRUE(commitsOrPushes(failing + QStringLiteral("; git push")));
    QString chained;
    // Each "(" is a new place where a command may begin, and each "-a" can take the next "(git" as
    // its value, so rescanning from every start would cost quadratic time.
    for (int i = 0; i < 20000; ++i) chained += QStringLiteral("(git -a ");
    EXPECT_FALSE(commitsOrPushes(chained));
    EXPECT_TRUE(commitsOrPushes(chained + QStringLiteral("commit")));
}
