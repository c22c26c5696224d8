/*
 * Runs the update checker against a local HTTP server and compares the state it ends in, with
 * plain checks of version order and of the signed byte layout at either end. A typical test sets
 * the manifest answer, builds a checker from settings(), awaits check() and compares the whole
 * state, including the exact German message. Server, key and manual clock are new for each fixture
 * test, and settings() takes the port and public key from them. Only the periodic test moves the
 * manual clock; the time-out tests wait in real time.
 */
#include "app/updates/UpdateChecker.h"

#include "app/DefaultsKeys.h"
#include "app/updates/VersionOrder.h"
#include "platform/Defaults.h"
#include "support/Async.h"
#include "support/Hermetic.h"
#include "support/QtPrinters.h"
#include "app/updates/LoopbackServer.h"
#include "app/updates/ReleaseFixture.h"

#include <gtest/gtest.h>

namespace pontavo {
namespace {

using namespace std::chrono_literals;
using State = UpdateChecker::State;
using test::manifestJson;

// Empty parts drop out, so "1..2" gives 1 and 2. A part that is not entirely a number in ASCII
// digits, with an optional sign, counts as 0: "2.0b1" gives 2 and 0, and blanks or an Arabic digit
// also give 0. One past the largest qint64 gives 0 too, not a clamped value.
TEST(VersionOrderTest, PartsAndOrder) {
    const struct {
        const char* text;
        QList<qint64> parts;
    } parts[] = {
        {"1..2", {1, 2}},  {".1", {1}},          {"1.2.", {1, 2}}, {"2.0b1", {2, 0}},
        {" 2", {0}},       {"2 ", {0}},          {"+3.-1", {3, -1}}, {"", {}},
        {"9223372036854775807", {9223372036854775807LL}},
        {"9223372036854775808", {0}}, {"-9223372036854775808", {std::numeric_limits<qint64>::min()}},
        {"-", {0}}, {"1.٣", {1, 0}},
    };
    for (const auto& c : parts) EXPECT_EQ(versionParts(QString::fromUtf8(c.text)), c.parts) << c.text;

    // Versions are compared first, part by part as numbers, so 1.10 beats 1.9. Trailing zeros make
    // no difference: 1.2 equals 1.2.0, and then the build decides, 10 beating 9. A higher build
    // cannot rescue a lower version, as 1.0.1 build 1 against 1 build 99 shows. The build " 9" has
    // a blank and so does not count as nine.
    const struct {
        const char *va, *ba, *vb, *bb;
        bool newer;
    } order[] = {
        {"1.10", "1", "1.9", "1", true},   {"1.9", "1", "1.10", "1", false},
        {"1.2", "8", "1.2.0", "7", true},  {"1.2.0", "10", "1.2", "9", true},
        {"1.2", "7", "1.2", "7", false},   {"1.2", " 9", "1.2", "1", false},
        {"2.0b1", "1", "2.0", "1", false}, {"1.0.1", "1", "1", "99", true},
    };
    for (const auto& c : order) {
        EXPECT_EQ(isNewer(QString::fromLatin1(c.va), QString::fromLatin1(c.ba), QString::fromLatin1(c.vb),
                          QString::fromLatin1(c.bb)),
                  c.newer)
            << c.va << "/" << c.ba << " vs " << c.vb << "/" << c.bb;
    }
}

class UpdateCheckerTest : public test::HermeticTest {
protected:
    // The running release is 1.2.0 build 7, the yardstick for the tests here: 1.2 build 8 is
    // newer, 1.2 build 7 is the same.
    UpdateSettings settings(std::chrono::milliseconds timeout = 20s) {
        return UpdateSettings{.builtInManifestURL = server.url(QStringLiteral("/pontavo/version.json")),
                              .publicKey = key.publicKey(),
                              .runningVersion = QStringLiteral("1.2.0"),
                              .runningBuild = QStringLiteral("7"),
                              .manifestTimeout = timeout};
    }
    // The hash is only filler of the right length, 64 hex digits. It is signed like the other
    // fields, but no archive is served that it would have to match.
    HostRelease release(QString version, QString build) {
        return key.signedRelease({.version = std::move(version), .build = std::move(build),
                                  .dmg = QStringLiteral("Pontavo.tar.gz"), .sha256 = QString(64, u'a'),
                                  .notes = QStringLiteral("Neu")});
    }
    void serve(const QByteArray& body, int status = 200) {
        server.set(QStringLiteral("/pontavo/version.json"), {.status = status, .body = body});
    }

    test::LoopbackServer server;
    test::SigningKey key;
    ManualClock clock;
};

const QString kFailed = QStringLiteral("Die Suche nach Updates ist fehlgeschlagen: ");

TEST_F(UpdateCheckerTest, StateTable) {
    const HostRelease newer = release(QStringLiteral("1.2"), QStringLiteral("8"));
    const HostRelease same = release(QStringLiteral("1.2"), QStringLiteral("7"));
    // The notes change after signing while the old signature stays, so the manifest is well formed
    // and only the signature check can reject it.
    HostRelease forged = newer;
    forged.notes = QStringLiteral("Jetzt mit Beigabe");
    HostRelease unsigned_ = newer;
    unsigned_.signature.clear();
    QByteArray numberBuild = manifestJson(newer);
    // This depends on the exact text from manifestJson. If the pattern were not found, replace
    // would do nothing and the case would see a valid newer release.
    numberBuild.replace("\"build\": \"8\"", "\"build\": 8");
    // Version 2 outranks 1.2.0, so build 1 is enough although 7 is running. The signature is made
    // with the notes absent.
    HostRelease noNotes = key.signedRelease({.version = QStringLiteral("2"), .build = QStringLiteral("1"),
                                             .dmg = QStringLiteral("x"), .sha256 = QStringLiteral("ab")});

    // The user flag decides what may be shown. A background check changes the state only when it
    // finds a newer release; if there is none, or the check fails, the earlier state stays, even
    // an old failure. A check the user asked for reports UpToDate or Failed as well. Installing
    // and Checking are left alone even for the user, so a second check cannot disturb work in
    // progress.
    const struct {
        const char* name;
        QByteArray body;
        int status;
        State before;
        bool user;
        State after;
    } cases[] = {
        {"newer, background", manifestJson(newer), 200, UpdateChecker::Idle{}, false, UpdateChecker::Available{newer}},
        {"newer over up to date", manifestJson(newer), 200, UpdateChecker::UpToDate{}, false, UpdateChecker::Available{newer}},
        {"newer over failed", manifestJson(newer), 200, UpdateChecker::Failed{QStringLiteral("x")}, false,
         UpdateChecker::Available{newer}},
        {"without notes", manifestJson(noNotes), 200, UpdateChecker::Idle{}, true, UpdateChecker::Available{noNotes}},
        {"same, user", manifestJson(same), 200, UpdateChecker::Idle{}, true, UpdateChecker::UpToDate{}},
        {"same, background", manifestJson(same), 200, UpdateChecker::Idle{}, false, UpdateChecker::Idle{}},
        {"same, background over failed", manifestJson(same), 200, UpdateChecker::Failed{QStringLiteral("x")}, false,
         UpdateChecker::Failed{QStringLiteral("x")}},
        {"404, user", "nope", 404, UpdateChecker::Idle{}, true,
         UpdateChecker::Failed{kFailed + QStringLiteral("Der Server hat unerwartet geantwortet.")}},
        {"304, user", "", 304, UpdateChecker::Idle{}, true,
         UpdateChecker::Failed{kFailed + QStringLiteral("Der Server hat unerwartet geantwortet.")}},
        {"404, background over failed", "nope", 404, UpdateChecker::Failed{QStringLiteral("x")}, false,
         UpdateChecker::Failed{QStringLiteral("x")}},
        {"build as a number", numberBuild, 200, UpdateChecker::Idle{}, true,
         UpdateChecker::Failed{kFailed + QStringLiteral("Die Daten konnten nicht gelesen werden, da sie das falsche Format haben.")}},
        {"no signature", manifestJson(unsigned_), 200, UpdateChecker::Idle{}, true,
         UpdateChecker::Failed{kFailed + QStringLiteral("Das Update wurde abgelehnt: Die Signatur gehört nicht zu Pontavo.")}},
        {"forged notes, user", manifestJson(forged), 200, UpdateChecker::Idle{}, true,
         UpdateChecker::Failed{kFailed + QStringLiteral("Das Update wurde abgelehnt: Die Signatur gehört nicht zu Pontavo.")}},
        {"forged notes, background: no banner", manifestJson(forged), 200, UpdateChecker::UpToDate{}, false,
         UpdateChecker::UpToDate{}},
        {"while installing", manifestJson(newer), 200, UpdateChecker::Installing{QStringLiteral("p")}, true,
         UpdateChecker::Installing{QStringLiteral("p")}},
        {"while checking", manifestJson(newer), 200, UpdateChecker::Checking{}, true, UpdateChecker::Checking{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.body, c.status);
        // A new checker for each case, so that nothing but the state set on the next line carries
        // over.
        UpdateChecker checker(clock, settings());
        checker.setState(c.before);
        test::runTask(checker.check(c.user));
        EXPECT_TRUE(checker.state() == c.after);
        // The comparison above would print only false, so the messages are compared again to show
        // both texts when they differ.
        if (const auto* failed = std::get_if<UpdateChecker::Failed>(&checker.state())) {
            EXPECT_EQ(failed->message.toStdString(), std::get<UpdateChecker::Failed>(c.after).message.toStdString());
        }
    }
    // The leading line break ties the match to the start of a header line. The server keeps only
    // the latest request, so this looks at the last one that reached it.
    EXPECT_TRUE(server.lastRequest().contains("\r\nAccept: application/json"));
}

TEST_F(UpdateCheckerTest, AnEmptyKeyRefusesEveryRelease) {
    // Version 9 is newer and correctly signed, leaving the cleared key as the only reason to
    // refuse. The message differs from the one for a wrong signature.
    serve(manifestJson(release(QStringLiteral("9"), QStringLiteral("1"))));
    UpdateSettings s = settings();
    s.publicKey.clear();
    UpdateChecker checker(clock, s);
    test::runTask(checker.check(true));
    EXPECT_TRUE(checker.state() == State(UpdateChecker::Failed{
                                       kFailed + QStringLiteral("Das Update wurde abgelehnt: Interner Fehler bei der Signaturprüfung.")}));
}

TEST_F(UpdateCheckerTest, ManifestAddressFromTheDefaults) {
    UpdateChecker checker(clock, settings());
    const QUrl builtIn = server.url(QStringLiteral("/pontavo/version.json"));
    // Nothing stored, an empty string and a number all give the built-in address. The number comes
    // after a usable address, so it also shows that the previous value is not kept. One checker
    // serves all four, which means the setting is read at each call and not once at construction.
    for (const auto& [stored, expected] : {std::pair{QVariant(), builtIn}, std::pair{QVariant(QString()), builtIn},
                                           std::pair{QVariant(QStringLiteral("http://127.0.0.1:1/other.json")),
                                                     QUrl(QStringLiteral("http://127.0.0.1:1/other.json"))},
                                           std::pair{QVariant(42), builtIn}}) {
        Defaults::shared().set(kUpdateManifestURLKey, stored);
        EXPECT_EQ(checker.manifestURL(), expected) << stored.toString().toStdString();
    }
}

// Qt sets no transfer time-out by itself; a server that goes quiet must still end the check.
TEST_F(UpdateCheckerTest, AStalledServerEndsInTheTimeOut) {
    const QByteArray body = manifestJson(release(QStringLiteral("9"), QStringLiteral("1")));
    for (bool afterHeaders : {false, true}) {
        SCOPED_TRACE(afterHeaders ? "after the headers" : "before answering");
        // In the second round the headers announce the full length but half the body follows and
        // the connection stays open, so the client goes on waiting for the rest.
        server.set(QStringLiteral("/pontavo/version.json"),
                   {.body = body, .stall = !afterHeaders, .stallAfterHeaders = afterHeaders});
        // The checker has to give up by itself after 300 ms; the 10 s below only keep a hanging
        // check from blocking the test run.
        UpdateChecker checker(clock, settings(300ms));
        test::runTask(checker.check(true), 10s);
        EXPECT_TRUE(checker.state() ==
                    State(UpdateChecker::Failed{kFailed + QStringLiteral("Zeitüberschreitung bei der Anforderung.")}));
    }
}

// A server that streams without end, or trickles a byte now and then, still ends the check,
// and the manifest is never held past its limit.
TEST_F(UpdateCheckerTest, AnEndlessOrTricklingManifestEndsTheCheck) {
    const QByteArray body = manifestJson(release(QStringLiteral("9"), QStringLiteral("1")));
    // The trickling manifest is valid and well over 200 bytes, so at one byte every 100 ms it
    // would need more than 20 seconds. A time-out that started again with each byte would never
    // fire and the release would be accepted; the one-second limit must cover the whole transfer.
    const struct {
        const char* name;
        test::LoopbackServer::Answer answer;
        QString failure;
    } cases[] = {
        {"endless", {.stream = qint64(200) << 20}, QStringLiteral("Die Update-Beschreibung des Servers ist zu groß.")},
        {"trickling", {.body = body, .trickle = 100ms}, QStringLiteral("Zeitüberschreitung bei der Anforderung.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Hides the fixture's server so that the byte count starts at zero for each case. It
        // listens on another port, hence the new manifest address below.
        test::LoopbackServer server;
        server.set(QStringLiteral("/pontavo/version.json"), c.answer);
        UpdateSettings s = settings(1000ms);
        s.builtInManifestURL = server.url(QStringLiteral("/pontavo/version.json"));
        UpdateChecker checker(clock, s);
        test::runTask(checker.check(true), 60s);
        EXPECT_TRUE(checker.state() == State(UpdateChecker::Failed{kFailed + c.failure}));
        // The count includes bytes still waiting in buffers between server and client, so the
        // bound is generous. Still, 16 MiB of the 200 MiB on offer shows that the transfer was cut
        // off early.
        EXPECT_LT(server.bodyBytesSent(), qint64(16) << 20);
    }
}

TEST_F(UpdateCheckerTest, PeriodicChecksRunAtOnceAndThenDaily) {
    serve(manifestJson(release(QStringLiteral("1.2"), QStringLiteral("7"))));
    UpdateChecker checker(clock, settings());
    StopSource stop;
    auto loop = checker.runPeriodicChecks(stop.token());
    ASSERT_TRUE(test::runUntil([&] { return server.hits(QStringLiteral("/pontavo/version.json")) == 1; }));
    // A hit is counted when the request arrives, before the checker has dealt with the answer.
    // Advancing the clock before the loop sleeps would start its day later than the test assumes.
    ASSERT_TRUE(test::runUntil([&] { return clock.sleeperCount() == 1; }));
    // One second short of the 86,400 in a day. Settling afterwards gives a check that came too
    // early the chance to show up in the count.
    clock.advance(std::chrono::seconds(86'399));
    test::settle();
    EXPECT_EQ(server.hits(QStringLiteral("/pontavo/version.json")), 1);
    clock.advance(1s);
    EXPECT_TRUE(test::runUntil([&] { return server.hits(QStringLiteral("/pontavo/version.json")) == 2; }));
    // The stop has to arrive during the sleep. The clock does not move again, so the loop can end
    // only if the stop request wakes it.
    ASSERT_TRUE(test::runUntil([&] { return clock.sleeperCount() == 1; }));
    stop.requestStop();
    EXPECT_TRUE(test::runUntil([&] { return loop.isReady(); }));
}

TEST(ReleaseSignatureTest, CoversEveryAnnouncedFieldInAFixedLayout) {
    const HostRelease r{.version = QStringLiteral("1.2"), .build = QStringLiteral("8"), .dmg = QStringLiteral("x"),
                        .sha256 = QStringLiteral("AB"), .notes = QStringLiteral("Grüße")};
    // Each field is its UTF-8 byte count, a colon, the bytes and a comma: "Grüße" has five letters
    // but 7 bytes. The hash is lowercased, AB to ab. The fixture signs with this same function and
    // would follow a changed layout without complaint, so the bytes are spelled out here. The
    // literal is split before the e because it would otherwise be read as part of the hex escape.
    EXPECT_EQ(releaseSignedBytes(r, r.sha256), QByteArray("pontavo-release-1\n3:1.2,1:8,2:ab,7:Gr\xc3\xbc\xc3\x9f" "e,"));
    HostRelease noNotes = r;
    noNotes.notes.reset();
    // Absent notes still take their place as a field of length zero, so the number of fields stays
    // the same.
    EXPECT_EQ(releaseSignedBytes(noNotes, noNotes.sha256), QByteArray("pontavo-release-1\n3:1.2,1:8,2:ab,0:,"));
}

} // namespace
} // namespace pontavo
