// The cloud database on the server where the server itself misbehaves: refused, unreachable,
// stopped or its connections ended mid-way, a client killed mid-request, and a second user.

#include "CloudDbBackends.h"
#include "CloudDbNames.h"
#include "platform/clouddb/PgConnection.h"
#include "platform/clouddb/ServerAddress.h"
#include "support/Hermetic.h"

#include <QProcess>
#include <QRandomGenerator>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

using namespace pontavo;
using namespace pontavo::clouddb;
using namespace pontavo::test;
using namespace std::chrono_literals;

namespace {

const QString kTool = QStringLiteral(PONTAVO_BINARY_DIR "/tools/pontavo-cloud/pontavo-cloud");
const QString kPrepare = QStringLiteral(PONTAVO_SOURCE_DIR "/scripts/cloud-server");

// Polls on the calling thread. The condition is tried before the clock is read, so one that
// already holds returns true without a sleep, and the timeout is noticed only between two calls.
// Where done runs a query, the wait can therefore last longer than the timeout by the time that
// query takes.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (std::chrono::steady_clock::now() - start > timeout) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// An unsaved record in kZone with one integer field. It carries no change tag, and the tests save
// it with AllKeys, so sending the same command twice is allowed.
Record command(const QString& name, qint64 n = 1) {
    Record r(QStringLiteral("ZRCommand"), RecordID{name, kZone});
    r.set(QStringLiteral("n"), n);
    return r;
}

// Runs f and hands back the CloudError it threw, so that one test can check code and texts
// together. An exception of another type passes through to the test framework.
CloudError thrown(const std::function<void()>& f) {
    try {
        f();
    } catch (const CloudError& e) {
        return e;
    }
    // A missing error is recorded without ending the test. InternalError is returned only so that
    // the caller has something to compare; no test here expects that code.
    ADD_FAILURE() << "nothing thrown";
    return CloudError::make(CloudErrorCode::InternalError);
}

TEST(ServerAddressTest, TlsIsRequiredOffThisMachineAndNoPasswordIsShown) {
    struct Case {
        const char* uri;
        bool refused;
        const char* sslmodeAdded; // the mode put before the URI's own values; "" for none
    };
    // One remote host is enough to refuse a weak mode, even when a loopback address stands beside
    // it in the list. Loopback names and a socket directory may go without TLS. A URI that names
    // only a service says nothing about where the server is, so it is treated like a remote one
    // and gets verify-full.
    const Case cases[] = {
        {"postgresql://pontavo@db.example.org/pontavo?sslmode=disable", true, ""},
        {"postgresql://pontavo@db.example.org/pontavo?sslmode=allow", true, ""},
        {"postgresql://pontavo@db.example.org/pontavo?sslmode=prefer", true, ""},
        {"postgresql://pontavo@127.0.0.1,db.example.org/pontavo?sslmode=prefer", true, ""},
        {"host=db.example.org user=pontavo sslmode=disable", true, ""},
        {"postgresql://pontavo@db.example.org/pontavo", false, "verify-full"},
        {"postgresql://pontavo@db.example.org/pontavo?sslmode=require", false, ""},
        {"postgresql://pontavo@localhost/pontavo?sslmode=disable", false, ""},
        {"postgresql://pontavo@[::1]:5433/pontavo?sslmode=disable", false, ""},
        {"postgresql://pontavo@/pontavo?host=/run/postgresql", false, ""},
        {"postgresql:///pontavo?service=cloud", false, "verify-full"},
    };
    for (const Case& c : cases) {
        const QString uri = QString::fromUtf8(c.uri);
        if (c.refused) {
            const CloudError e = thrown([&] { ServerAddress::parse(uri); });
            EXPECT_EQ(e.code(), CloudErrorCode::InvalidArguments) << c.uri;
            EXPECT_TRUE(e.localizedDescription().contains(QStringLiteral("verschlüsselte Verbindung"))) << c.uri;
            continue;
        }
        const ServerAddress address = ServerAddress::parse(uri);
        std::string added;
        // What stands before dbname was put there by parse; the URI's own values come with dbname.
        // An sslmode met on the way is thus the added one, and without one the string stays empty,
        // as the cases with "" expect.
        for (const auto& [key, value] : address.parameters()) {
            if (key == "dbname") break;
            if (key == "sslmode") added = value;
        }
        EXPECT_EQ(added, c.sslmodeAdded) << c.uri;
        EXPECT_EQ(address.parameters().back().first, "dbname") << "the URI's own values come last and win";
    }

    const QString secret = QStringLiteral("Geheim-42");
    // Each form carries the password in another place: in the URI's user part, as a keyword, and
    // in a URI whose port is no number. Whether such an address parses or is refused is left open
    // here; the password must be absent from the display text in the one case and from both error
    // texts in the other.
    for (const QString& uri :
         {QStringLiteral("postgresql://pontavo:%1@db.example.org:5433/pontavo?sslmode=verify-full"),
          QStringLiteral("host=db.example.org password=%1 sslmode=require dbname=pontavo"),
          QStringLiteral("postgresql://pontavo:%1@db.example.org:notaport/pontavo")}) {
        const QString withSecret = uri.arg(secret);
        try {
            const ServerAddress address = ServerAddress::parse(withSecret);
            EXPECT_FALSE(address.display().contains(secret)) << address.display().toStdString();
            EXPECT_TRUE(address.display().contains(QStringLiteral("db.example.org")))
                << address.display().toStdString();
        } catch (const CloudError& e) {
            EXPECT_FALSE(e.localizedDescription().contains(secret) || e.debugDescription().contains(secret))
                << e.debugDescription().toStdString();
        }
    }
    // The bracket opens an IPv6 host and is never closed, so there is no address to take from it.
    EXPECT_EQ(thrown([] { ServerAddress::parse(QStringLiteral("postgresql://[")); }).code(),
              CloudErrorCode::InvalidArguments);
}

// Gives each test a backend with a role of its own, one open database on it and kZone saved. The
// helpers look at the server from outside, through the cluster's admin connection, and so tell
// what the role's sessions are doing without using db.
class CloudDbServerTest : public HermeticTest {
protected:
    void SetUp() override {
        HermeticTest::SetUp();
        try {
            backend = std::make_unique<PostgresBackend>();
        } catch (const std::exception& e) {
            // FAIL leaves SetUp at once and the test body is then skipped, but TearDown still
            // runs. That is why TearDown checks backend for null.
            FAIL() << e.what();
        }
        db = backend->open();
        db->saveZone(kZone);
    }
    void TearDown() override {
        // A test that stops the server and then leaves early on an ASSERT would leave it down. It
        // is started again here, while backend still exists, since the fixture's members are
        // destroyed only after TearDown.
        if (backend && !backend->cluster().isRunning()) backend->cluster().start();
        HermeticTest::TearDown();
    }

    PostgresCluster& cluster() { return backend->cluster(); }
    const QString& user() { return backend->user().name; }
    // A statement on the user's schema, its name quoted by the server.
    QString onSchema(const QString& pattern) {
        return cluster().admin(QStringLiteral("SELECT format($1::text, $2::text)"), {pattern, user()}).value(0);
    }
    // Counts the sessions the server has open for a role. The extra condition is appended to the
    // statement as it is, so it has to begin with a space and AND.
    int backendsOf(const QString& role, const QString& extra = {}) {
        return cluster()
            .admin(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE usename = $1") + extra, {role})
            .value(0)
            .toInt();
    }
    // A superuser connection holding a lock on the user's schema until it is dropped.
    std::unique_ptr<PgConnection> holdLock(const QString& pattern) {
        auto holder = PgConnection::open(ServerAddress::parse(cluster().adminUri()));
        // The transaction is never committed. Destroying the returned connection ends its session,
        // upon which the server rolls back and releases the lock, so the caller must keep the
        // pointer for as long as the lock is needed.
        holder->exec("BEGIN");
        holder->exec(onSchema(pattern).toUtf8().constData());
        return holder;
    }
    // True once a session of the role is blocked by a lock. The lock's holder is logged in as the
    // superuser and does not count, so a hit means that the request under test has reached the
    // locked place.
    bool waitsForLock(const QString& role) {
        return waitFor([&] { return backendsOf(role, QStringLiteral(" AND wait_event_type = 'Lock'")) > 0; }, 10s);
    }

    // Members are destroyed in reverse order: db closes its connections before the backend it came
    // from goes away.
    std::unique_ptr<PostgresBackend> backend;
    std::unique_ptr<CloudDatabase> db;
};

TEST_F(CloudDbServerTest, RefusedOrUnreachableServersGiveClearGermanErrors) {
    // Only the entries after the first one for a host count when the first fits: a file with
    // just the wrong password.
    const QString wrongPass =
        writeFile(tmpDir() + QStringLiteral("/wrong-pgpass"),
                  QStringLiteral("127.0.0.1:%1:pontavo:%2:falsch\n").arg(cluster().port()).arg(user()).toUtf8());
    // libpq ignores a password file that group or others can access. Without this line the first
    // case would test a missing password instead of a wrong one.
    QFile::setPermissions(wrongPass, QFile::ReadOwner | QFile::WriteOwner);
    const auto noSchema = cluster().createUser(false);
    // The address and the environment change are functions, so they take effect when their case
    // runs and not while the table is built.
    struct Case {
        const char* label;
        std::function<QString()> uri;
        std::function<void()> environment;
        CloudErrorCode code;
        QString text;
    };
    const Case cases[] = {
        {"wrong password", [&] { return backend->user().tlsUri; },
         [&] { qputenv("PGPASSFILE", QFile::encodeName(wrongPass)); }, CloudErrorCode::NotAuthenticated,
         QStringLiteral("hat die Anmeldung abgelehnt")},
        {"nobody listening", [&] { return QStringLiteral("postgresql://%1@127.0.0.1:1/pontavo").arg(user()); }, [] {},
         CloudErrorCode::NetworkUnavailable, QStringLiteral("Server nicht erreichbar (")},
        {"no schema of its own", [&] { return noSchema.socketUri; }, [] {}, CloudErrorCode::PermissionFailure,
         QStringLiteral("Keine Berechtigung auf dem Cloud-Server")},
    };
    for (const Case& c : cases) {
        EnvironmentGuard environment;
        c.environment();
        // Opening stands outside thrown and must succeed even for a server that refuses or does
        // not answer. The error is expected from the first request, which is what needs the
        // connection.
        auto refused = PostgresCloudDatabase::open(c.uri());
        const CloudError e = thrown([&] { refused->saveZone(kZone); });
        EXPECT_EQ(e.code(), c.code) << c.label << ": " << e.debugDescription().toStdString();
        EXPECT_TRUE(e.localizedDescription().contains(c.text))
            << c.label << ": " << e.localizedDescription().toStdString();
        EXPECT_FALSE(e.debugDescription().contains(QStringLiteral("falsch"))) << c.label;
    }
}

TEST_F(CloudDbServerTest, AServerStoppedDuringARequestAppliesNothingAndTheNextRequestSucceeds) {
    // The row lock makes the request wait inside its transaction when it comes to the mark row.
    // That gives a fixed point at which to stop the server, with the request begun and not yet
    // committed.
    auto lock = holdLock(QStringLiteral("SELECT 1 FROM %I.mark FOR UPDATE"));
    // The request blocks until the server goes away, so it needs a thread of its own. The test
    // thread leaves db alone until get has returned.
    auto request = std::async(std::launch::async, [&] {
        return thrown([&] { db->modifyRecords({command(QStringLiteral("cmd-1"))}, {}, SavePolicy::AllKeys, true); });
    });
    ASSERT_TRUE(waitsForLock(user()));
    cluster().stop();
    const CloudError e = request.get();
    EXPECT_EQ(e.code(), CloudErrorCode::NetworkFailure) << e.debugDescription().toStdString();
    EXPECT_TRUE(e.localizedDescription().startsWith(QStringLiteral("Server nicht erreichbar")))
        << e.localizedDescription().toStdString();
    lock.reset();

    cluster().start();
    // This runs on the same db whose connection was just cut. It shows both that a new connection
    // is opened and that the record is unknown, so the interrupted transaction left nothing
    // behind.
    const auto fetched = db->fetchRecords({RecordID{QStringLiteral("cmd-1"), kZone}}, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<CloudError>(fetched.at(0).second)) << "nothing of the request was applied";
    EXPECT_EQ(std::get<CloudError>(fetched.at(0).second).code(), CloudErrorCode::UnknownItem);
    const auto again = db->modifyRecords({command(QStringLiteral("cmd-1"))}, {}, SavePolicy::AllKeys, true);
    ASSERT_TRUE(std::holds_alternative<Record>(again.saveResults.at(0).second));
    // A listing from no token holds the current records of the zone. Exactly one means that the
    // first attempt and the repeated one did not both count.
    const auto page = db->fetchZoneChanges(kZone, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(page.changed.size(), 1u) << "saved once";
}

TEST_F(CloudDbServerTest, AListenerHearsAgainAfterTheServerWasStoppedAndStartedAndSoDoRequests) {
    auto other = backend->open();
    // Atomic because the callback runs on the listener's thread while the test thread reads the
    // count.
    std::atomic<int> pushes = 0;
    auto listener = other->listenForPushes([&] { ++pushes; });
    db->modifyRecords({command(QStringLiteral("before"))}, {}, SavePolicy::AllKeys, true);
    ASSERT_TRUE(waitFor([&] { return pushes == 1; }, 2s));

    cluster().stop();
    std::this_thread::sleep_for(1500ms); // the first attempt to reconnect finds no server
    cluster().start();
    // The count goes from 1 to 2 without any change having been made. A change made while the
    // listener had no connection would go unheard, so reconnecting itself is reported and the
    // receiver looks for changes.
    EXPECT_TRUE(waitFor([&] { return pushes == 2; }, 15s)) << "the reconnect counts as a push";

    // The request connection died with the server: the next request opens a new one.
    const auto saved = db->modifyRecords({command(QStringLiteral("after"))}, {}, SavePolicy::AllKeys, true);
    ASSERT_TRUE(std::holds_alternative<Record>(saved.saveResults.at(0).second));
    EXPECT_TRUE(waitFor([&] { return pushes == 3; }, 2s)) << "listening again";
}

TEST_F(CloudDbServerTest, EndedConnectionsAreOpenedAgainAndTheListenerReportsAPush) {
    auto other = backend->open();
    std::atomic<int> pushes = 0;
    auto listener = other->listenForPushes([&] { ++pushes; });
    // Makes sure that db has its request connection open. With the one on which other listens,
    // that makes the two sessions counted next; other has made no request of its own.
    db->allRecords(kZone);
    ASSERT_EQ(backendsOf(user()), 2);

    // Ends both sessions of the role at once, the listening one and the one for requests. The
    // statement runs in the admin's session, which belongs to another role and survives.
    cluster().admin(QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = $1"),
                    {user()});
    EXPECT_TRUE(waitFor([&] { return pushes == 1; }, 5s)) << "reopened after a second, reported as a push";
    const auto saved = db->modifyRecords({command(QStringLiteral("cmd-1"))}, {}, SavePolicy::AllKeys, true);
    ASSERT_TRUE(std::holds_alternative<Record>(saved.saveResults.at(0).second));
    EXPECT_TRUE(waitFor([&] { return pushes == 2; }, 2s));
}

TEST_F(CloudDbServerTest, AClientKilledInTheMiddleOfARequestLeavesNothing) {
    const QString seqBefore = cluster().admin(onSchema(QStringLiteral("SELECT seq::text FROM %I.mark"))).value(0);
    // The request gets as far as its change log entry, its records written, and waits there.
    auto lock = holdLock(QStringLiteral("LOCK TABLE %I.change_log IN ACCESS EXCLUSIVE MODE"));
    const QString input =
        writeFile(tmpDir() + QStringLiteral("/cmd.json"),
                  R"({"recordName": "cmd-1", "recordType": "ZRCommand", "fields": {"status": "pending"}})");
    QProcess client;
    // A separate process is needed because a kill gives it no chance to roll back or close
    // anything. The server alone has to clean up.
    client.start(kTool, {QStringLiteral("--server"), backend->user().socketUri, QStringLiteral("save"), input});
    ASSERT_TRUE(client.waitForStarted());
    ASSERT_TRUE(waitsForLock(user())) << client.readAllStandardError().toStdString();
    client.kill();
    client.waitForFinished();
    // The lock goes only after the client is dead. The waiting session can then move on, find its
    // client gone and end without a commit; released earlier, the request could have completed.
    lock.reset();
    // The one session left is that of db, opened when the fixture saved the zone.
    ASSERT_TRUE(waitFor([&] { return backendsOf(user()) == 1; }, 10s)) << "the killed client's session ended";

    const auto fetched = db->fetchRecords({RecordID{QStringLiteral("cmd-1"), kZone}}, std::nullopt);
    EXPECT_TRUE(std::holds_alternative<CloudError>(fetched.at(0).second)) << "the record was not kept";
    // The sequence number in mark is unchanged as well: a request that was not committed uses up
    // none.
    EXPECT_EQ(cluster().admin(onSchema(QStringLiteral("SELECT seq::text FROM %I.mark"))).value(0), seqBefore);
}

TEST_F(CloudDbServerTest, ASecondUsersRoleSeesNothingOfTheFirstOnes) {
    db->modifyRecords({command(QStringLiteral("cmd-geheim"))}, {}, SavePolicy::AllKeys, true);
    backend->openKeyValue()->setDictionary(QStringLiteral("hostModeSettings"),
                                           {{QStringLiteral("s1"), QStringLiteral("plan")}});

    auto second = backend->openForeign(); // another user's role
    // The same zone name exists for both users, so the empty listing and the unknown record come
    // from separate stores and not from a missing zone.
    second->saveZone(kZone);
    EXPECT_TRUE(second->allRecords(kZone).empty());
    const auto fetched = second->fetchRecords({RecordID{QStringLiteral("cmd-geheim"), kZone}}, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<CloudError>(fetched.at(0).second));
    EXPECT_EQ(std::get<CloudError>(fetched.at(0).second).code(), CloudErrorCode::UnknownItem);

    // Behind the backend's back, with the second role's own connection: the first schema is closed.
    const QString secondUri = backend->foreignUser()->socketUri;
    auto raw = PgConnection::open(ServerAddress::parse(secondUri));
    for (const char* pattern : {"SELECT count(*) FROM %I.records", "SELECT count(*) FROM %I.kv",
                                "INSERT INTO %I.zones(name, owner) VALUES ('x', 'y')"}) {
        // onSchema names the first user's schema, while the statement runs on the second role's
        // connection. Each one runs outside a transaction, so a refusal does not spoil the next.
        const QString sql = onSchema(QString::fromUtf8(pattern));
        const CloudError e = thrown([&] { raw->exec(sql.toUtf8().constData()); });
        EXPECT_EQ(e.code(), CloudErrorCode::PermissionFailure) << pattern << ": " << e.debugDescription().toStdString();
    }
}

TEST_F(CloudDbServerTest, ThePreparationScriptMakesAUserWhoseUriWorksOverTlsAndWhoseDatabaseIsClosedToOthers) {
    // A random suffix keeps the role and its database apart from those an earlier run may have
    // left on the cluster.
    const QString role = QStringLiteral("phone_") + QString::number(QRandomGenerator::global()->generate(), 16);
    const QString pgpass = tmpDir() + QStringLiteral("/pgpass");
    // Runs the script as the superuser over the cluster's socket and returns what it printed on
    // both channels. It is called twice, the second time for a role that already exists.
    auto prepare = [&] {
        QProcess script;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PGHOST"), cluster().socketDir());
        environment.insert(QStringLiteral("PGPORT"), QString::number(cluster().port()));
        environment.insert(QStringLiteral("PGUSER"), QStringLiteral("postgres"));
        script.setProcessEnvironment(environment);
        script.start(
            kPrepare,
            {QStringLiteral("--server-name"), QStringLiteral("127.0.0.1"), QStringLiteral("--pgpass"), pgpass, role});
        EXPECT_TRUE(script.waitForFinished(60'000));
        EXPECT_EQ(script.exitCode(), 0) << script.readAllStandardError().toStdString();
        return QString::fromUtf8(script.readAllStandardOutput() + script.readAllStandardError()).trimmed();
    };
    const QString printed = prepare();
    // Both places of %1 take the role. For phone_1a2b on port 5433 the database is
    // pontavo_phone_1a2b. The comparison is for equality, so a password or a warning in the
    // script's output fails the test.
    const QString uri =
        QStringLiteral("postgresql://%1@127.0.0.1:%2/pontavo_%1?sslmode=verify-full").arg(role).arg(cluster().port());
    ASSERT_EQ(printed, uri);
    const QStringList lines = QString::fromUtf8(readFile(pgpass)).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1);
    // A password file line is host:port:database:user:password. Taking everything from the fifth
    // field on keeps a password that itself holds a colon whole.
    const QString password = lines[0].section(u':', 4);
    EXPECT_GE(password.size(), 32);
    // In Qt's permission bits 0x0070 stands for the group and 0x0007 for others.
    EXPECT_EQ(QFile::permissions(pgpass) & 0x0077, 0) << "for the user alone";

    qputenv("PGPASSFILE", QFile::encodeName(pgpass));
    // verify-full needs a root certificate to check the server against, and the test cluster's own
    // is not among the system's.
    const QString withCertificate = uri + QStringLiteral("&sslrootcert=") + cluster().certificate();
    auto phone = PostgresCloudDatabase::open(withCertificate);
    phone->saveZone(kZone);
    phone->modifyRecords({command(QStringLiteral("cmd-1"))}, {}, SavePolicy::AllKeys, true);

    // Again: a new password replaces the old line, and the records stay.
    EXPECT_FALSE(prepare().contains(password));
    // Still one line: the entry was replaced and not appended. The next line logs in with that
    // file, so it must hold the password now valid, and the record saved before must still be
    // there.
    EXPECT_EQ(QString::fromUtf8(readFile(pgpass)).count(u'\n'), 1);
    EXPECT_EQ(PostgresCloudDatabase::open(withCertificate)->allRecords(kZone).size(), 1u);

    // The test's own user may not even connect to that database.
    const QString intruder = QStringLiteral("postgresql://%1@/pontavo_%2?host=%3&port=%4")
                                 .arg(user(), role, cluster().socketDir())
                                 .arg(cluster().port());
    const CloudError e = thrown([&] { PostgresCloudDatabase::open(intruder)->allRecords(kZone); });
    EXPECT_EQ(e.code(), CloudErrorCode::PermissionFailure) << e.debugDescription().toStdString();
}

} // namespace
