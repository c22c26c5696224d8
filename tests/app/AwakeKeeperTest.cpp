/*
 * Checks when an AwakeKeeper holds a sleep inhibition and when it posts hostBecameReachable on the
 * shared bus. The tests drive keepers through the stored default, the setter, reported network
 * states and a wake, all over fakes the fixture keeps hold of. Posts are counted by a listener
 * coroutine, so listen() has to run before the first post that should count, and TearDown ends
 * that listener again.
 */
#include "app/AwakeKeeper.h"

#include "app/DefaultsKeys.h"
#include "platform/Bus.h"
#include "platform/Defaults.h"
#include "platform/async/Spawn.h"
#include "publisher/WakeSignals.h"
#include "support/Async.h"
#include "support/FakeDesktop.h"
#include "support/Hermetic.h"

#include <gtest/gtest.h>

namespace pontavo {
namespace {

class AwakeKeeperTest : public test::HermeticTest {
protected:
    // The monitor goes to the keeper, so `network` points into the keeper made last and must not
    // be used once that one is gone.
    std::unique_ptr<AwakeKeeper> makeKeeper() {
        auto monitor = std::make_unique<test::FakeNetworkPathMonitor>();
        // Taken before the move below, which leaves `monitor` empty.
        network = monitor.get();
        return std::make_unique<AwakeKeeper>(inhibitor, wake, std::move(monitor));
    }

    // Counts "hostBecameReachable" from now on.
    void listen() {
        spawn(spawnListener(stop.token(), posts));
        test::settle();
    }
    // Static and with parameters by value, so the coroutine holds its own token and its own share
    // of the counter and never reaches through the fixture.
    static Task<void> spawnListener(StopToken stop, std::shared_ptr<int> count) {
        for (;;) {
            Task<bool> next = Bus::shared().next(hostBecameReachable, stop);
            if (!co_await next) break;
            ++*count;
        }
    }
    void TearDown() override {
        // The listener has to see the stop and leave its loop while the base fixture still stands,
        // hence the settle before its TearDown.
        stop.requestStop();
        test::settle();
        HermeticTest::TearDown();
    }

    test::FakeSleepInhibitor inhibitor;
    test::FakeWakeMonitor wake;
    test::FakeNetworkPathMonitor* network = nullptr;
    StopSource stop;
    std::shared_ptr<int> posts = std::make_shared<int>(0);
};

// Numbers are on when they are not zero (2 is on, 0.0 is off), text and lists are on whatever they
// hold, and an absent value is on too.
TEST_F(AwakeKeeperTest, TheStoredSwitchAsItIsReadAtCreation) {
    const struct {
        const char* name;
        QVariant stored;
        bool keepsAwake;
    } cases[] = {
        {"absent", QVariant(), true},
        {"false", false, false},
        {"true", true, true},
        {"zero", 0, false},
        {"two", 2, true},
        {"real zero", 0.0, false},
        {"the string no", QStringLiteral("no"), true},
        {"the string 0", QStringLiteral("0"), true},
        {"a list", QVariantList{false}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Defaults::shared().set(kKeepMacAwakeKey, c.stored);
        auto keeper = makeKeeper();
        EXPECT_EQ(keeper->keepsAwake(), c.keepsAwake);
        // One inhibitor serves all cases, so the 0 of "zero" right after "true" also needs the
        // previous keeper to give its inhibition back when it is destroyed.
        EXPECT_EQ(inhibitor.active(), c.keepsAwake ? 1 : 0);
        EXPECT_EQ(Defaults::shared().value(kKeepMacAwakeKey), c.stored); // nothing written back
        EXPECT_TRUE(network->started);
    }
    EXPECT_EQ(inhibitor.reasons.value(0), QStringLiteral("Befehle vom iPhone entgegennehmen"));
}

TEST_F(AwakeKeeperTest, TheSwitchHoldsExactlyOneInhibitionWhileOn) {
    auto keeper = makeKeeper();
    int switchChanges = 0;
    QObject::connect(keeper.get(), &AwakeKeeper::keepsAwakeChanged, [&] { ++switchChanges; });
    ASSERT_EQ(inhibitor.active(), 1);

    keeper->setKeepsAwake(false);
    EXPECT_EQ(inhibitor.active(), 0);
    EXPECT_EQ(Defaults::shared().value(kKeepMacAwakeKey), QVariant(false));
    keeper->setKeepsAwake(true);
    EXPECT_EQ(inhibitor.active(), 1);
    // `reasons` grows with each inhibition taken and does not shrink on release: one at creation,
    // one now, while active() is back at 1.
    EXPECT_EQ(inhibitor.reasons.size(), 2); // a new one, not the old one again
    EXPECT_EQ(switchChanges, 2);

    // The same value again: stored anew, nothing else happens.
    Defaults::shared().set(kKeepMacAwakeKey, 1);
    keeper->setKeepsAwake(true);
    EXPECT_EQ(Defaults::shared().value(kKeepMacAwakeKey), QVariant(true));
    EXPECT_EQ(inhibitor.active(), 1);
    EXPECT_EQ(inhibitor.reasons.size(), 2);
    EXPECT_EQ(switchChanges, 2);
}

// A post needs a change from offline to online: false, true, false, true has two of them, while a
// first report of true has none.
TEST_F(AwakeKeeperTest, WakeAndAReturningNetworkPostOnce) {
    const struct {
        const char* name;
        QList<bool> reports;
        int posts;
    } cases[] = {
        {"online at start", {true}, 0},
        {"online, changes of interface", {true, true, true}, 0},
        {"back after a loss", {true, false, true}, 1},
        {"offline at start, then online", {false, true}, 1},
        {"offline at start only", {false, false}, 0},
        {"two returns", {false, true, false, true}, 2},
    };
    listen();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new keeper for each case, so the last state of the case before does not count as the
        // start of this one.
        auto keeper = makeKeeper();
        *posts = 0;
        for (bool satisfied : c.reports) {
            network->report(satisfied);
            // The listener waits for one post at a time and has to be waiting again before the
            // next report can cause another.
            test::settle();
        }
        EXPECT_EQ(*posts, c.posts);
        EXPECT_EQ(keeper->wasOnline(), c.reports.last());
    }

    // A wake posts every time, also while offline.
    auto keeper = makeKeeper();
    network->report(false);
    *posts = 0;
    test::settle();
    wake.wake();
    test::settle();
    EXPECT_EQ(*posts, 1);
}

} // namespace
} // namespace pontavo
