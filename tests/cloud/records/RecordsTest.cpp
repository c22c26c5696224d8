/*
 * Pins down how the ZR value types are written to cloud records and read back: record names, field
 * keys, enumeration texts, the length limit for long texts and what a reader does with a damaged
 * record. Sample values built by the helpers go through toRecord, and the result is compared with
 * literal keys and values or passed to fromRecord and compared with the sample. The expected texts
 * are spelled out on purpose, because records already stored use them: a failure here means that
 * the stored format has changed. Questions in prompts, agent modes, project digests and skills
 * JSON are tested the same way, with fixed expected values.
 */
#include "cloud/records/RecordZone.h"
#include "cloud/records/ZRAgentMode.h"
#include "cloud/records/ZRAttachment.h"
#include "cloud/records/ZRCommand.h"
#include "cloud/records/ZRConversation.h"
#include "cloud/records/ZRHeartbeat.h"
#include "cloud/records/ZRMessage.h"
#include "cloud/records/ZRNotification.h"
#include "cloud/records/ZRProject.h"
#include "cloud/records/ZRPrompt.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>
#include <set>

using namespace pontavo;
using clouddb::FieldValue;
using clouddb::Record;

namespace {

// A fixed time with milliseconds, so that a writer or reader that rounds to whole seconds breaks
// the comparisons.
const QDateTime kNow = QDateTime(QDate(2025, 3, 4), QTime(5, 6, 7, 890), Qt::UTC);

// Returns a sorted set, so the comparisons do not depend on the order in which a writer sets its
// fields.
std::set<QString> keysOf(const Record& record) {
    std::set<QString> keys;
    for (const auto& [key, value] : record.fields()) keys.insert(key);
    return keys;
}

// The counters run from 1 to 11 without a repeat, so two fields swapped by a writer show up as
// wrong values.
ZRStats fullStats() {
    return ZRStats{.model = QStringLiteral("m"), .contextTokens = 1, .inputTokens = 2, .outputTokens = 3,
                   .cacheReadTokens = 4, .cacheWriteTokens = 5, .thinkingTokens = 6, .turns = 7, .toolCalls = 8,
                   .filesChanged = 9, .linesAdded = 10, .linesRemoved = 11, .branch = QStringLiteral("main"),
                   .startedAt = kNow.addSecs(-60)};
}

// Mixes set, empty and false members. An empty resumeCommand and a false drivenByXcode must still
// appear in the record, which a sample with everything filled in would not show.
ZRConversation sampleConversation() {
    return ZRConversation{.sessionID = QStringLiteral("ABC-1"), .title = QStringLiteral("Titel"),
                          .projectPath = QStringLiteral("/p/App"), .projectName = QStringLiteral("App"),
                          .lastActivity = kNow, .status = ZRConversation::Status::waiting, .drivenByXcode = false,
                          .controlledByPhone = true, .hasOpenChanges = true, .stats = fullStats(),
                          .transcriptPath = QStringLiteral("/t/ABC-1.jsonl"), .resumeCommand = QString(),
                          .modelSetting = QStringLiteral("opus"), .modeSetting = QStringLiteral("plan"),
                          .hostID = QStringLiteral("h"), .hostName = QStringLiteral("Mac")};
}

ZRPrompt samplePrompt() {
    return ZRPrompt{.id = QStringLiteral("r1"), .sessionID = QStringLiteral("s"),
                    .kind = ZRPrompt::Kind::permission, .summary = QStringLiteral("Bash: ls"),
                    .payload = QStringLiteral("{}"), .createdAt = kNow, .status = ZRPrompt::Status::open,
                    .alwaysLabel = QStringLiteral("Immer"), .hostID = QStringLiteral("h")};
}

// promptID, error and hostID are empty on purpose, so the tests can tell an empty text that is
// written from a key that is left out.
ZRCommand sampleCommand() {
    return ZRCommand{.id = QStringLiteral("c1"), .sessionID = QStringLiteral("s"), .kind = ZRCommand::Kind::send,
                     .text = QStringLiteral("Hallo"), .promptID = QString(), .answerJSON = QStringLiteral("{}"),
                     .createdAt = kNow, .status = ZRCommand::Status::pending, .error = QString(),
                     .attachmentIDs = {QStringLiteral("a1"), QStringLiteral("a2")}, .hostID = QString()};
}

// A tool message with a file change, so that all the optional members have a value; the round trip
// test clears them one by one.
ZRMessage sampleMessage() {
    return ZRMessage{.sessionID = QStringLiteral("abc"), .position = 7, .role = ZRMessage::Role::tool,
                     .text = QStringLiteral("Edit"), .date = kNow, .changePath = QStringLiteral("/p/a.swift"),
                     .linesAdded = 3, .linesRemoved = 1, .changeIsNew = true};
}

TEST(RecordNames, PrefixPlusIdentityVerbatimInTheOneZone) {
    EXPECT_EQ(recordZoneID().zoneName, QStringLiteral("Velmora"));
    EXPECT_EQ(recordZoneID().ownerName, clouddb::kDefaultOwner);
    // The legacy record has the bare name, while a host's own heartbeat adds its ID, as in
    // "host-heartbeat-H" below. The two therefore never share a record.
    EXPECT_EQ(legacyHeartbeatRecordID(), (clouddb::RecordID{QStringLiteral("host-heartbeat"), recordZoneID()}));

    ZRMessage first = sampleMessage();
    // Zero is a valid position and must appear in the name like any other number.
    first.position = 0;
    ZRNotification note{.id = QStringLiteral("N1"), .sessionID = QStringLiteral("s")};
    // Each identity is joined to its prefix unchanged: the blank in "A b" and the capitals in
    // "ABC-1" stay. Any clean-up of the identity would give existing records a new name.
    const std::vector<std::pair<Record, QString>> cases{
        {sampleConversation().toRecord(), QStringLiteral("conv-ABC-1")},
        {sampleMessage().toRecord(), QStringLiteral("msg-abc-7")},
        {first.toRecord(), QStringLiteral("msg-abc-0")},
        {samplePrompt().toRecord(), QStringLiteral("prompt-r1")},
        {sampleCommand().toRecord(), QStringLiteral("cmd-c1")},
        {ZRAttachment{.id = QStringLiteral("A b")}.toRecord(QStringLiteral("/f")), QStringLiteral("att-A b")},
        {ZRHeartbeat{.hostID = QStringLiteral("H")}.toRecord(true, true), QStringLiteral("host-heartbeat-H")},
        {note.toRecord(), QStringLiteral("note-N1")},
    };
    for (const auto& [record, name] : cases) {
        EXPECT_EQ(record.recordID().recordName, name);
        EXPECT_EQ(record.recordID().zone, recordZoneID()) << name.toStdString();
    }
    // The message's own ID is the record name without the "msg-" prefix.
    EXPECT_EQ(sampleMessage().id(), QStringLiteral("abc-7"));
    // The static function must agree with toRecord, so a message's record can be addressed from
    // session and position alone.
    EXPECT_EQ(ZRMessage::recordID(QStringLiteral("abc"), 7), sampleMessage().toRecord().recordID());
}

template<typename E>
void expectRawValues(const std::vector<const char*>& names) {
    // The position in the list is taken as the number of the enumerator, so the names must come in
    // declared order. Both directions are checked: for ZRConversation::Status, 2 must give
    // "waiting" and "waiting" must give 2. An enumerator added after the last name is not noticed
    // here.
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto value = static_cast<E>(i);
        EXPECT_EQ(rawValue(value), QString::fromLatin1(names[i]));
        EXPECT_EQ(fromRawValue<E>(QString::fromLatin1(names[i])), value);
    }
}

TEST(Enumerations, RawValuesInDeclaredOrderAndExactConversion) {
    expectRawValues<ZRConversation::Status>({"idle", "running", "waiting"});
    expectRawValues<ZRMessage::Role>({"user", "assistant", "tool", "thinking", "image"});
    expectRawValues<ZRPrompt::Kind>({"question", "plan", "permission"});
    expectRawValues<ZRPrompt::Status>({"open", "answered"});
    expectRawValues<ZRCommand::Kind>({"send", "interrupt", "answer", "setModel", "setMode", "fetchImage",
                                      "newSession", "purge", "browse", "git", "xcode", "setPaused",
                                      "setApprovalHint"});
    expectRawValues<ZRCommand::Status>({"pending", "done", "failed"});
    expectRawValues<ZRNotification::Kind>({"finished", "needsInput", "needsApproval", "failed"});
    expectRawValues<ZRAttachment::Kind>({"image", "file", "folder", "text"});
    expectRawValues<ZRSkill::Source>({"project", "user"});

    // Counting from zero, the last of the thirteen kinds is 12. This catches a kind inserted
    // earlier in the list, which would shift the numbers behind it.
    EXPECT_EQ(static_cast<int>(*fromRawValue<ZRCommand::Kind>(QStringLiteral("setApprovalHint"))), 12);
    // The conversion is exact: other capitals, a blank at either end and the empty text all give
    // no value.
    for (const char* text : {"setapprovalhint", "Send", "send ", " send", ""}) {
        EXPECT_FALSE(fromRawValue<ZRCommand::Kind>(QString::fromLatin1(text))) << text;
    }
    EXPECT_FALSE(fromRawValue<ZRCommand::Status>(QStringLiteral("Pending")));
}

TEST(ConversationRecord, WritesEveryKeyWithFlagsAsIntegersAndStatsAfterwards) {
    const Record record = sampleConversation().toRecord();
    EXPECT_EQ(record.recordType(), QStringLiteral("ZRConversation"));
    // Fifteen fields of the conversation and fourteen of its statistics. With each expected key
    // checked below, the count also rules out any extra key.
    EXPECT_EQ(record.fields().size(), 29u);
    // Flags and counters are spelled as qint64 because the comparison includes the kind of the
    // value; a flag stored as another kind would not be equal.
    const std::vector<std::pair<QString, FieldValue>> expected{
        {"sessionID", QStringLiteral("ABC-1")}, {"title", QStringLiteral("Titel")},
        {"projectPath", QStringLiteral("/p/App")}, {"projectName", QStringLiteral("App")},
        {"lastActivity", kNow}, {"status", QStringLiteral("waiting")},
        {"drivenByXcode", qint64(0)}, {"controlledByPhone", qint64(1)}, {"openChanges", qint64(1)},
        {"transcriptPath", QStringLiteral("/t/ABC-1.jsonl")}, {"resumeCommand", QString()},
        {"modelSetting", QStringLiteral("opus")}, {"modeSetting", QStringLiteral("plan")},
        {"hostID", QStringLiteral("h")}, {"hostName", QStringLiteral("Mac")},
        {"statModel", QStringLiteral("m")}, {"statContext", qint64(1)}, {"statInput", qint64(2)},
        {"statOutput", qint64(3)}, {"statCacheRead", qint64(4)}, {"statCacheWrite", qint64(5)},
        {"statThinking", qint64(6)}, {"statTurns", qint64(7)}, {"statToolCalls", qint64(8)},
        {"statFiles", qint64(9)}, {"statLinesAdded", qint64(10)}, {"statLinesRemoved", qint64(11)},
        {"statBranch", QStringLiteral("main")}, {"statStartedAt", kNow.addSecs(-60)},
    };
    for (const auto& [key, value] : expected) {
        // Stops the test at a missing key, since the next line dereferences the value.
        ASSERT_TRUE(record.has(key)) << key.toStdString();
        EXPECT_EQ(*record.value(key), value) << key.toStdString();
    }
    // The member is called hasOpenChanges but its key is openChanges, so the member's name must
    // not appear in the record.
    EXPECT_FALSE(record.has(QStringLiteral("hasOpenChanges")));

    ZRConversation noStart = sampleConversation();
    // The start is the one optional among the statistics. Without it the key is left out
    // altogether, which makes 28 fields instead of 29.
    noStart.stats.startedAt.reset();
    const Record without = noStart.toRecord();
    EXPECT_FALSE(without.has(QStringLiteral("statStartedAt")));
    EXPECT_EQ(without.fields().size(), 28u);

    ZRConversation other = sampleConversation();
    // A change deep in the statistics must make two conversations unequal, or code that compares
    // them would miss it.
    other.stats.turns += 1;
    EXPECT_NE(other, sampleConversation());
}

TEST(MessageRecord, RoundTripsAndLeavesAbsentOptionalsUnset) {
    const Record record = sampleMessage().toRecord();
    // All nine members are set in the sample, so none of the keys may be missing.
    EXPECT_EQ(record.fields().size(), 9u);
    EXPECT_EQ(record.int64(QStringLiteral("changeIsNew")), 1);
    EXPECT_EQ(ZRMessage::fromRecord(record), sampleMessage());

    ZRMessage bare = sampleMessage();
    bare.date.reset();
    bare.changePath.reset();
    // A false flag is a value and not an absence, so it has to survive the round trip next to the
    // two members that are really unset.
    bare.changeIsNew = false;
    const Record bareRecord = bare.toRecord();
    EXPECT_FALSE(bareRecord.has(QStringLiteral("date")));
    EXPECT_FALSE(bareRecord.has(QStringLiteral("changePath")));
    EXPECT_EQ(ZRMessage::fromRecord(bareRecord), bare);
}

// The limit counts characters as a reader sees them, not the UTF-16 units that QString::size()
// gives, and the same limit holds for message texts and prompt payloads.
TEST(LongTexts, CutToTwentyThousandUserPerceivedCharacters) {
    // Three emoji of two UTF-16 units each and two joiners make eight units. A cut by units could
    // split the group and leave half a character.
    const QString family = QString::fromUtf8("👨‍👩‍👧"); // five code points, one character
    // Two units for one character: 20,000 of them are kept whole although they take 40,000 units.
    const QString accented = QStringLiteral("e\u0301");   // e and a combining accent
    struct Case {
        const char* name;
        QString text;
        QString expected;
    };
    const QString exact = QString(20000, QLatin1Char('a'));
    // In the emoji row 19,999 letters and the family make exactly 20,000 characters, so the family
    // stays and the z behind it goes. In the row with accents the cut must fall between two pairs,
    // never between a letter and its accent.
    const std::vector<Case> cases{
        {"exactly 20000 is whole", exact, exact},
        {"one more loses the last", exact + QLatin1Char('b'), exact},
        {"emoji counts as one", QString(19999, QLatin1Char('a')) + family + QLatin1Char('z'),
         QString(19999, QLatin1Char('a')) + family},
        {"combining marks stay with their letter", accented.repeated(20001), accented.repeated(20000)},
        {"short text whole", QStringLiteral("kurz"), QStringLiteral("kurz")},
    };
    for (const auto& c : cases) {
        ZRMessage message = sampleMessage();
        message.text = c.text;
        const Record messageRecord = message.toRecord();
        EXPECT_EQ(messageRecord.string(QStringLiteral("text")), c.expected) << c.name;
        if (c.expected == c.text) {
            // Kept whole, the record shares the message's text instead of holding a copy.
            EXPECT_EQ(messageRecord.string(QStringLiteral("text"))->constData(), message.text.constData()) << c.name;
        }
        // The cut is final: reading the record gives the shortened text, not the one the message
        // had.
        EXPECT_EQ(ZRMessage::fromRecord(messageRecord)->text, c.expected) << c.name;

        ZRPrompt prompt = samplePrompt();
        prompt.payload = c.text;
        EXPECT_EQ(prompt.toRecord().string(QStringLiteral("payload")), c.expected) << c.name;
    }
}

TEST(PromptCommandAttachmentRecords, WriteEveryKeyAndReadBack) {
    const Record prompt = samplePrompt().toRecord();
    // Some keys differ from the member names, such as requestID for id. The comparison of the
    // whole set finds both a missing and an unexpected key.
    EXPECT_EQ(keysOf(prompt), (std::set<QString>{"requestID", "sessionID", "kind", "summary", "payload", "createdAt",
                                                  "status", "alwaysLabel", "hostID"}));
    EXPECT_EQ(prompt.string(QStringLiteral("kind")), QStringLiteral("permission"));
    EXPECT_EQ(ZRPrompt::fromRecord(prompt), samplePrompt());

    const Record command = sampleCommand().toRecord();
    EXPECT_EQ(keysOf(command), (std::set<QString>{"commandID", "sessionID", "kind", "text", "promptID", "answerJSON",
                                                   "createdAt", "status", "error", "attachmentIDs", "hostID"}));
    EXPECT_EQ(command.string(QStringLiteral("promptID")), QString()) << "empty texts are written";
    EXPECT_EQ(ZRCommand::fromRecord(command), sampleCommand());
    // A command without attachments must read as having an empty list.
    ZRCommand noAttachments = sampleCommand();
    noAttachments.attachmentIDs.clear();
    EXPECT_EQ(noAttachments.toRecord().stringList(QStringLiteral("attachmentIDs")), QStringList());

    const ZRAttachment attachment{.id = QStringLiteral("a"), .sessionID = QStringLiteral("s"),
                                  .fileName = QStringLiteral("Bild.jpg"), .kind = ZRAttachment::Kind::image,
                                  .byteCount = 42};
    // The file path is handed to toRecord because it is not a member of the attachment. It ends up
    // in the asset field, and the value read back below equals the original without it.
    const Record attachmentRecord = attachment.toRecord(QStringLiteral("/tmp/x.jpg"));
    EXPECT_EQ(keysOf(attachmentRecord),
              (std::set<QString>{"attachmentID", "sessionID", "fileName", "kind", "byteCount", "asset"}));
    EXPECT_EQ(attachmentRecord.asset(QStringLiteral("asset"))->filePath, QStringLiteral("/tmp/x.jpg"));
    EXPECT_EQ(ZRAttachment::fromRecord(attachmentRecord), attachment);
}

// One case per reader rule: a record from a writer, changed in one way, and what it reads as.
struct ReaderCase {
    const char* name;
    // Builds the record when the loop asks for it. The functions in the table refer to locals of
    // the test by reference, so the table must not outlive them.
    std::function<Record()> record;
    // Runs the reader on the record and checks the outcome; the two functions are kept apart so
    // that one sample can serve many rows.
    std::function<void(const Record&)> check;
};

// Takes the record by value, so the shared samples stay as they are and calls can be nested to
// change two keys. An empty optional stands for a key that is not there.
Record with(Record record, const char* key, std::optional<FieldValue> value) {
    record.set(QString::fromLatin1(key), std::move(value));
    return record;
}

// The type is given when a record is constructed, so another type needs a new record with the same
// ID, into which the fields are copied one by one.
Record retyped(const Record& record, const QString& type) {
    Record copy(type, record.recordID());
    for (const auto& [key, value] : record.fields()) copy.set(key, value);
    return copy;
}

// The readers follow two rules. A member they cannot do without makes the whole record unreadable
// when it is missing, of the wrong kind or not a known enumeration text; a lenient one falls back
// to its default and the rest is still read.
TEST(RecordReaders, RulesForWrongKindsEnumerationsAndLenientDefaults) {
    const auto message = [](const Record& r) { return ZRMessage::fromRecord(r); };
    const auto prompt = [](const Record& r) { return ZRPrompt::fromRecord(r); };
    const auto command = [](const Record& r) { return ZRCommand::fromRecord(r); };
    const auto attachment = [](const Record& r) { return ZRAttachment::fromRecord(r); };
    // Makes a check that expects the given reader to return no value. The reader is captured by
    // copy because the returned lambda lives on after this call.
    const auto nothing = [](auto reader) { return [reader](const Record& r) { EXPECT_FALSE(reader(r)); }; };
    // Complete records from the real writers, so a row fails for its one change and not because of
    // something else missing in it.
    const Record msg = sampleMessage().toRecord();
    const Record pr = samplePrompt().toRecord();
    const Record cmd = sampleCommand().toRecord();
    const Record att = ZRAttachment{.id = "a", .sessionID = "s", .fileName = "f", .kind = ZRAttachment::Kind::text,
                                    .byteCount = 5}
                           .toRecord("/f");

    // Shows where each member falls. For a message, text, role and position are required, while
    // linesAdded as text reads as 0 and a date as text reads as unset. A flag is true for any
    // integer but zero, so 2 is true, yet the real number 1.0 is of the wrong kind and reads as
    // false. The record type is compared exactly as well: a record with all the command keys is
    // refused under the prompt type, and so is "zrmessage" in small letters.
    const std::vector<ReaderCase> cases{
        // Messages.
        {"message role system", [&] { return with(msg, "role", QStringLiteral("system")); }, nothing(message)},
        {"message without text", [&] { return with(msg, "text", std::nullopt); }, nothing(message)},
        {"message position as text", [&] { return with(msg, "position", QStringLiteral("7")); }, nothing(message)},
        {"message linesAdded as text", [&] { return with(msg, "linesAdded", QStringLiteral("3")); },
         [&](const Record& r) { EXPECT_EQ(message(r)->linesAdded, 0); }},
        {"message date as text", [&] { return with(msg, "date", QStringLiteral("heute")); },
         [&](const Record& r) { EXPECT_EQ(message(r)->date, std::nullopt); }},
        {"message changeIsNew 2", [&] { return with(msg, "changeIsNew", qint64(2)); },
         [&](const Record& r) { EXPECT_TRUE(message(r)->changeIsNew); }},
        {"message changeIsNew 0", [&] { return with(msg, "changeIsNew", qint64(0)); },
         [&](const Record& r) { EXPECT_FALSE(message(r)->changeIsNew); }},
        {"message changeIsNew missing", [&] { return with(msg, "changeIsNew", std::nullopt); },
         [&](const Record& r) { EXPECT_FALSE(message(r)->changeIsNew); }},
        {"message changeIsNew as real", [&] { return with(msg, "changeIsNew", 1.0); },
         [&](const Record& r) { EXPECT_FALSE(message(r)->changeIsNew); }},
        // Prompts.
        {"prompt without alwaysLabel and hostID",
         [&] { return with(with(pr, "alwaysLabel", std::nullopt), "hostID", qint64(1)); },
         [&](const Record& r) {
             // Asserted first, since the next lines dereference what the reader returns.
             ASSERT_TRUE(prompt(r));
             EXPECT_EQ(prompt(r)->alwaysLabel, QString());
             EXPECT_EQ(prompt(r)->hostID, QString());
         }},
        {"prompt without summary", [&] { return with(pr, "summary", std::nullopt); }, nothing(prompt)},
        {"prompt status closed", [&] { return with(pr, "status", QStringLiteral("closed")); }, nothing(prompt)},
        {"prompt kind Plan", [&] { return with(pr, "kind", QStringLiteral("Plan")); }, nothing(prompt)},
        {"prompt createdAt missing", [&] { return with(pr, "createdAt", std::nullopt); }, nothing(prompt)},
        // Commands.
        {"command kind capitalised", [&] { return with(cmd, "kind", QStringLiteral("Send")); }, nothing(command)},
        {"command kind trailing blank", [&] { return with(cmd, "kind", QStringLiteral("send ")); }, nothing(command)},
        {"command kind empty", [&] { return with(cmd, "kind", QString()); }, nothing(command)},
        {"command status Pending", [&] { return with(cmd, "status", QStringLiteral("Pending")); }, nothing(command)},
        {"command createdAt as text", [&] { return with(cmd, "createdAt", QStringLiteral("2025")); },
         nothing(command)},
        {"command without commandID", [&] { return with(cmd, "commandID", std::nullopt); }, nothing(command)},
        {"command attachmentIDs missing", [&] { return with(cmd, "attachmentIDs", std::nullopt); },
         [&](const Record& r) { EXPECT_EQ(command(r)->attachmentIDs, QStringList()); }},
        {"command attachmentIDs a number", [&] { return with(cmd, "attachmentIDs", qint64(3)); },
         [&](const Record& r) { EXPECT_EQ(command(r)->attachmentIDs, QStringList()); }},
        {"command optional texts missing or numbers",
         [&] { return with(with(with(cmd, "text", std::nullopt), "error", qint64(1)), "hostID", std::nullopt); },
         [&](const Record& r) {
             // A missing text and a number in its place both end as an empty text, so the two
             // kinds of damage are mixed in one record.
             ASSERT_TRUE(command(r));
             EXPECT_EQ(command(r)->text, QString());
             EXPECT_EQ(command(r)->error, QString());
             EXPECT_EQ(command(r)->hostID, QString());
         }},
        {"prompt record given to the command reader",
         [&] { return retyped(with(pr, "commandID", QStringLiteral("c")), ZRPrompt::recordType); },
         nothing(command)},
        {"command keys on a record of type ZRPrompt", [&] { return retyped(cmd, ZRPrompt::recordType); },
         nothing(command)},
        {"message record of another type", [&] { return retyped(msg, QStringLiteral("zrmessage")); },
         nothing(message)},
        // Attachments.
        {"attachment without byteCount", [&] { return with(att, "byteCount", std::nullopt); },
         [&](const Record& r) { EXPECT_EQ(attachment(r)->byteCount, 0); }},
        {"attachment kind video", [&] { return with(att, "kind", QStringLiteral("video")); }, nothing(attachment)},
        {"attachment without fileName", [&] { return with(att, "fileName", std::nullopt); }, nothing(attachment)},
        {"attachment without asset still reads", [&] { return with(att, "asset", std::nullopt); },
         [&](const Record& r) { EXPECT_EQ(attachment(r)->fileName, QStringLiteral("f")); }},
    };
    for (const auto& c : cases) {
        // The checks are small functions that do not know their row; without the trace a failure
        // would not say which case it belongs to.
        SCOPED_TRACE(c.name);
        c.check(c.record());
    }
}

// Decoding is all or nothing: one question or option that does not fit makes the whole result
// empty, so a caller never gets part of a question list.
TEST(PromptQuestions, DecodesTheQuestionToolInputOrNothing) {
    struct Case {
        const char* name;
        const char* payload;
        // Left empty in the rows whose payload must be refused.
        std::vector<ZRQuestion> expected;
    };
    // The first two rows show what is tolerated: null counts as absent for header and description,
    // a missing multiSelect is false, unknown keys are skipped, and an empty options list is fine.
    // The others each break one rule. A header or label that is a number, or a multiSelect that is
    // a text, is refused rather than converted.
    const std::vector<Case> cases{
        {"minimal", R"({"questions":[{"question":"Q?","options":[{"label":"A"}]}]})",
         {ZRQuestion{.question = "Q?", .options = {{.label = "A"}}}}},
        {"full with nulls and extra keys",
         R"({"questions":[{"question":"Q","header":null,"multiSelect":true,"x":1,
             "options":[{"label":"A","description":"d"},{"label":"B","description":null}]},
             {"question":"R","header":"H","options":[]}]})",
         {ZRQuestion{.question = "Q", .options = {{"A", "d"}, {"B", std::nullopt}}, .multiSelect = true},
          ZRQuestion{.question = "R", .header = "H"}}},
        {"empty payload", "", {}},
        {"not JSON", "{questions", {}},
        {"question missing", R"({"questions":[{"options":[]}]})", {}},
        {"options missing", R"({"questions":[{"question":"Q"}]})", {}},
        {"label a number", R"({"questions":[{"question":"Q","options":[{"label":1}]}]})", {}},
        {"header a number", R"({"questions":[{"question":"Q","header":2,"options":[]}]})", {}},
        {"multiSelect a text", R"({"questions":[{"question":"Q","multiSelect":"yes","options":[]}]})", {}},
        {"questions missing", R"({"other":[]})", {}},
        {"an array at the top", R"([{"question":"Q","options":[]}])", {}},
    };
    for (const auto& c : cases) {
        ZRPrompt prompt = samplePrompt();
        prompt.kind = ZRPrompt::Kind::permission; // decoded whatever the kind
        prompt.payload = QString::fromUtf8(c.payload);
        EXPECT_EQ(prompt.questions(), c.expected) << c.name;
    }

    // The value keeps the whole payload even where the record cuts it.
    ZRPrompt longPrompt = samplePrompt();
    // With 25,000 letters the payload is above the 20,000 characters a record keeps. Cut there it
    // would lose its closing brackets and no longer parse, so the questions have to be decoded
    // from the value itself.
    longPrompt.payload = QStringLiteral(R"({"questions":[{"question":"%1","options":[]}]})")
                             .arg(QString(25000, QLatin1Char('q')));
    // Asserted before the first element is used, since a refused payload gives an empty list.
    ASSERT_EQ(longPrompt.questions().size(), 1u);
    EXPECT_EQ(longPrompt.questions()[0].question.size(), 25000);
}

TEST(AgentModes, ThreeModesAndAutoAsFallback) {
    const auto& all = ZRAgentMode::all();
    // The order counts too, because the checks below go by position: automatic, manual, plan.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].id, QStringLiteral("auto"));
    EXPECT_EQ(all[0].name, QStringLiteral("Automatisch"));
    EXPECT_EQ(all[1].id, QStringLiteral("manual"));
    EXPECT_EQ(all[1].name, QStringLiteral("Jede Aktion bestätigen"));
    EXPECT_EQ(all[2].explanation,
              QStringLiteral("Der Agent legt zuerst einen Plan vor, den du freigibst, bevor er etwas ändert."));
    EXPECT_EQ(ZRAgentMode::withID(QStringLiteral("plan")).id, QStringLiteral("plan"));
    // The lookup is exact, so "Plan" is as unknown as any other text. It always returns a mode,
    // with "auto" for whatever it does not know, and callers need no check for a missing one.
    for (const char* id : {"Plan", "", "unknown"}) {
        EXPECT_EQ(ZRAgentMode::withID(QString::fromLatin1(id)).id, QStringLiteral("auto")) << id;
    }
}

TEST(CommandKinds, OnlySendAndNewSessionResumePublishing) {
    // Walks through the numbers 0 to 12, the thirteen kinds listed in the enumeration test. The
    // bound is a plain number, so a kind added at the end is covered only after it has been
    // raised.
    for (int i = 0; i < 13; ++i) {
        ZRCommand command = sampleCommand();
        command.kind = static_cast<ZRCommand::Kind>(i);
        // Works out the expected answer from the kind itself: the other eleven kinds must answer
        // false.
        EXPECT_EQ(command.resumesPublishing(),
                  command.kind == ZRCommand::Kind::send || command.kind == ZRCommand::Kind::newSession)
            << rawValue(command.kind).toStdString();
    }
}

QString hexPrefix(const QByteArray& key) {
    // Twelve bytes of the digest give 24 hexadecimal digits, the length of the part after "proj-"
    // in a project's record name.
    return QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).left(12).toHex());
}

TEST(ProjectRecord, NameFromDigestAndKeys) {
    const QString path = QStringLiteral("/Users/a/App");
    // Without a host the digest is taken over the path alone.
    EXPECT_EQ(ZRProject::recordID(path, QString()).recordName,
              QStringLiteral("proj-") + hexPrefix("/Users/a/App"));
    // With a host, its ID and a bar come before the path, so the same folder on two hosts gets two
    // records. The bar belongs to the hashed text; leaving it out would give other names.
    EXPECT_EQ(ZRProject::recordID(path, QStringLiteral("h")).recordName,
              QStringLiteral("proj-") + hexPrefix("h|/Users/a/App"));
    // A fixed digest so a change of the rule cannot go unnoticed: SHA-256("abc").
    EXPECT_EQ(ZRProject::recordID(QStringLiteral("abc"), QString()).recordName,
              QStringLiteral("proj-ba7816bf8f01cfea414140de"));

    // Only path and host are set here. Icon and address are optional and leave no key behind,
    // whereas skills and platforms are written even when empty, as "[]" and as an empty text.
    const ZRProject bare{.path = path, .hostID = QStringLiteral("h")};
    const Record bareRecord = bare.toRecord();
    EXPECT_EQ(bareRecord.recordType(), QStringLiteral("ZRProject"));
    EXPECT_EQ(bareRecord.recordID(), ZRProject::recordID(path, QStringLiteral("h")));
    EXPECT_EQ(keysOf(bareRecord), (std::set<QString>{"path", "hostID", "skills", "platforms"}));
    EXPECT_EQ(bareRecord.string(QStringLiteral("skills")), QStringLiteral("[]"));
    EXPECT_EQ(bareRecord.string(QStringLiteral("platforms")), QString());

    // The address is set but empty, unlike in the bare project, where it is unset. The check
    // further down expects this one to be written, so the two cases stay distinct in the record.
    const ZRProject full{.path = path,
                         .icon = QByteArray("\x89PNG", 4),
                         .skills = {{"review", "Prüft a/b \"genau\"", ZRSkill::Source::project},
                                    {"x", "", ZRSkill::Source::user}},
                         .repoURL = QString(),
                         .platforms = {QStringLiteral("iOS"), QStringLiteral("macOS")},
                         .hostID = QStringLiteral("h")};
    const Record record = full.toRecord();
    // The icon is kept as raw bytes; its first byte is not valid UTF-8 and would not survive a
    // detour through text.
    EXPECT_EQ(record.bytes(QStringLiteral("icon")), QByteArray("\x89PNG", 4));
    EXPECT_EQ(record.string(QStringLiteral("repoURL")), QString()) << "an empty address is written";
    // Platforms are stored as one text joined by commas, without blanks.
    EXPECT_EQ(record.string(QStringLiteral("platforms")), QStringLiteral("iOS,macOS"));
    const QString json = *record.string(QStringLiteral("skills"));
    // Compared as text, not as parsed JSON, so the key order name, description, source and the
    // escaped slash are part of the format. QJsonObject sorts its keys and would put the
    // description first.
    EXPECT_EQ(json, QString::fromUtf8(R"([{"name":"review","description":"Prüft a\/b \"genau\"","source":"project"},)"
                                      R"({"name":"x","description":"","source":"user"}])"));
    // Parsing the text again shows that the escapes are valid JSON and lead back to the slash and
    // the quotation marks of the original.
    const QJsonArray parsed = QJsonDocument::fromJson(json.toUtf8()).array();
    ASSERT_EQ(parsed.size(), 2);
    EXPECT_EQ(parsed[0].toObject().value("description").toString(), QString::fromUtf8("Prüft a/b \"genau\""));
    // Control characters must be escaped too: a line break has the short form, while the character
    // with code 1 takes the form with four digits.
    EXPECT_EQ(skillsJSON({{"a\nb\x01", "", ZRSkill::Source::user}}),
              QStringLiteral(R"([{"name":"a\nb\u0001","description":"","source":"user"}])"));
}

// The two switches passed to toRecord decide whether the newer keys may be written at all; the
// values of the heartbeat then decide whether there is anything to write.
TEST(HeartbeatRecord, PauseOnlyAsOneAndVersionsOnlyWhenSet) {
    struct Case {
        const char* name;
        bool isPaused;
        bool pauseSwitch;
        bool versionSwitch;
        QString hostVersion;
        QString updateVersion;
        // Keys expected beyond the three that each heartbeat carries.
        std::set<QString> extraKeys;
    };
    // The pause key needs both a paused host and its switch, so "not paused, switch on" writes
    // nothing rather than a zero. A version key needs its switch and a text that is not empty:
    // with the switch on, "1.0" and an empty update give hostVersion alone.
    const std::vector<Case> cases{
        {"not paused, switch on", false, true, false, "1.0", "", {}},
        {"paused, switch off", true, false, false, "1.0", "1.1", {}},
        {"paused, switch on", true, true, false, "", "", {"isPaused"}},
        {"versions on, update empty", false, false, true, "1.0", "", {"hostVersion"}},
        {"everything", true, true, true, "1.0", "1.1", {"isPaused", "hostVersion", "updateVersion"}},
    };
    for (const auto& c : cases) {
        const ZRHeartbeat heartbeat{.hostID = "h", .hostName = "Mac", .lastSeen = kNow, .isPaused = c.isPaused,
                                    .hostVersion = c.hostVersion, .updateVersion = c.updateVersion};
        const Record record = heartbeat.toRecord(c.pauseSwitch, c.versionSwitch);
        // Starts from the keys common to all rows and adds those of the row, so the comparison
        // also fails when a key appears that should have been held back.
        std::set<QString> expected{"hostID", "hostName", "lastSeen"};
        expected.insert(c.extraKeys.begin(), c.extraKeys.end());
        EXPECT_EQ(keysOf(record), expected) << c.name;
        // Whether the key belongs there has been settled by the comparison above; this looks at
        // its value alone, which is 1 whenever it is written.
        if (record.has(QStringLiteral("isPaused"))) {
            EXPECT_EQ(record.int64(QStringLiteral("isPaused")), 1) << c.name;
        }
        EXPECT_EQ(record.date(QStringLiteral("lastSeen")), kNow);
    }
}

TEST(NotificationRecord, CollapseIdentifierByKind) {
    // The session is the same for all notes, so differences in the collapse identifier come from
    // the kind and the note's own ID.
    const auto note = [](const char* id, ZRNotification::Kind kind) {
        return ZRNotification{.id = id, .sessionID = "s", .conversationTitle = "T", .message = "M", .kind = kind,
                              .createdAt = kNow, .promptID = ""};
    };
    // Failed and finished notes are named after the session, so n1 and n2 below share "done-s".
    // Notes that ask for input or approval are named after their own ID, so two open requests of
    // one session keep separate identifiers and neither stands in for the other.
    EXPECT_EQ(note("n", ZRNotification::Kind::failed).toRecord().string("collapseID"), QStringLiteral("failed-s"));
    EXPECT_EQ(note("n", ZRNotification::Kind::needsApproval).toRecord().string("collapseID"),
              QStringLiteral("input-n"));
    EXPECT_EQ(note("m", ZRNotification::Kind::needsInput).toRecord().string("collapseID"), QStringLiteral("input-m"));
    EXPECT_EQ(note("n1", ZRNotification::Kind::finished).toRecord().string("collapseID"), QStringLiteral("done-s"));
    EXPECT_EQ(note("n2", ZRNotification::Kind::finished).toRecord().string("collapseID"), QStringLiteral("done-s"));
    const Record record = note("n", ZRNotification::Kind::needsApproval).toRecord();
    // Seven keys come from members and the eighth, collapseID, is worked out while writing.
    EXPECT_EQ(keysOf(record), (std::set<QString>{"notificationID", "sessionID", "conversationTitle", "message", "kind",
                                                  "createdAt", "promptID", "collapseID"}));
    EXPECT_EQ(record.string("kind"), QStringLiteral("needsApproval"));
    // An empty promptID is written as an empty text, in line with the key set above, which
    // contains it.
    EXPECT_EQ(record.string("promptID"), QString());
}

} // namespace
