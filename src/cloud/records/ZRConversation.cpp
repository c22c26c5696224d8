/*
 * Writes one session's state onto a cloud record named after the session identifier. Texts, date
 * and flags go through the field helpers, and the statistics then add theirs to the same record.
 */
#include "cloud/records/ZRConversation.h"

#include "cloud/records/RecordFields.h"
#include "cloud/records/RecordZone.h"

namespace pontavo {

using namespace recordfields;

// One session always maps to one record name, so a later save addresses the same conversation
// instead of adding another.
clouddb::RecordID ZRConversation::recordID(const QString& sessionID) {
    return recordIDNamed(QStringLiteral("conv-") + sessionID);
}

clouddb::Record ZRConversation::toRecord() const {
    clouddb::Record record(recordType, recordID(sessionID));
    setText(record, QStringLiteral("sessionID"), sessionID);
    setText(record, QStringLiteral("title"), title);
    setText(record, QStringLiteral("projectPath"), projectPath);
    setText(record, QStringLiteral("projectName"), projectName);
    setDate(record, QStringLiteral("lastActivity"), lastActivity);
    setText(record, QStringLiteral("status"), rawValue(status));
    setFlag(record, QStringLiteral("drivenByXcode"), drivenByXcode);
    setFlag(record, QStringLiteral("controlledByPhone"), controlledByPhone);
    // The key is "openChanges" although the member is `hasOpenChanges`; renaming the member must
    // not change the key. Like the other flags it is stored as 1 or 0.
    setFlag(record, QStringLiteral("openChanges"), hasOpenChanges);
    setText(record, QStringLiteral("transcriptPath"), transcriptPath);
    setText(record, QStringLiteral("resumeCommand"), resumeCommand);
    setText(record, QStringLiteral("modelSetting"), modelSetting);
    setText(record, QStringLiteral("modeSetting"), modeSetting);
    setText(record, QStringLiteral("hostID"), hostID);
    setText(record, QStringLiteral("hostName"), hostName);
    // The statistics share this record, so their keys must not collide with those set above.
    stats.writeFields(record);
    return record;
}

} // namespace pontavo
