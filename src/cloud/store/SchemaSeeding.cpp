/*
 * Builds one filled sample record per type, saves each through the CloudStore and, once saved,
 * deletes it again. seedSchema() collects the lines that seedSchemaRecords() reports in a shared
 * list, adds a closing line, and only then prints, logs and returns them with an exit status. The
 * samples go one after another; a failure makes the overall result false, but the remaining ones
 * are still tried. The temporary asset file has to stay in place until the attachment sample has
 * been dealt with.
 */
#include "cloud/store/SchemaSeeding.h"

#include "cloud/store/CloudStore.h"
#include "cloud/records/ZRAttachment.h"
#include "cloud/records/ZRCommand.h"
#include "cloud/records/ZRConversation.h"
#include "cloud/records/ZRHeartbeat.h"
#include "cloud/records/ZRMessage.h"
#include "cloud/records/ZRProject.h"
#include "cloud/records/ZRPrompt.h"
#include "platform/DebugLog.h"
#include "platform/Error.h"
#include "platform/Paths.h"

#include <QDateTime>
#include <QFile>

#include <cstdio>

namespace pontavo {

using namespace clouddb;

namespace {

// Identifies the samples and ties those with a session to the same one; kX fills texts whose
// content does not matter here.
const QString kSeed = QStringLiteral("schema-seed");
const QString kX = QStringLiteral("x");

// Pairs a record with its type's name, which begins the report line for it.
struct LabelledRecord {
    QString label;
    Record record;
};

// Every field a writer knows is set, so each record carries its type's whole field set.
std::vector<LabelledRecord> sampleRecords(const QDateTime& now, const QString& assetFile) {
    // Becomes part of the conversation below. A counter added to ZRStats needs a value here too,
    // or the sample no longer covers it.
    const ZRStats stats{.model = QStringLiteral("m"), .contextTokens = 1, .inputTokens = 1, .outputTokens = 1,
                        .cacheReadTokens = 1, .cacheWriteTokens = 1, .thinkingTokens = 1, .turns = 1,
                        .toolCalls = 1, .filesChanged = 1, .linesAdded = 1, .linesRemoved = 1,
                        .branch = QStringLiteral("main"), .startedAt = now};
    const ZRConversation conversation{
        .sessionID = kSeed, .title = kX, .projectPath = QStringLiteral("/x"), .projectName = kX,
        .lastActivity = now, .status = ZRConversation::Status::running, .drivenByXcode = true,
        .controlledByPhone = true, .hasOpenChanges = true, .stats = stats, .transcriptPath = QStringLiteral("/x"),
        .resumeCommand = kX, .modelSetting = kX, .modeSetting = kX, .hostID = kX, .hostName = kX};
    const ZRMessage message{.sessionID = kSeed, .position = 0, .role = ZRMessage::Role::assistant, .text = kX,
                            .date = now, .changePath = QStringLiteral("/x"), .linesAdded = 1, .linesRemoved = 1,
                            .changeIsNew = true};
    const ZRPrompt prompt{.id = kSeed, .sessionID = kSeed, .kind = ZRPrompt::Kind::permission, .summary = kX,
                          .payload = QStringLiteral("{}"), .createdAt = now, .status = ZRPrompt::Status::open,
                          .alwaysLabel = kX, .hostID = kX};
    const ZRCommand command{.id = kSeed, .sessionID = kSeed, .kind = ZRCommand::Kind::send, .text = kX,
                            .promptID = kX, .answerJSON = QStringLiteral("{}"), .createdAt = now,
                            .status = ZRCommand::Status::pending, .error = kX, .attachmentIDs = {kX}, .hostID = kX};
    const ZRAttachment attachment{.id = kSeed, .sessionID = kSeed, .fileName = kX, .kind = ZRAttachment::Kind::text,
                                  .byteCount = 1};
    // The icon has one byte and each list one entry, so none of these fields is empty.
    const ZRProject project{.path = QStringLiteral("/schema-seed"), .icon = QByteArray(1, '\0'),
                            .skills = {ZRSkill{kX, kX, ZRSkill::Source::project}},
                            .repoURL = QStringLiteral("https://example.com/x"), .platforms = {QStringLiteral("iOS")},
                            .hostID = kX};
    const ZRHeartbeat heartbeat{.hostID = kSeed, .hostName = kX, .lastSeen = now, .isPaused = true,
                                .hostVersion = kX, .updateVersion = kX};
    // This order is also the order of saving and of the report lines. Only the attachment is given
    // the asset file, so an empty path touches no other sample.
    return {
        {ZRConversation::recordType, conversation.toRecord()},
        {ZRMessage::recordType, message.toRecord()},
        {ZRPrompt::recordType, prompt.toRecord()},
        {ZRCommand::recordType, command.toRecord()},
        {ZRAttachment::recordType, attachment.toRecord(assetFile)},
        {ZRProject::recordType, project.toRecord()},
        {ZRHeartbeat::recordType, heartbeat.toRecord(true, true)},
    };
}

// Returns the path of a temporary one-byte file, or an empty string when no path could be had. The
// file object is destroyed on return, which closes the file and flushes the byte before the caller
// uses the path.
QString writeAssetFile() {
    try {
        const QString path = paths::tempFilePath(QString(), QStringLiteral(".txt"));
        QFile file(path);
        if (file.open(QIODevice::WriteOnly)) file.write("x");
        return path;
    } catch (const std::exception&) {
        // Without the file only the attachment's save fails, and says why.
        return QString();
    }
}

} // namespace

// The store is held by reference across the waits, so it must outlive the task. Each sample is
// settled before the next begins and leads to one call of report, whether it worked or not.
Task<bool> seedSchemaRecords(CloudStore& store, std::function<void(QString)> report) {
    const QString assetFile = writeAssetFile();
    const std::vector<LabelledRecord> samples = sampleRecords(QDateTime::currentDateTimeUtc(), assetFile);
    bool succeeded = true;
    for (const LabelledRecord& sample : samples) {
        std::optional<QString> failure;
        // Copies, because the calls below take their lists by move while the sample is still
        // needed for its label and field count.
        std::vector<Record> toSave{sample.record};
        std::vector<RecordID> toDelete{sample.record.recordID()};
        try {
            co_await store.save(std::move(toSave), SavePolicy::AllKeys);
        } catch (const std::exception& error) {
            // Only noted here, so that the loop goes on and both steps report from one place.
            failure = localizedText(error);
        }
        // A record whose save failed is not deleted, so the reported error is the one from the
        // save.
        if (!failure) {
            try {
                // Returning without an exception is all that counts here, since deleteRecords()
                // does not report on single records.
                co_await store.deleteRecords(std::move(toDelete));
            } catch (const std::exception& error) {
                failure = localizedText(error);
            }
        }
        if (failure) {
            succeeded = false;
            report(sample.label + QStringLiteral(": FEHLER ") + *failure);
        } else {
            // The count comes from the local sample, not from an answer of the database: a record
            // with 12 fields gives its type and then ": 12 Felder angelegt".
            report(sample.label + QStringLiteral(": ") + QString::number(sample.record.fields().size()) +
                   QStringLiteral(" Felder angelegt"));
        }
    }
    // Waits until the loop is over, because the attachment's save needs the file.
    if (!assetFile.isEmpty()) QFile::remove(assetFile);
    co_return succeeded;
}

Task<SchemaSeedingResult> seedSchema(CloudStore& store) {
    SchemaSeedingResult result;
    // Owned jointly with the callback, which is moved away into the other task; the list lives
    // until both have let go.
    auto lines = std::make_shared<QStringList>();
    // Named first: GCC 12 and co_await temporaries (CONTRIBUTING.md).
    std::function<void(QString)> report = [lines](QString line) { lines->append(std::move(line)); };
    const bool succeeded = co_await seedSchemaRecords(store, std::move(report));
    // One line per sample comes before this one, so seven samples make eight lines.
    lines->append(succeeded ? QStringLiteral("Fertig: das Development-Schema ist vollständig.")
                            : QStringLiteral("Fehlgeschlagen."));
    // Nothing is printed before the last record was tried.
    for (const QString& line : *lines) {
        std::fputs(line.toUtf8().constData(), stdout);
        std::fputc('\n', stdout);
        hostLog(QStringLiteral("schema"), [&] { return line; });
    }
    // The caller ends the process after this, so buffered lines have to be out by then.
    std::fflush(stdout);
    result.lines = *lines;
    result.exitStatus = succeeded ? 0 : 1;
    co_return result;
}

} // namespace pontavo
