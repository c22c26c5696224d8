#include "PublisherTestSupport.h"

#include "cloud/records/ZRProject.h"
#include "platform/Defaults.h"
#include "publisher/WakeSignals.h"

using namespace pontavo;
using namespace pontavo::test;

namespace {

// Every pass tries to save the one project record again, as each attempt is refused: one
// project save is one pass. The platform cache stays fresh, so no lookup asks for a pass.
class PublishLoopTest : public PublisherTest {
protected:
    void SetUp() override {
        PublisherTest::SetUp();
        const QString project = root() + "/work/app";
        writeSession(project, "s", items(1));
        Defaults::shared().set("sharedProjectPaths", QStringList{project});
        prepareZone();
        database->real().failNextOperations(1'000'000, clouddb::CloudErrorCode::NetworkUnavailable);
        // The project's first platform lookup asks for a pass when it ends; it ends here.
        runTask(publisher().publishOnce());
        ASSERT_TRUE(runUntil([&] { return publisher().platformLookups().isEmpty(); }));
        settle();
        database->takeRequests();
    }

    void TearDown() override {
        m_stop.requestStop();
        settle();
        PublisherTest::TearDown();
    }

    int passes() {
        for (const auto& request : database->takeRequests()) {
            for (const auto& record : request.saved) m_passes += record.recordType() == ZRProject::recordType;
        }
        return m_passes;
    }

    // The loop and the heartbeat both wait.
    void untilWaiting() { ASSERT_TRUE(runUntil([&] { return clock.sleeperCount() == 2; })); }

    void startLoop() {
        m_loop = launch(publisher().start(m_stop.token()));
        untilWaiting();
    }

    StopSource m_stop;
    std::shared_ptr<bool> m_loop;
    int m_passes = 0;
};

TEST_F(PublishLoopTest, APassAtOnceThenOneAfterFiveSecondsOrAtOnceOnAWakeUp) {
    startLoop();
    EXPECT_EQ(passes(), 1);
    clock.advance(std::chrono::milliseconds(4999));
    settle();
    EXPECT_EQ(passes(), 1);
    clock.advance(std::chrono::milliseconds(1));
    untilWaiting();
    EXPECT_EQ(passes(), 2);

    // Several requests during one wait: exactly one pass.
    for (int i = 0; i < 3; ++i) Bus::shared().post(publishRequested);
    settle();
    untilWaiting();
    EXPECT_EQ(passes(), 3);
    settle();
    EXPECT_EQ(passes(), 3);

    Bus::shared().post(hostBecameReachable);
    settle();
    untilWaiting();
    EXPECT_EQ(passes(), 4);
}

TEST_F(PublishLoopTest, ARequestDuringAPassIsNotRememberedAndStoppingEndsTheWait) {
    m_loop = launch(publisher().start(m_stop.token()));
    Bus::shared().post(publishRequested); // the first pass is under way
    untilWaiting();
    settle();
    EXPECT_EQ(passes(), 1);

    m_stop.requestStop();
    ASSERT_TRUE(runUntil([&] { return *m_loop; }));
    EXPECT_EQ(passes(), 1);
    EXPECT_EQ(clock.sleeperCount(), 1); // the heartbeat goes on
}

} // namespace
