/*
 * Exercises the coroutine building blocks: racing tasks, sleeps on the system clock and on a
 * hand-driven one, stop tokens, bus waits, background jobs, spawned tasks and the event queue.
 * Tests call runTask to drive one task to its result or exception, or spawn tasks and call settle
 * before looking at what they changed. An ended wait reports through its result, not by throwing:
 * a stopped sleepFor or bus wait yields false, a stopped queue wait std::nullopt. Where real time
 * matters, the limits are loose, so a 60 s sleep that ends within 10 s counts as stopped.
 */
#include "platform/Bus.h"
#include "platform/DebugLog.h"
#include "platform/async/Background.h"
#include "platform/async/Clock.h"
#include "platform/async/EventQueue.h"
#include "platform/async/FirstOf.h"
#include "platform/async/Spawn.h"
#include "support/Async.h"
#include "support/Hermetic.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <thread>

using namespace pontavo;
using namespace pontavo::test;
using namespace std::chrono_literals;

namespace {

class AsyncTest : public HermeticTest {};

TEST_F(AsyncTest, FirstOfReturnsWinnerAfterLosersHaveEnded) {
    bool loserEnded = false;
    // Starts as true so that the later false can only come from the losing sleep's own result.
    bool loserSlept = true;
    QElapsedTimer timer;
    timer.start();
    // The 20 ms branch is second, so index 1 wins. Both 60 s branches can end early only through
    // the token firstOf hands them, and the third one sets loserEnded after its sleep, which shows
    // that firstOf waited for it.
    const auto index = runTask(firstOf(
        StopToken{},
        [](StopToken stop) -> Task<void> { co_await sleepFor(60s, Clock::system(), stop); },
        [](StopToken stop) -> Task<void> { co_await sleepFor(20ms, Clock::system(), stop); },
        [&](StopToken stop) -> Task<void> {
            loserSlept = co_await sleepFor(60s, Clock::system(), stop, ClockKind::Monotonic);
            loserEnded = true;
        }));
    EXPECT_EQ(index, 1u);
    EXPECT_TRUE(loserEnded) << "a losing branch was still running when firstOf returned";
    EXPECT_FALSE(loserSlept);
    EXPECT_LT(timer.elapsed(), 10'000);
}

TEST_F(AsyncTest, FirstOfRethrowsTheWinnersError) {
    auto run = [] {
        return firstOf(StopToken{},
                       [](StopToken) -> Task<void> {
                           // The short sleep lets the throw happen after a suspension, while the
                           // 60 s branch is already racing.
                           co_await sleepFor(1ms, Clock::system());
                           throw std::runtime_error("boom");
                       },
                       [](StopToken stop) -> Task<void> { co_await sleepFor(60s, Clock::system(), stop); });
    };
    EXPECT_THROW(runTask(run()), std::runtime_error);
}

TEST_F(AsyncTest, StoppedSleepEndsAtOnce) {
    for (auto kind : {ClockKind::Continuous, ClockKind::Monotonic}) {
        StopSource source;
        QElapsedTimer timer;
        timer.start();
        auto task = sleepFor(3600s, Clock::system(), source.token(), kind);
        settle();
        source.requestStop();
        EXPECT_FALSE(runTask(std::move(task)));
        EXPECT_LT(timer.elapsed(), 5'000);
    }
    // Here the stop comes before the sleep is even created, so there is no later signal to wake
    // it: sleepFor has to notice the state of the token itself.
    StopSource already;
    already.requestStop();
    EXPECT_FALSE(runTask(sleepFor(3600s, Clock::system(), already.token())));
}

TEST_F(AsyncTest, LinkedStopSourceFollowsItsParent) {
    StopSource parent;
    StopSource child(parent.token());
    EXPECT_FALSE(child.stopRequested());
    parent.requestStop();
    // Checked with no settle in between: the child must read as stopped as soon as requestStop on
    // the parent returns.
    EXPECT_TRUE(child.stopRequested());
}

TEST_F(AsyncTest, RealSleepsElapse) {
    for (auto kind : {ClockKind::Continuous, ClockKind::Monotonic}) {
        QElapsedTimer timer;
        timer.start();
        EXPECT_TRUE(runTask(sleepFor(40ms, Clock::system(), {}, kind)));
        // One millisecond below the 40 ms asked for, because elapsed() counts in whole
        // milliseconds.
        EXPECT_GE(timer.elapsed(), 39);
    }
}

TEST_F(AsyncTest, ManualClockDrivesSleepsWithoutRealWaiting) {
    ManualClock clock;
    const auto start = clock.now();
    std::vector<int> woke;
    // The coroutines reach clock and woke through this closure, so it has to stay alive while they
    // sleep; id and d are parameters and live in each coroutine's own frame.
    auto sleeper = [&](int id, std::chrono::milliseconds d) -> Task<void> {
        if (co_await sleepFor(d, clock)) woke.push_back(id);
    };
    // Spawned with the longest sleep first, so that 0, 1, 2 in woke can only come from the
    // deadlines and not from the order of spawning.
    spawn(sleeper(2, 86'400s));
    spawn(sleeper(1, 1'800s));
    spawn(sleeper(0, 30s));
    settle();
    EXPECT_EQ(clock.sleeperCount(), 3);
    // One second short of the earliest deadline, 30 s: nobody may wake yet.
    clock.advance(29s);
    settle();
    EXPECT_TRUE(woke.empty());
    // A single jump to 86,429 s passes all three deadlines (30, 1,800 and 86,400 s), so the clock
    // must sort the sleepers it releases at once.
    clock.advance(86'400s);
    settle();
    EXPECT_EQ(woke, (std::vector<int>{0, 1, 2})) << "sleepers wake in deadline order";
    EXPECT_EQ(clock.now(), start.addSecs(29 + 86'400));
    EXPECT_EQ(clock.sleeperCount(), 0);
}

TEST_F(AsyncTest, ManualClockSleepThatIsAlreadyDueElapses) {
    ManualClock clock;
    for (auto d : {0ms, -5ms}) {
        EXPECT_TRUE(runTask(sleepFor(d, clock), 2s)) << d.count();
    }
    EXPECT_EQ(clock.sleeperCount(), 0);
}

TEST_F(AsyncTest, ManualClockSleepEndsWhenStopped) {
    ManualClock clock;
    StopSource source;
    auto task = sleepFor(30s, clock, source.token());
    settle();
    source.requestStop();
    EXPECT_FALSE(runTask(std::move(task)));
    EXPECT_EQ(clock.sleeperCount(), 0);
}

TEST_F(AsyncTest, BusHearsOnlyPostsAfterTheWaitBegan) {
    Bus& bus = Bus::shared();
    bus.post(QStringLiteral("publishRequested"));
    settle();
    // The earlier post must not end this wait: the sleep wins.
    const auto early = runTask(firstOf(
        StopToken{},
        [&](StopToken stop) -> Task<void> { co_await bus.next(QStringLiteral("publishRequested"), stop); },
        [](StopToken stop) -> Task<void> { co_await sleepFor(100ms, Clock::system(), stop); }));
    EXPECT_EQ(early, 1u);

    // The wait counts from the call to next, not from when it is awaited: the post is over once
    // the thread is joined, before runTask gets the task, and must still be heard.
    auto wait = bus.next(QStringLiteral("publishRequested"));
    std::thread poster([&] { bus.post(QStringLiteral("publishRequested")); });
    poster.join();
    EXPECT_TRUE(runTask(std::move(wait)));
}

TEST_F(AsyncTest, BusPostResumesThroughTheEventQueue) {
    Bus& bus = Bus::shared();
    bool heard = false;
    spawn([&]() -> Task<void> { heard = co_await bus.next(QStringLiteral("cloudZoneChanged")); });
    // A post under another name comes first; it must not satisfy the wait for cloudZoneChanged.
    bus.post(QStringLiteral("hostBecameReachable"));
    bus.post(QStringLiteral("cloudZoneChanged"));
    EXPECT_FALSE(heard) << "resumed inline inside post";
    settle();
    EXPECT_TRUE(heard);
}

TEST_F(AsyncTest, BusWaitEndsWhenStopped) {
    StopSource source;
    auto wait = Bus::shared().next(QStringLiteral("never"), source.token());
    source.requestStop();
    EXPECT_FALSE(runTask(std::move(wait)));
}

TEST_F(AsyncTest, InBackgroundRunsElsewhereAndResumesOnMain) {
    auto* mainThread = QThread::currentThread();
    auto task = [&]() -> Task<bool> {
        auto* worker = co_await inBackground([] { return QThread::currentThread(); });
        co_return worker != mainThread && QThread::currentThread() == mainThread;
    };
    EXPECT_TRUE(runTask(task()));

    auto failing = []() -> Task<int> {
        co_return co_await inBackground([]() -> int { throw Error(QStringLiteral("kaputt")); });
    };
    try {
        runTask(failing());
        FAIL() << "no exception";
    } catch (const Error& e) {
        EXPECT_EQ(e.localizedDescription(), QStringLiteral("kaputt"));
    }
    EXPECT_NO_THROW(runTask(inBackground([] {})));
}

// What a job holds (a slice of records) is handed on, never copied on the calling thread.
TEST_F(AsyncTest, InBackgroundNeverCopiesItsJob) {
    // All copies and moves of one Counted share a counter, which only the copy constructor raises.
    struct Counted {
        std::shared_ptr<std::atomic<int>> copies = std::make_shared<std::atomic<int>>(0);
        Counted() = default;
        Counted(const Counted& other) : copies(other.copies) { ++*copies; }
        Counted(Counted&&) noexcept = default;
    };
    Counted held;
    // Taken before the move below, which leaves held.copies null.
    const auto copies = held.copies;
    auto job = [held = std::move(held)] { return held.copies.use_count() > 0; };
    EXPECT_TRUE(runTask(inBackground(std::move(job))));
    EXPECT_EQ(copies->load(), 0);
}

TEST_F(AsyncTest, ExceptionInSpawnedTaskIsReportedAndOthersGoOn) {
    const QString logFile = root() + QStringLiteral("/host.log");
    DebugLog::shared().enable(logFile);
    // Reads the log afresh on each call, and gives an empty list while the file cannot be opened.
    const auto reports = [&] {
        QFile file(logFile);
        QStringList lines;
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : file.readAll().split('\n')) {
                if (line.contains("Hintergrundaufgabe")) lines.push_back(QString::fromUtf8(line));
            }
        }
        return lines;
    };
    int rounds = 0;
    spawn([&]() -> Task<void> {
        for (int i = 0; i < 3; ++i) {
            spawn([i]() -> Task<void> {
                co_await sleepFor(1ms, Clock::system());
                if (i == 1) throw Error(QStringLiteral("Fehler"), QStringLiteral("round one failed"));
            });
            ++rounds;
            co_await sleepFor(5ms, Clock::system());
        }
    });
    // Three rounds show that the loop outlived the failure in round 1; the report is awaited as
    // well, since it is written by a different task.
    ASSERT_TRUE(runUntil([&] { return rounds == 3 && !reports().isEmpty(); }));
    const QStringList lines = reports();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("round one failed")));
}

TEST_F(AsyncTest, EventQueueDeliversInOrderAcrossThreads) {
    auto queue = std::make_shared<EventQueue<std::pair<int, int>>>();
    constexpr int perThread = 2000;
    std::vector<std::thread> producers;
    for (int t = 0; t < 3; ++t) {
        producers.emplace_back([queue, t] {
            for (int i = 0; i < perThread; ++i) queue->push({t, i});
        });
    }
    auto consume = [queue]() -> Task<std::vector<std::pair<int, int>>> {
        std::vector<std::pair<int, int>> got;
        while (auto item = co_await queue->next()) got.push_back(*item);
        co_return got;
    };
    auto task = consume();
    for (auto& p : producers) p.join();
    // Only after the joins, so that no push comes after the close, and before runTask, because the
    // consumer's loop ends only when next yields nothing. The 6,000 items pushed before must still
    // come out.
    queue->close();
    const auto got = runTask(std::move(task));
    ASSERT_EQ(got.size(), size_t(3 * perThread));
    // Order is promised per producer only, and the threads may interleave freely. Starting at -1
    // makes 0 the first number expected from each, and a gap or a repeat fails as well.
    std::array<int, 3> last{-1, -1, -1};
    for (const auto& [t, i] : got) {
        EXPECT_EQ(i, last[t] + 1) << "thread " << t << " out of order";
        last[t] = i;
    }
}

TEST_F(AsyncTest, EventQueueNextEndsWhenStopped) {
    EventQueue<int> queue;
    StopSource source;
    auto task = queue.next(source.token());
    source.requestStop();
    EXPECT_EQ(runTask(std::move(task)), std::nullopt);
    // The stopped wait must neither close the queue nor swallow the next item: 7 goes to the new
    // call of next.
    queue.push(7);
    EXPECT_EQ(runTask(queue.next()), std::optional<int>(7));
}

} // namespace
