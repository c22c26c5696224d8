/*
 * Checks that environment changes made by a test are undone, by the scoped guard or by the
 * fixture's tear-down, and that the test program clears its temporary folder on exit. The last
 * check starts this same program as a child and lets it run only the tear-down test.
 */
#include "support/Hermetic.h"
#include "support/QtPrinters.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QProcess>

using namespace pontavo::test;

namespace {

TEST(EnvironmentGuardTest, PutsBackWhatATestSetChangedOrRemoved) {
    qputenv("PONTAVO_GUARD_KEPT", "alt");
    qputenv("PONTAVO_GUARD_EMPTY", "");
    qunsetenv("PONTAVO_GUARD_ADDED");
    {
        EnvironmentGuard guard;
        qputenv("PONTAVO_GUARD_ADDED", "neu");
        qputenv("PONTAVO_GUARD_KEPT", "geändert");
        // Removing a variable that was set but empty makes the guard tell the two states apart.
        // qgetenv returns an empty array for both, so the check below asks whether the variable is
        // set.
        qunsetenv("PONTAVO_GUARD_EMPTY");
    }
    EXPECT_FALSE(qEnvironmentVariableIsSet("PONTAVO_GUARD_ADDED"));
    EXPECT_EQ(qgetenv("PONTAVO_GUARD_KEPT"), QByteArray("alt"));
    EXPECT_TRUE(qEnvironmentVariableIsSet("PONTAVO_GUARD_EMPTY")) << "an empty value is a value";
    qunsetenv("PONTAVO_GUARD_KEPT");
    qunsetenv("PONTAVO_GUARD_EMPTY");
}

// A test that leaves early (a failed ASSERT) skips its own clean-up; the fixture's tear-down
// still puts the environment back.
class HermeticEnvironmentTest : public HermeticTest {};

TEST_F(HermeticEnvironmentTest, TearDownPutsTheEnvironmentBack) {
    const QByteArray home = qgetenv("HOME");
    qputenv("PONTAVO_GUARD_LEAK", "1");
    TearDown();
    EXPECT_FALSE(qEnvironmentVariableIsSet("PONTAVO_GUARD_LEAK"));
    // The framework calls TearDown again after the body, so the call by hand needs a matching
    // SetUp.
    SetUp();
    EXPECT_NE(qgetenv("HOME"), home) << "each set-up points HOME at a fresh folder";
}

// The test program itself, run in a temporary folder of its own, leaves nothing in it.
TEST_F(HermeticEnvironmentTest, ATestProgramRemovesItsFolderAtExit) {
    const QString temporary = root() + QStringLiteral("/child-tmp");
    ASSERT_TRUE(QDir().mkpath(temporary));
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), temporary);
    child.setProcessEnvironment(environment);
    // The filter names a different test, so the child does not start children of its own.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=HermeticEnvironmentTest.TearDownPutsTheEnvironmentBack")});
    ASSERT_TRUE(child.waitForFinished(60'000));
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardOutput().toStdString();
    EXPECT_EQ(QDir(temporary).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).join(u' '), QString());
}

} // namespace
