// The command-line tool as another process on the same database: what it writes the host
// reads with the same types, and the two run at once without losing writes or pushes.

#include "CloudDbNames.h"
#include "SqliteDirect.h"
#include "platform/Process.h"
#include "platform/clouddb/LocalCloudDatabase.h"
#include "platform/clouddb/LocalKeyValueStore.h"
#include "support/Hermetic.h"
#include "support/QtPrinters.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <thread>

#include <unistd.h>

using namespace pontavo;
using namespace pontavo::clouddb;
using namespace pontavo::test;

namespace {

// The path is put together by literal concatenation, so the build has to define PONTAVO_BINARY_DIR
// as a string literal. The tests start this binary, so it has to be built before they run.
const QString kTool = QStringLiteral(PONTAVO_BINARY_DIR "/tools/pontavo-cloud/pontavo-cloud");

// Null and empty input differ here. The default argument is a null QByteArray and leaves the
// spec's input mode as it was, while an empty but non-null array is still handed over as data.
ProcessSpec toolSpec(const QStringList& args, const QByteArray& input = {}) {
    ProcessSpec spec;
    spec.program = kTool;
    spec.arguments = args;
    if (!input.isNull()) {
        spec.input = ProcessSpec::Input::Data;
        spec.inputData = input;
    }
    return spec;
}

// Blocks until the tool has ended, with a limit of 30 seconds. Tests that need several tools at
// once pass toolSpec to ChildProcess::start instead.
ProcessResult tool(const QStringList& args, const QByteArray& input = {}) {
    return runProcess(toolSpec(args, input), ReadOptions{.timeLimit = std::chrono::seconds(30)});
}

// Output that is not a JSON object gives an empty object, whose lookups yield undefined values. A
// comparison with an expected value then fails instead of crashing.
QJsonObject json(const ProcessResult& r) { return QJsonDocument::fromJson(r.standardOutput).object(); }

// Builds the tool's input form with the type fixed to ZRCommand. A field is either a plain JSON
// value or an object with one key that names its kind, such as {"double": 2}.
QByteArray recordJson(const QString& name, const QJsonObject& fields) {
    return QJsonDocument(QJsonObject{{QStringLiteral("recordName"), name},
                                     {QStringLiteral("recordType"), QStringLiteral("ZRCommand")},
                                     {QStringLiteral("fields"), fields}})
        .toJson();
}

class CloudDbToolTest : public HermeticTest {
protected:
    // The caller owns the connection. Tests call this on databases that already hold records, so
    // saveZone has to leave an existing zone's content alone: in the first test the tool has
    // stored cmd-1 before the host saves the zone here.
    std::unique_ptr<LocalCloudDatabase> openDb() {
        auto db = LocalCloudDatabase::open(kContainer);
        db->saveZone(kZone);
        return db;
    }
};

TEST_F(CloudDbToolTest, WhatTheToolSavesTheHostReadsWithTheSameTypes) {
    const QString file = writeFile(tmpDir() + QStringLiteral("/Bild.jpg"), "JPEG");
    // Plain strings, numbers and string arrays say enough about their type. The wrapped fields are
    // those JSON cannot tell apart: a whole number meant as a real, and a date, bytes or an asset
    // path, which would otherwise all be plain strings.
    const QByteArray input = recordJson(QStringLiteral("cmd-1"), QJsonObject{
        {QStringLiteral("status"), QStringLiteral("pending")},
        {QStringLiteral("byteCount"), 4},
        {QStringLiteral("ratio"), 0.5},
        {QStringLiteral("whole"), QJsonObject{{QStringLiteral("double"), 2}}},
        {QStringLiteral("createdAt"), QJsonObject{{QStringLiteral("date"), QStringLiteral("2025-01-31T12:00:00.250Z")}}},
        {QStringLiteral("icon"), QJsonObject{{QStringLiteral("bytes"), QStringLiteral("AAE=")}}},
        {QStringLiteral("asset"), QJsonObject{{QStringLiteral("asset"), file}}},
        {QStringLiteral("attachmentIDs"), QJsonArray{QStringLiteral("a"), QStringLiteral("b")}},
    });
    // The dash makes the tool read the record from standard input. The save comes before openDb,
    // so the host meets a database the tool has already written.
    const auto saved = tool({QStringLiteral("save"), QStringLiteral("-")}, input);
    ASSERT_EQ(saved.exitCode, 0) << saved.errorText().toStdString();

    auto db = openDb();
    const auto results = db->fetchRecords({RecordID{QStringLiteral("cmd-1"), kZone}}, std::nullopt);
    // Each requested record has a result of its own that holds either the record or something
    // else, such as an error. std::get throws when it is not a record, which fails the test here
    // rather than at a later field.
    const Record r = std::get<Record>(results.at(0).second);
    EXPECT_EQ(r.string(QStringLiteral("status")), QStringLiteral("pending"));
    EXPECT_EQ(r.int64(QStringLiteral("byteCount")), 4);
    EXPECT_EQ(r.real(QStringLiteral("ratio")), 0.5);
    // Without the wrapper, 2 would look just like the integer byteCount. The kind given by the
    // sender decides, so it has to come back as a real.
    EXPECT_EQ(r.real(QStringLiteral("whole")), 2.0);
    // 1738324800 seconds is 2025-01-31 12:00:00 UTC, and the last three digits, 250, are the
    // fraction in the text. A date cut to whole seconds would fail here.
    EXPECT_EQ(r.date(QStringLiteral("createdAt")), QDateTime::fromMSecsSinceEpoch(1738324800250, Qt::UTC));
    // The length is given because the first byte is zero; without it the constructor would stop
    // there and make an empty array.
    EXPECT_EQ(r.bytes(QStringLiteral("icon")), QByteArray("\x00\x01", 2));
    // The record has to point into the database's own asset folder, not at the file in tmpDir that
    // was named in the input.
    EXPECT_TRUE(r.asset(QStringLiteral("asset"))->filePath.startsWith(db->assetFolder()));
    EXPECT_EQ(r.stringList(QStringLiteral("attachmentIDs")), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));

    // The tool lists and gets what the host saved; --type filters.
    Record prompt(QStringLiteral("ZRPrompt"), RecordID{QStringLiteral("prompt-1"), kZone});
    // Too large for 32 bits: cut to an int, this value would become 0. It therefore shows that the
    // tool prints the full 64 bits.
    prompt.set(QStringLiteral("n"), qint64(1) << 60);
    db->modifyRecords({prompt}, {}, SavePolicy::AllKeys, true);
    const auto listed = tool({QStringLiteral("list"), QStringLiteral("--type"), QStringLiteral("ZRPrompt")});
    ASSERT_EQ(listed.exitCode, 0);
    const QJsonArray all = QJsonDocument::fromJson(listed.standardOutput).array();
    // cmd-1 is still in the zone with the type ZRCommand, so a single entry proves that the filter
    // works.
    ASSERT_EQ(all.size(), 1);
    EXPECT_EQ(all[0][QStringLiteral("fields")][QStringLiteral("n")][QStringLiteral("int64")].toInteger(), qint64(1) << 60);
    const auto got = tool({QStringLiteral("get"), QStringLiteral("cmd-1")});
    // Output wraps values by kind as well: ratio went in as a plain 0.5 and comes out under
    // "double", so a reader need not guess the type.
    EXPECT_EQ(json(got)[QStringLiteral("fields")][QStringLiteral("ratio")][QStringLiteral("double")].toDouble(), 0.5);

    // A changed-keys save from the tool leaves the other keys; delete removes.
    const auto ack = tool({QStringLiteral("save"), QStringLiteral("--policy"), QStringLiteral("changedKeys"), QStringLiteral("-")},
                          recordJson(QStringLiteral("cmd-1"), QJsonObject{{QStringLiteral("status"), QStringLiteral("done")},
                                                                          {QStringLiteral("ratio"), QJsonValue::Null}}));
    ASSERT_EQ(ack.exitCode, 0) << ack.errorText().toStdString();
    const Record acked = std::get<Record>(db->fetchRecords({r.recordID()}, std::nullopt).at(0).second);
    EXPECT_EQ(acked.string(QStringLiteral("status")), QStringLiteral("done"));
    // The JSON null in the input removes the key, while byteCount, which the input did not
    // mention, keeps its value. Leaving a key out and sending null are therefore two different
    // requests under changedKeys.
    EXPECT_FALSE(acked.has(QStringLiteral("ratio")));
    EXPECT_EQ(acked.int64(QStringLiteral("byteCount")), 4);
    // One call takes several names. These two are the records left in the zone, so it has to be
    // empty afterwards.
    EXPECT_EQ(tool({QStringLiteral("delete"), QStringLiteral("cmd-1"), QStringLiteral("prompt-1")}).exitCode, 0);
    EXPECT_TRUE(db->allRecords(kZone).empty());
}

// The token makes a round trip: the tool prints one, takes it back as an argument, and the host
// continues from the tool's next one. This works as long as both sides treat it as the same bytes,
// with base64 just for the text form.
TEST_F(CloudDbToolTest, ChangeTokensPassBetweenToolAndHost) {
    auto db = openDb();
    // Taken before the host writes, so that the token marks a point with nothing of cmd-2 behind
    // it.
    const auto first = tool({QStringLiteral("changes")});
    ASSERT_EQ(first.exitCode, 0) << first.errorText().toStdString();
    const QString token = json(first)[QStringLiteral("token")].toString();

    Record r(QStringLiteral("ZRCommand"), RecordID{QStringLiteral("cmd-2"), kZone});
    r.set(QStringLiteral("status"), QStringLiteral("pending"));
    db->modifyRecords({r}, {}, SavePolicy::AllKeys, true);
    // The record comes and goes between the two calls of the tool. The list reports the end state
    // and not the steps, so cmd-2 shows up under "deleted" alone, and its type is still known
    // there.
    db->modifyRecords({}, {r.recordID()}, SavePolicy::IfServerRecordUnchanged, true);

    const auto since = tool({QStringLiteral("changes"), QStringLiteral("--token"), token});
    ASSERT_EQ(since.exitCode, 0);
    EXPECT_TRUE(json(since)[QStringLiteral("changed")].toArray().isEmpty());
    EXPECT_EQ(json(since)[QStringLiteral("deleted")].toArray(),
              (QJsonArray{QJsonObject{{QStringLiteral("recordName"), QStringLiteral("cmd-2")},
                                      {QStringLiteral("recordType"), QStringLiteral("ZRCommand")}}}));
    // The tool's base64 text is turned back into the raw token the host works with. Nothing was
    // written since, so the host must find no change after it.
    const ChangeToken latest{QByteArray::fromBase64(json(since)[QStringLiteral("token")].toString().toLatin1())};
    const auto page = db->fetchZoneChanges(kZone, latest, std::nullopt, std::nullopt);
    EXPECT_TRUE(page.changed.empty() && page.deleted.empty());

    // The call is well formed, so the status is 1 for a failed operation and not 2 for wrong
    // usage, and the error text carries the database's code.
    const auto garbled = tool({QStringLiteral("changes"), QStringLiteral("--token"), QStringLiteral("bm9wZQ==")});
    EXPECT_EQ(garbled.exitCode, 1);
    EXPECT_TRUE(garbled.errorText().contains(QStringLiteral("Code 21"))) << garbled.errorText().toStdString();
}

// One unreadable record must not hide the others. The tool names it on standard error and ends
// with status 1, yet still prints the readable changes on standard output.
TEST_F(CloudDbToolTest, ChangesNameARecordTheyCannotReadAndFail) {
    auto db = openDb();
    for (const QString& name : {QStringLiteral("good"), QStringLiteral("broken")}) {
        Record r(QStringLiteral("ZRCommand"), RecordID{name, kZone});
        r.set(QStringLiteral("status"), QStringLiteral("pending"));
        db->modifyRecords({r}, {}, SavePolicy::AllKeys, true);
    }
    // Goes around the database layer, which would not store such a value. The row stays in the
    // change list and just its fields can no longer be decoded.
    execDirectly(db->filePath(), QStringLiteral("UPDATE records SET fields = ?1 WHERE name = 'broken'"), "garbage");

    const auto listed = tool({QStringLiteral("changes")});
    EXPECT_EQ(listed.exitCode, 1);
    EXPECT_TRUE(listed.errorText().contains(QStringLiteral("broken:"))) << listed.errorText().toStdString();
    // Standard output has to remain a complete JSON document even though the call failed; a partly
    // written one would parse to an empty object and fail the size check.
    const QJsonArray changed = json(listed)[QStringLiteral("changed")].toArray();
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0].toObject()[QStringLiteral("recordName")].toString(), QStringLiteral("good"));
}

TEST_F(CloudDbToolTest, KeyValueEntriesAreSharedWithTheHost) {
    ASSERT_EQ(tool({QStringLiteral("kv-set"), QStringLiteral("hostModelSettings"), QStringLiteral(R"({"s1":"opus","s2":7})")})
                  .exitCode,
              0);
    const auto dict = LocalKeyValueStore::open(kContainer)->dictionary(QStringLiteral("hostModelSettings"));
    ASSERT_TRUE(dict);
    EXPECT_EQ(dict->value(QStringLiteral("s1")), QVariant(QStringLiteral("opus")));
    // The 7 must not arrive as text. Which number type it gets is left open on purpose of this
    // check, as only the difference from a string matters.
    EXPECT_NE(dict->value(QStringLiteral("s2")).typeId(), QMetaType::QString);
    const auto got = tool({QStringLiteral("kv-get"), QStringLiteral("hostModelSettings")});
    EXPECT_EQ(json(got)[QStringLiteral("s1")].toString(), QStringLiteral("opus"));
    // A missing key is reported through the status, so a script can tell it from a stored value.
    EXPECT_EQ(tool({QStringLiteral("kv-get"), QStringLiteral("missing")}).exitCode, 1);
}

// The host opens the key-value store beside its database only when it first needs it; that
// second opening must not cost the first connection its hold on the file, or another process
// that then closes its own connection takes itself for the last one and drops the log that
// holds the host's later writes.
TEST_F(CloudDbToolTest, WritesAfterTheKeyValueStoreOpensSurviveAnotherProcessClosing) {
    auto db = openDb();
    db->modifyRecords({Record(QStringLiteral("ZRHeartbeat"), RecordID{QStringLiteral("before"), kZone})}, {},
                      SavePolicy::AllKeys, true);
    // POSIX record locks belong to the process, and closing one descriptor of a file releases all
    // the locks the process holds on it. That is how a second opening can harm the first. The
    // store stays in a variable so that it remains open beside the database until the test ends.
    auto kv = LocalKeyValueStore::open(kContainer);
    // The order of the steps is the point. This process opens and closes while the host holds both
    // connections; then the host writes "after"; the next list closes after that write, and the
    // one behind it must still find the record.
    ASSERT_EQ(tool({QStringLiteral("list")}).exitCode, 0);
    db->modifyRecords({Record(QStringLiteral("ZRHeartbeat"), RecordID{QStringLiteral("after"), kZone})}, {},
                      SavePolicy::AllKeys, true);
    ASSERT_EQ(tool({QStringLiteral("list")}).exitCode, 0);
    const auto listed = tool({QStringLiteral("list")});
    QStringList names;
    for (const QJsonValue& r : QJsonDocument::fromJson(listed.standardOutput).array())
        names << r.toObject()[QStringLiteral("recordName")].toString();
    // The order in which the tool lists records is not part of the check, so the names are sorted
    // first.
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("after"), QStringLiteral("before")}));
    // The host's own connection has to agree with what the other processes saw.
    EXPECT_EQ(db->allRecords(kZone).size(), 2u);
}

TEST_F(CloudDbToolTest, WrongCallsExplainThemselves) {
    const QString bad = writeFile(tmpDir() + QStringLiteral("/bad.json"), "{nope");
    // Two kinds of failure are kept apart. Status 2 means the call or its input was malformed, as
    // with a missing command or a limit of 0; status 1 means a well-formed call that could not be
    // carried out, as with a record that does not exist.
    struct Case {
        QStringList args;
        QByteArray input;
        int exit;
        QString says;
    } cases[] = {
        {{}, {}, 2, QStringLiteral("Es fehlt ein Befehl.")},
        {{QStringLiteral("explode")}, {}, 2, QStringLiteral("Unbekannter Befehl")},
        {{QStringLiteral("get")}, {}, 2, QStringLiteral("genau einen Datensatznamen")},
        {{QStringLiteral("save"), bad}, {}, 2, QStringLiteral("Kein JSON-Objekt")},
        {{QStringLiteral("save"), QStringLiteral("--policy"), QStringLiteral("sometimes"), QStringLiteral("-")}, "{}", 2,
         QStringLiteral("Unbekannte Regel")},
        {{QStringLiteral("save"), QStringLiteral("-")}, recordJson(QStringLiteral("x"), QJsonObject{{QStringLiteral("f"), QJsonObject{{QStringLiteral("float"), 1}}}}), 2,
         QStringLiteral("unbekannte Art")},
        {{QStringLiteral("changes"), QStringLiteral("--limit"), QStringLiteral("0")}, {}, 2, QStringLiteral("positive ganze Zahl")},
        {{QStringLiteral("--container"), QStringLiteral("../etc"), QStringLiteral("list")}, {}, 1,
         QStringLiteral("Container ist ungültig")},
        {{QStringLiteral("get"), QStringLiteral("cmd-none")}, {}, 1, QStringLiteral("Code 11")},
    };
    // The connection is dropped at once, but the zone it saved stays in the file. The get of
    // cmd-none then fails because of the record and not because of a missing zone.
    openDb();
    for (const Case& c : cases) {
        const auto r = tool(c.args, c.input);
        EXPECT_EQ(r.exitCode, c.exit) << c.args.join(u' ').toStdString();
        EXPECT_TRUE(r.errorText().contains(c.says)) << r.errorText().toStdString();
        // The usage text is expected just for status 2, where the caller has to change the command
        // line.
        if (c.exit == 2) {
            EXPECT_TRUE(r.errorText().contains(QStringLiteral("Aufruf: pontavo-cloud")));
        }
    }
    // Asked for, the usage text goes to standard output with status 0; after a wrong call it goes
    // to the error text.
    const auto help = tool({QStringLiteral("--help")});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.outputText().startsWith(QStringLiteral("Aufruf: pontavo-cloud")));
}

TEST_F(CloudDbToolTest, SeveralProcessesWriteAtOnceWithoutLockFailuresOrLostWrites) {
    // The tools start on a fresh file, so they also race to create it; the host writes all
    // the while.
    constexpr int kTools = 8;
    // The round number is part of each record name and key, so a second round adds new ones
    // instead of overwriting those of the first.
    constexpr int kRounds = 2;
    // A plain int is enough: the host thread alone changes it, and the main thread reads it after
    // the join. A failed save is counted too, but then hostFailures already fails the test.
    int hostSaves = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<bool> done = false;
        std::atomic<int> hostFailures = 0;
        // The thread takes the round by value and the rest by reference, which holds because it is
        // joined before those variables go out of scope. It opens a connection of its own, at the
        // same time as the tools open theirs.
        std::thread host([&, round] {
            auto db = openDb();
            // Saves for as long as the tools run and at least ten times, so that there is host
            // traffic even if the tools are done quickly.
            for (int i = 0; !done || i < 10; ++i, ++hostSaves) {
                Record r(QStringLiteral("ZRMessage"), RecordID{QStringLiteral("host-%1-%2").arg(round).arg(i), kZone});
                r.set(QStringLiteral("n"), qint64(i));
                try {
                    db->modifyRecords({r}, {}, SavePolicy::AllKeys, true);
                } catch (const CloudError&) {
                    // An exception that leaves a std::thread ends the whole process, so it is
                    // counted here and checked after the join.
                    ++hostFailures;
                }
            }
        });
        std::vector<std::unique_ptr<ChildProcess>> children;
        for (int i = 0; i < kTools; ++i) {
            const QString key = QStringLiteral("k%1-%2").arg(round).arg(i);
            // All the tools save the same record, each with a key of its own. Under changedKeys
            // the keys have to merge; a read and write that is not one transaction would lose some
            // of them.
            children.push_back(ChildProcess::start(toolSpec({QStringLiteral("save"), QStringLiteral("--policy"),
                                                             QStringLiteral("changedKeys"), QStringLiteral("-")},
                                                            recordJson(QStringLiteral("shared"), QJsonObject{{key, i}}))));
            // A record nobody else writes, such as own-k1-3, tells lost records apart from lost
            // keys.
            children.push_back(ChildProcess::start(
                toolSpec({QStringLiteral("save"), QStringLiteral("-")},
                         recordJson(QStringLiteral("own-") + key, QJsonObject{{QStringLiteral("n"), i}}))));
        }
        // Waiting starts after the last child has been started; waiting inside the loop above
        // would run them one after another.
        for (auto& child : children) {
            const auto result = child->readToEndAndWait(ReadOptions{.timeLimit = std::chrono::seconds(30)});
            EXPECT_EQ(result.exitCode, 0) << result.errorText().toStdString();
        }
        // Set after the tools have ended, so that the host writes during their whole run, and
        // before the join, which would otherwise not return.
        done = true;
        host.join();
        EXPECT_EQ(hostFailures, 0);
    }
    auto db = openDb();
    // Each tool pair adds one record of its own, and all pairs share one more. If the host saved
    // 10 records in each round, that makes 2 * 8 + 20 + 1 = 37.
    EXPECT_EQ(db->allRecords(kZone).size(), size_t(kRounds * kTools + hostSaves + 1));
    const Record shared = std::get<Record>(db->fetchRecords({RecordID{QStringLiteral("shared"), kZone}}, std::nullopt).at(0).second);
    EXPECT_EQ(shared.fields().size(), size_t(kRounds * kTools)) << "every process's key arrived";
}

TEST_F(CloudDbToolTest, SixteenProcessesOpeningANewDatabaseAtOnceAllSucceed) {
    // Switching a fresh file to the write-ahead log takes a lock without waiting for it.
    for (int round = 0; round < 4; ++round) {
        std::vector<std::unique_ptr<ChildProcess>> children;
        for (int i = 0; i < 16; ++i) {
            // Each round names another container, iCloud.New0 to iCloud.New3, so the sixteen
            // processes meet a database that does not exist yet. No zone is saved beforehand, and
            // list must still succeed for the default zone.
            children.push_back(ChildProcess::start(toolSpec({QStringLiteral("--container"), QStringLiteral("iCloud.New%1").arg(round),
                                                             QStringLiteral("--zone"), QStringLiteral("_defaultZone"),
                                                             QStringLiteral("list")})));
        }
        for (auto& child : children) {
            const auto result = child->readToEndAndWait(ReadOptions{.timeLimit = std::chrono::seconds(30)});
            EXPECT_EQ(result.exitCode, 0) << result.errorText().toStdString();
        }
    }
}

// Reads standard error of a child until `text` appears.
bool readUntil(ChildProcess& child, const QByteArray& text) {
    // Bytes read here are taken from the pipe, possibly some beyond the text, and do not turn up
    // in a later read of the child's errors.
    QByteArray seen;
    char buffer[256];
    while (!seen.contains(text)) {
        const ssize_t n = ::read(child.stderrFd(), buffer, sizeof buffer);
        // End of stream or an error means the text can no longer come. The read itself has no time
        // limit; a waiting tool ends through its own --timeout, which closes the pipe.
        if (n <= 0) return false;
        seen.append(buffer, n);
    }
    return true;
}

TEST_F(CloudDbToolTest, APushReachesTheOtherProcessBothWays) {
    auto db = openDb();
    // Host → tool: the waiting tool ends as soon as it hears the host's save.
    auto waiting = ChildProcess::start(toolSpec({QStringLiteral("wait"), QStringLiteral("--timeout"), QStringLiteral("3")}));
    // The host must not save before the tool has announced that it is waiting, or the push could
    // pass before anybody listens.
    ASSERT_TRUE(readUntil(*waiting, "Warte auf Änderungen"));
    Record r(QStringLiteral("ZRHeartbeat"), RecordID{QStringLiteral("host-heartbeat-x"), kZone});
    r.set(QStringLiteral("hostName"), QStringLiteral("Mac"));
    db->modifyRecords({r}, {}, SavePolicy::AllKeys, true);
    // The status tells what ended the wait: 0 for a push, 1 for the tool's own time-out of 3
    // seconds.
    const auto heard = waiting->readToEndAndWait(ReadOptions{.timeLimit = std::chrono::seconds(10)});
    EXPECT_EQ(heard.exitCode, 0) << heard.errorText().toStdString();
    EXPECT_EQ(heard.outputText(), QStringLiteral("Änderung empfangen.\n"));

    // Tool → host.
    std::atomic<int> pushes = 0;
    // The main thread only sleeps below and runs no event loop, so the handler has to come in on
    // another thread, hence the atomic counter. The listener is kept in a variable for the rest of
    // the test.
    auto listener = db->listenForPushes([&] { ++pushes; });
    const auto saved = tool({QStringLiteral("save"), QStringLiteral("-")}, recordJson(QStringLiteral("cmd-9"), QJsonObject{}));
    ASSERT_EQ(saved.exitCode, 0);
    const auto start = std::chrono::steady_clock::now();
    // Delivery is not tied to the end of the tool, so the counter is polled every 10 ms for up to
    // 3 seconds.
    while (pushes == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(3))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // One save may cause more than one push; the check asks for at least one.
    EXPECT_GE(pushes, 1);

    // Nobody writes: the wait ends with its time-out and a failure status.
    const auto quiet = tool({QStringLiteral("wait"), QStringLiteral("--timeout"), QStringLiteral("1")});
    EXPECT_EQ(quiet.exitCode, 1);
    EXPECT_TRUE(quiet.errorText().contains(QStringLiteral("Keine Änderung")));
}

} // namespace
