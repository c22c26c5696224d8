/*
 * Runs the D-Bus sleep inhibitor against fake portal and logind services on a private bus. A hold
 * goes to the portal, or to logind when the portal is missing or refuses, and lasts until the
 * returned object is reset. Calls and answers travel asynchronously, so the tests wait with
 * runUntil for the state the fakes record before they check it.
 */
#include "platform/desktop/SleepInhibitor.h"

#include "support/Async.h"
#include "support/FakeDbusServices.h"
#include "support/Hermetic.h"
#include "support/PrivateBus.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace pontavo {
namespace {

using test::FakeLogind;
using test::FakePortal;
using test::PrivateBus;
using test::runUntil;

class SleepInhibitorTest : public test::HermeticTest {
protected:
    void SetUp() override {
        HermeticTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // bus.
        ASSERT_TRUE(bus.isRunning()) << "dbus-daemon did not start";
    }
    // Lives in the fixture, so it outlasts the fakes and the inhibitor, which are locals of the
    // test bodies.
    PrivateBus bus;
};

TEST_F(SleepInhibitorTest, PortalHoldsUntilReleasedWithTheSuspendFlagAndReason) {
    FakePortal portal(bus.connect());
    FakeLogind logind(bus.connect());
    DbusSleepInhibitor inhibitor(bus.connect(), bus.connect());

    auto hold = inhibitor.hold(QStringLiteral("Befehle annehmen"));
    ASSERT_TRUE(runUntil([&] { return portal.active.size() == 1; }));
    ASSERT_EQ(portal.calls.size(), 1);
    EXPECT_EQ(portal.calls[0][1].toUInt(), 4u); // suspend, not idle (the screen may turn off)
    EXPECT_EQ(qdbus_cast<QVariantMap>(portal.calls[0][2]).value(QStringLiteral("reason")).toString(),
              QStringLiteral("Befehle annehmen"));

    hold.reset();
    EXPECT_TRUE(runUntil([&] { return portal.active.empty(); }));
    // logind was on the bus all along, so no calls means that it is not asked as well when the
    // portal grants the hold.
    EXPECT_TRUE(logind.calls.isEmpty());
}

// Where no portal answers, or it refuses, logind holds the machine through a descriptor that
// no child process may inherit.
TEST_F(SleepInhibitorTest, LogindStandsInForAMissingOrRefusingPortal) {
    for (bool portalRefuses : {false, true}) {
        SCOPED_TRACE(portalRefuses ? "portal refuses" : "no portal");
        std::unique_ptr<FakePortal> portal;
        if (portalRefuses) portal = std::make_unique<FakePortal>(bus.connect(), true);
        FakeLogind logind(bus.connect());
        DbusSleepInhibitor inhibitor(bus.connect(), bus.connect());

        auto hold = inhibitor.hold(QStringLiteral("Befehle annehmen"));
        ASSERT_TRUE(runUntil([&] { return logind.readEnds.size() == 1; }));
        ASSERT_EQ(logind.calls.size(), 1);
        EXPECT_EQ(logind.calls[0], (QVariantList{QStringLiteral("idle:sleep"), QStringLiteral("Pontavo"),
                                                 QStringLiteral("Befehle annehmen"), QStringLiteral("block")}));

        // The descriptor this process keeps onto the handed-out pipe is close-on-exec.
        auto copies = [&] {
            // Both ends of a pipe share one inode number, so comparing it with that of the fake's
            // read end finds this process's other descriptors for the same pipe.
            struct stat pipeStat {};
            ::fstat(logind.readEnds[0], &pipeStat);
            std::vector<int> found;
            // QDir counts pipes among the system entries and would leave them out without the
            // System filter.
            const auto entries = QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::NoDotAndDotDot | QDir::System);
            for (const QFileInfo& entry : entries) {
                const int fd = entry.fileName().toInt();
                struct stat st {};
                // The read end itself is skipped, and so is a descriptor that has been closed
                // since the listing, such as the one used to read the folder, because fstat fails
                // on it.
                if (fd != logind.readEnds[0] && ::fstat(fd, &st) == 0 && st.st_ino == pipeStat.st_ino) found.push_back(fd);
            }
            return found;
        };
        // The fake may have recorded the call before its reply has arrived here. Without this wait
        // the list could be empty and the loop below would check nothing.
        ASSERT_TRUE(runUntil([&] { return !copies().empty(); }));
        for (int fd : copies()) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
        EXPECT_EQ(logind.active(), 1);

        hold.reset();
        EXPECT_TRUE(runUntil([&] { return logind.active() == 0; }));
    }
}

// Off and on again before the service answers: the late answer for the released hold is let
// go at once, so exactly one inhibition remains.
TEST_F(SleepInhibitorTest, OffAndOnWhileAnAnswerIsPendingLeavesOneInhibition) {
    for (bool viaPortal : {true, false}) {
        SCOPED_TRACE(viaPortal ? "portal" : "logind");
        std::unique_ptr<FakePortal> portal;
        if (viaPortal) {
            portal = std::make_unique<FakePortal>(bus.connect());
            // Keeps the requests in `pending` until answerPending(), which opens the gap in which
            // the first hold is released.
            portal->holdReplies = true;
        }
        FakeLogind logind(bus.connect());
        logind.holdReplies = true;
        DbusSleepInhibitor inhibitor(bus.connect(), bus.connect());
        auto pendingCount = [&] { return viaPortal ? portal->pending.size() : logind.pending.size(); };
        auto active = [&] { return viaPortal ? int(portal->active.size()) : logind.active(); };

        auto first = inhibitor.hold(QStringLiteral("r"));
        ASSERT_TRUE(runUntil([&] { return pendingCount() == 1; }));
        // Released while its request is still unanswered, so there is no inhibition to end yet;
        // that can only happen once the answer comes in.
        first.reset();
        auto second = inhibitor.hold(QStringLiteral("r"));
        ASSERT_TRUE(runUntil([&] { return pendingCount() == 2; }));
        if (viaPortal) portal->answerPending(); else logind.answerPending();

        ASSERT_TRUE(runUntil([&] { return active() == 1 && (!viaPortal || portal->count == 2); }));
        // One active inhibition could be a passing state, so the count is checked again after
        // pending events have run.
        test::settle();
        EXPECT_EQ(active(), 1);
        second.reset();
        EXPECT_TRUE(runUntil([&] { return active() == 0; }));
    }
}

} // namespace
} // namespace pontavo
