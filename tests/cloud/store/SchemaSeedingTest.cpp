/*
 * Runs the schema seeding against the fixture's store and checks what it reports and what it
 * leaves behind. Each run yields eight lines, one per record type in a fixed order and then a
 * verdict, with an exit status of 0 or 1. The first test compares those lines with standard output
 * and the debug log; the other two inject failures through the fixture's database and check that
 * the remaining types are still attempted.
 */
#include "cloud/CloudTestSupport.h"

#include "cloud/records/RecordZone.h"
#include "cloud/store/SchemaSeeding.h"
#include "platform/DebugLog.h"
#include "platform/Paths.h"
#include "support/Async.h"

#include <QDir>
#include <QFile>

using namespace pontavo;
using namespace pontavo::test;
using clouddb::CloudErrorCode;

namespace {

class SchemaSeedingTest : public CloudStoreTest {
protected:
    QStringList tempFiles() const {
        // Lists plain files only, so a leftover subfolder or hidden file would not show up here.
        return QDir(paths::tempDir()).entryList(QDir::Files | QDir::NoDotAndDotDot);
    }
    QStringList logLines() const {
        QFile file(DebugLog::defaultFile());
        // A log that cannot be opened reads as no lines, which the size check in the caller turns
        // into a test failure.
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
};

TEST_F(SchemaSeedingTest, SuccessfulRunReportsEveryTypeWithItsFieldCount) {
    DebugLog::shared().enable(DebugLog::defaultFile());
    testing::internal::CaptureStdout();
    const SchemaSeedingResult result = runTask(seedSchema(*store));
    const QString printed = QString::fromStdString(testing::internal::GetCapturedStdout());
    const QStringList expected{
        "ZRConversation: 29 Felder angelegt", "ZRMessage: 9 Felder angelegt", "ZRPrompt: 9 Felder angelegt",
        "ZRCommand: 11 Felder angelegt",      "ZRAttachment: 6 Felder angelegt", "ZRProject: 6 Felder angelegt",
        "ZRHeartbeat: 6 Felder angelegt",     QString::fromUtf8("Fertig: das Development-Schema ist vollständig."),
    };
    EXPECT_EQ(result.lines, expected);
    EXPECT_EQ(printed, expected.join(QLatin1Char('\n')) + QLatin1Char('\n')) << "one line each on standard output";
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(db->real().allRecords(recordZoneID()).empty()) << "every sample is deleted again";
    // Parentheses matter: this is seven elements of value 1, one single-record save per type,
    // whereas braces would mean the two elements 7 and 1.
    EXPECT_EQ(db->saveSizes(), std::vector<std::size_t>(7, 1));
    EXPECT_EQ(db->zoneSaves, 1);
    EXPECT_EQ(db->subscriptionSaves, 1);
    EXPECT_TRUE(tempFiles().isEmpty()) << tempFiles().join(' ').toStdString();

    const QStringList log = logLines();
    // Stops the test on a wrong count, since the loop below indexes eight entries.
    ASSERT_EQ(log.size(), 8);
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(log[i].endsWith(" [schema] " + expected[i])) << log[i].toStdString();
}

TEST_F(SchemaSeedingTest, OneFailedSaveFailsTheRunButNotTheOthers) {
    db->failSavesOfType(QStringLiteral("ZRPrompt"));
    const SchemaSeedingResult result = runTask(seedSchema(*store));
    ASSERT_EQ(result.lines.size(), 8);
    EXPECT_EQ(result.lines[2], QStringLiteral("ZRPrompt: FEHLER ") +
                                   clouddb::CloudError::defaultDescription(CloudErrorCode::ServerRejectedRequest));
    EXPECT_EQ(result.lines[3], QStringLiteral("ZRCommand: 11 Felder angelegt"));
    EXPECT_EQ(result.lines.last(), QStringLiteral("Fehlgeschlagen."));
    EXPECT_EQ(result.exitStatus, 1);
    // Seven types less the one whose save failed leaves six deletions.
    EXPECT_EQ(db->deleteSizes().size(), 6u) << "the failed record is not deleted";
    EXPECT_TRUE(tempFiles().isEmpty());
}

TEST_F(SchemaSeedingTest, NoZoneMeansSevenFailuresEachTryingTheSetUpAgain) {
    // One failure per type: each zone save uses up one, so the count of 7 below shows that a
    // failed set-up is not remembered.
    db->real().failNextOperations(7, CloudErrorCode::NotAuthenticated);
    const SchemaSeedingResult result = runTask(seedSchema(*store));
    ASSERT_EQ(result.lines.size(), 8);
    for (int i = 0; i < 7; ++i) {
        EXPECT_TRUE(result.lines[i].endsWith(QStringLiteral(": FEHLER ") +
                                             clouddb::CloudError::defaultDescription(CloudErrorCode::NotAuthenticated)))
            << result.lines[i].toStdString();
    }
    EXPECT_EQ(result.lines[7], QStringLiteral("Fehlgeschlagen."));
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(db->zoneSaves, 7);
    EXPECT_TRUE(tempFiles().isEmpty());
}

} // namespace
