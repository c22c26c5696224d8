/*
 * Posts notification records through the publisher against a recording database and a clock moved
 * by hand, then prunes them, and checks the one-line excerpt of an answer as a plain function. The
 * retry tests run the post as a task of its own: each failed attempt announces a status and then
 * sleeps on the clock, so a test waits for that status or sleeper before it moves time on.
 * Counting saves empties the recorded requests, which makes the order of the checks part of each
 * test.
 */
#include "PublisherTestSupport.h"

#include "cloud/records/ZRNotification.h"

using namespace pontavo;
using namespace pontavo::test;
using clouddb::CloudErrorCode;

namespace {

class PhoneNotificationsTest : public PublisherTest {
protected:
    void SetUp() override {
        PublisherTest::SetUp();
        prepareZone();
        // Each announcement appends the status as it stands at that moment, so the size of the
        // list tells how many attempts have failed so far.
        QObject::connect(&publisher(), &CloudPublisher::statusChanged, &publisher(),
                         [this] { statuses << publisher().status(); });
    }

    // The creation time comes from the system clock, not from the test clock, so no check of waits
    // or ages may rest on it.
    static ZRNotification note(const QString& id) {
        return ZRNotification{.id = id, .sessionID = "s", .conversationTitle = "T", .message = "m",
                              .kind = ZRNotification::Kind::finished, .createdAt = QDateTime::currentDateTimeUtc()};
    }

    int saves() {
        // Counts requests that carry records, not the records themselves. Taking the requests
        // empties the recording, so each call sees just what came since the last one, refused
        // attempts included.
        int n = 0;
        for (const auto& request : database->takeRequests()) n += request.saved.empty() ? 0 : 1;
        return n;
    }

    // Lets time pass until just before `seconds`, asserting nothing is tried, then to it.
    void waitOut(double seconds) {
        // The retry must be asleep before time moves, otherwise its wait would begin after the
        // advance and end too late. For 3 s the clock goes 2999 ms, nothing may be sent, then 1 ms
        // more wakes it.
        ASSERT_TRUE(runUntil([&] { return clock.sleeperCount() == 1; }));
        clock.advance(std::chrono::milliseconds(qint64(seconds * 1000) - 1));
        settle();
        EXPECT_EQ(saves(), 0) << "tried before " << seconds << " s";
        clock.advance(std::chrono::milliseconds(1));
    }

    QStringList statuses;
};

TEST_F(PhoneNotificationsTest, FourFailedAttemptsWaitThreeSixAndNineSecondsThenGiveUp) {
    database->real().failNextOperations(4, CloudErrorCode::NetworkFailure);
    auto done = launch(publisher().postNotification(note("A")));
    ASSERT_TRUE(runUntil([&] { return statuses.size() == 1; }));
    EXPECT_EQ(saves(), 1);
    for (double wait : {3.0, 6.0, 9.0}) {
        waitOut(wait);
        ASSERT_TRUE(runUntil([&] { return saves() == 1; }));
    }
    // The fourth failure ends the task with no further sleep: four attempts, three waits between
    // them, and nothing remembered as posted.
    ASSERT_TRUE(runUntil([&] { return *done; }));
    const QString reason = clouddb::CloudError::defaultDescription(CloudErrorCode::NetworkFailure);
    QStringList expected;
    for (int n = 1; n <= 4; ++n) expected << QStringLiteral("Mitteilung nicht gesendet (Versuch %1): %2").arg(n).arg(reason);
    EXPECT_EQ(statuses, expected);
    EXPECT_TRUE(publisher().postedNotifications().isEmpty());
    EXPECT_TRUE(logLines().isEmpty());
}

TEST_F(PhoneNotificationsTest, TheServersRetryAfterHintSetsTheWaitAndASuccessIsRemembered) {
    // The hint of 2.5 s replaces both the first wait of 3 s and the second of 6 s.
    database->real().failNextOperations(2, CloudErrorCode::RequestRateLimited, 2.5);
    auto done = launch(publisher().postNotification(note("B")));
    ASSERT_TRUE(runUntil([&] { return statuses.size() == 1; }));
    EXPECT_EQ(saves(), 1);
    waitOut(2.5);
    ASSERT_TRUE(runUntil([&] { return statuses.size() == 2; }));
    EXPECT_EQ(saves(), 1);
    waitOut(2.5);
    ASSERT_TRUE(runUntil([&] { return *done; }));
    EXPECT_TRUE(statuses.last().startsWith("Mitteilung nicht gesendet (Versuch 2): ")); // left in place
    ASSERT_EQ(publisher().postedNotifications().size(), 1);
    EXPECT_EQ(publisher().postedNotifications().front().id.recordName, "note-B");
    // The remembered date is the test clock's, which is what lets pruning be tested by advancing
    // that clock.
    EXPECT_EQ(publisher().postedNotifications().front().date, clock.now());
    EXPECT_TRUE(inZone("note-B"));
}

TEST_F(PhoneNotificationsTest, PruningDeletesOnlyWhatIsOlderThanFifteenMinutes) {
    runTask(publisher().postNotification(note("old")));
    clock.advance(std::chrono::seconds(100));
    runTask(publisher().postNotification(note("young")));
    database->takeRequests();

    clock.advance(std::chrono::seconds(800)); // "old" exactly 900 s old: it stays
    runTask(publisher().pruneNotifications());
    EXPECT_TRUE(database->takeRequests().empty());
    EXPECT_EQ(publisher().postedNotifications().size(), 2);

    // Now "old" is 900.001 s old and goes, while "young", posted 100 s later, is 800.001 s old and
    // stays.
    clock.advance(std::chrono::milliseconds(1));
    runTask(publisher().pruneNotifications());
    EXPECT_FALSE(inZone("note-old"));
    EXPECT_TRUE(inZone("note-young"));
    ASSERT_EQ(publisher().postedNotifications().size(), 1);
    EXPECT_EQ(publisher().postedNotifications().front().id.recordName, "note-young");

    // A failed delete forgets the entries all the same.
    clock.advance(std::chrono::seconds(900));
    // The record stays in the zone with no entry left that would have a later pruning delete it.
    database->real().failNextOperations(1, CloudErrorCode::NetworkFailure);
    runTask(publisher().pruneNotifications());
    EXPECT_TRUE(publisher().postedNotifications().isEmpty());
    EXPECT_TRUE(inZone("note-young"));
}

TEST(NotificationExcerptTest, MakesOneLineOfAtMost140Characters) {
    const QString a140 = QString(140, u'a');
    struct Case {
        const char* name;
        std::optional<QString> text;
        std::optional<QString> excerpt;
    };
    // Blank text gives no value instead of an empty one. The limit leaves out the ellipsis: 141
    // letters become 140 and U+2026. Combining accents count with their letter, so 139 letters and
    // an e with two accents make 140 characters, and just the x is cut.
    const Case cases[] = {
        {"absent", std::nullopt, std::nullopt},
        {"empty", QString(), std::nullopt},
        {"only white space", QStringLiteral(" \n\t\n "), std::nullopt},
        {"exactly 140", a140, a140},
        {"141", a140 + u'b', a140 + QChar(0x2026)},
        {"bold line, blank line, sentence", QStringLiteral("**Erster Satz.**\n\nZweiter Satz."),
         QStringLiteral("Erster Satz. Zweiter Satz.")},
        {"line separators", QStringLiteral("eins\u2028zwei\r\ndrei"), QStringLiteral("eins zwei drei")},
        {"accents are not split", QString(139, u'a') + QStringLiteral("e\u0301\u0301x"),
         QString(139, u'a') + QStringLiteral("e\u0301\u0301") + QChar(0x2026)},
    };
    for (const Case& c : cases) EXPECT_EQ(notificationExcerpt(c.text), c.excerpt) << c.name;
}

} // namespace
