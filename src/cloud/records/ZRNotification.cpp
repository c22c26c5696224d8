/*
 * Builds the cloud record for one notification. The record's name comes from the notification's
 * own id, so writing the same event twice addresses the same record, while the collapse key is
 * worked out from kind at write time and stored as a field of its own.
 */
#include "cloud/records/ZRNotification.h"

#include "cloud/records/RecordFields.h"
#include "cloud/records/RecordZone.h"

namespace pontavo {

using namespace recordfields;

clouddb::RecordID ZRNotification::recordID(const QString& id) { return recordIDNamed(QStringLiteral("note-") + id); }

QString ZRNotification::collapseID() const {
    switch (kind) {
    case Kind::needsInput:
    // Both request kinds share this key: id "a1" gives "input-a1", whereas two finished events of
    // session "s1" both give "done-s1".
    case Kind::needsApproval: return QStringLiteral("input-") + id;
    case Kind::finished: return QStringLiteral("done-") + sessionID;
    case Kind::failed: return QStringLiteral("failed-") + sessionID;
    }
    return QStringLiteral("input-") + id;
}

clouddb::Record ZRNotification::toRecord() const {
    clouddb::Record record(recordType, recordID(id));
    setText(record, QStringLiteral("notificationID"), id);
    setText(record, QStringLiteral("sessionID"), sessionID);
    setText(record, QStringLiteral("conversationTitle"), conversationTitle);
    setText(record, QStringLiteral("message"), message);
    setText(record, QStringLiteral("kind"), rawValue(kind));
    setDate(record, QStringLiteral("createdAt"), createdAt);
    setText(record, QStringLiteral("promptID"), promptID);
    setText(record, QStringLiteral("collapseID"), collapseID());
    return record;
}

} // namespace pontavo
