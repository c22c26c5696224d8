/*
 * Runs the publisher's heartbeat loop on a hand-driven clock against a database told how many
 * operations to refuse, and reads back which optional fields each save carried. Within a cycle a
 * refused save is repeated with fewer fields, first without the versions, then without the pause.
 * The next cycle follows after 60 s if a save got through and after 5 s if none did. One sleeper
 * on the clock means that the loop has finished a cycle and is waiting.
 */
#include "PublisherTestSupport.h"

#include "cloud/records/ZRHeartbeat.h"
#include "platform/Defaults.h"
#include "publisher/HostVersion.h"
#include "publisher/WakeSignals.h"

#include <QFile>

using namespace pontavo;
using namespace pontavo::test;
using clouddb::CloudErrorCode;

namespace {

class HeartbeatTest : public PublisherTest {
protected:
    void TearDown() override {
        // The loop has to end before the base class takes down what it uses.
        m_stop.requestStop();
        settle();
        PublisherTest::TearDown();
    }

    // Starts the heartbeat; the next `failures` heartbeat saves are refused.
    void beat(int failures = 0) {
        prepareZone();
        publisher().setUpdateVersionProvider([] { return std::optional<QString>("2.0"); });
        // The deletion of the older hosts' record comes first and counts as one operation.
        database->real().failNextOperations(failures + 1, CloudErrorCode::ServerRejectedRequest);
        // With one failure, two operations are refused: the deletion and the save with the
        // versions. The repeat without them passes, and the loop goes to sleep.
        launch(publisher().runHeartbeat(m_stop.token()));
        ASSERT_TRUE(runUntil([&] { return clock.sleeperCount() == 1; }));
    }

    // What each heartbeat save since the last call carried: "P" for the pause, "V" for the
    // version fields.
    QStringList saves() {
        // Takes the requests out of the database, so each call sees only what is new. Call it
        // before the clock moves on, since lastSeen is compared with the current time.
        QStringList out;
        for (const auto& request : database->takeRequests()) {
            for (const auto& record : request.saved) {
                if (record.recordType() != ZRHeartbeat::recordType) continue;
                EXPECT_EQ(record.string("hostID"), hostIdentifier());
                EXPECT_EQ(record.date("lastSeen"), clock.now());
                QString fields;
                if (record.has("isPaused")) fields += u'P';
                if (record.has("hostVersion")) {
                    EXPECT_EQ(record.string("hostVersion"), QString::fromLatin1(kHostVersion));
                    EXPECT_EQ(record.string("updateVersion"), "2.0");
                    fields += u'V';
                }
                // A save with neither field still adds an empty string, so {"V", ""} reads as one
                // save with versions followed by a bare one.
                out << fields;
            }
        }
        return out;
    }

    // Advances to just before `seconds` (nothing is sent), then to it (a cycle runs).
    void nextCycleAfter(int seconds) {
        clock.advance(std::chrono::seconds(seconds) - std::chrono::milliseconds(1));
        settle();
        EXPECT_TRUE(saves().isEmpty()) << "sent before " << seconds << " s";
        clock.advance(std::chrono::milliseconds(1));
        // The sleeper check comes first, so requests are taken only while the loop sleeps. Taking
        // them here also means that saves() cannot report this cycle afterwards.
        ASSERT_TRUE(runUntil([&] { return clock.sleeperCount() == 1 && !database->takeRequests().empty(); }));
    }

    QStringList logPrefixes() {
        QStringList out;
        for (const QString& line : logLines()) out << line.left(line.indexOf(": ") + 2);
        // Removing the file limits the next call to lines logged after this one.
        QFile::remove(logFile());
        return out;
    }

    StopSource m_stop;
};

const QString kVersions = "Heartbeat ohne Versionsfelder, erneut: ";
const QString kPause = "Heartbeat ohne Pause-Feld, erneut: ";
const QString kNotSent = "Heartbeat nicht gesendet: ";

TEST_F(HeartbeatTest, RejectedFieldsAreDroppedInTurnAndTheNextWaitFollowsTheOutcome) {
    struct Case {
        const char* name;
        bool paused;
        bool versionsRejectedBefore; // a fallback of an earlier cycle keeps them out
        int failures;
        QStringList saves;
        QStringList log;
        int nextWait;
    };
    // In the fifth case three refusals use up "PV", "P" and the bare save, so nothing was sent and
    // the wait is 5 s. In the second case the bare repeat gets through, so the wait stays at 60 s.
    const Case cases[] = {
        {"accepted", false, false, 0, {"V"}, {}, 60},
        {"versions rejected", false, false, 1, {"V", ""}, {kVersions}, 60},
        {"not paused, nothing left to drop", false, true, 1, {""}, {kNotSent}, 5},
        {"paused, versions out, pause rejected", true, true, 1, {"P", ""}, {kPause}, 60},
        {"paused, every save fails", true, false, 3, {"PV", "P", ""}, {kVersions, kPause, kNotSent}, 5},
        {"not paused, both saves fail", false, false, 2, {"V", ""}, {kVersions, kNotSent}, 5},
    };
    for (const Case& c : cases) {
        // The previous case's loop must end before its stop source is replaced, or a second
        // sleeper would upset the waits for exactly one.
        m_stop.requestStop();
        settle();
        m_stop = StopSource();
        restart();
        Defaults::shared().set("publishingPaused", c.paused);
        if (c.versionsRejectedBefore) {
            beat(1);
            // Discards the saves and log lines of the preparing cycle, so that only the next one
            // is compared.
            saves();
            logPrefixes();
            ASSERT_TRUE(publisher().versionFieldsRejectedAt().has_value()) << c.name;
            // No extra failure is added as in beat(), because the deletion does not come up again
            // in the second cycle.
            database->real().failNextOperations(c.failures, CloudErrorCode::ServerRejectedRequest);
            clock.advance(std::chrono::seconds(60));
            ASSERT_TRUE(runUntil([&] { return clock.sleeperCount() == 1; }));
        } else {
            beat(c.failures);
        }
        EXPECT_EQ(saves(), c.saves) << c.name;
        EXPECT_EQ(logPrefixes(), c.log) << c.name;
        nextCycleAfter(c.nextWait);
    }
}

TEST_F(HeartbeatTest, VersionFieldsStayOutForHalfAnHourAfterARejection) {
    beat(1);
    EXPECT_EQ(saves(), (QStringList{"V", ""}));
    const QDateTime rejected = clock.now();
    EXPECT_EQ(publisher().versionFieldsRejectedAt(), rejected);
    // The thirtieth cycle falls exactly 1800 s after the rejection and still goes without the
    // versions: the limit has to be passed, not just reached.
    for (int minute = 1; minute <= 30; ++minute) {
        clock.advance(std::chrono::seconds(60));
        ASSERT_TRUE(runUntil([&] { return clock.sleeperCount() == 1; }));
        EXPECT_EQ(saves(), QStringList{""}) << minute;
    }
    // Half a second past the 1800 s is past them.
    clock.advance(std::chrono::milliseconds(500));
    // No regular cycle is due half a second after the last one, so the signal is what starts this
    // one.
    Bus::shared().post(hostBecameReachable);
    QStringList sent;
    ASSERT_TRUE(runUntil([&] {
        // saves() empties the record on each poll, so the results are gathered across polls.
        sent << saves();
        return clock.sleeperCount() == 1 && !sent.isEmpty();
    }));
    EXPECT_EQ(sent, QStringList{"V"});
    clock.advance(std::chrono::seconds(60));
    ASSERT_TRUE(runUntil([&] { return clock.sleeperCount() == 1; }));
    EXPECT_EQ(saves(), QStringList{"V"});
    EXPECT_EQ(publisher().versionFieldsRejectedAt(), std::nullopt);
}

TEST_F(HeartbeatTest, ReachabilityStartsTheNextCycleAtOnce) {
    beat();
    saves();
    // The clock stands still from here on, so a save can come only from this signal and not from
    // the 60 s wait running out.
    Bus::shared().post(hostBecameReachable);
    ASSERT_TRUE(runUntil([&] { return !saves().isEmpty(); }));
    EXPECT_EQ(publisher().versionFieldsRejectedAt(), std::nullopt);
}

} // namespace
