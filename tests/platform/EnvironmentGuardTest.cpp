#include "support/Hermetic.h"

#include <QByteArray>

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
    SetUp();
    EXPECT_NE(qgetenv("HOME"), home) << "each set-up points HOME at a fresh folder";
}

} // namespace
