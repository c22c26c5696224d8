/*
 * Converts a transcript item to and from its cloud record. Session identifier and position
 * together identify an item, and both the record name and id() are built from that pair. Optional
 * values stay off the record when unset and come back unset.
 */
#include "cloud/records/ZRMessage.h"

#include "cloud/records/RecordFields.h"
#include "cloud/records/RecordZone.h"

namespace pontavo {

using namespace recordfields;

// Session "abc" at position 7 gives "abc-7", and recordID turns that into "msg-abc-7". Sharing
// this function keeps the two forms in step.
static QString messageIdentity(const QString& sessionID, qint64 position) {
    return sessionID + QLatin1Char('-') + QString::number(position);
}

clouddb::RecordID ZRMessage::recordID(const QString& sessionID, qint64 position) {
    return recordIDNamed(QStringLiteral("msg-") + messageIdentity(sessionID, position));
}

QString ZRMessage::id() const { return messageIdentity(sessionID, position); }

clouddb::Record ZRMessage::toRecord() const {
    clouddb::Record record(recordType, recordID(sessionID, position));
    setText(record, QStringLiteral("sessionID"), sessionID);
    setInteger(record, QStringLiteral("position"), position);
    setText(record, QStringLiteral("role"), rawValue(role));
    // Cuts at whole user-perceived characters, so no cluster is split. For a longer text, the
    // message read back differs from the one written.
    setText(record, QStringLiteral("text"), firstCharacters(text, kMaxTextCharacters));
    if (date) setDate(record, QStringLiteral("date"), *date);
    if (changePath) setText(record, QStringLiteral("changePath"), *changePath);
    setInteger(record, QStringLiteral("linesAdded"), linesAdded);
    setInteger(record, QStringLiteral("linesRemoved"), linesRemoved);
    setFlag(record, QStringLiteral("changeIsNew"), changeIsNew);
    return record;
}

std::optional<ZRMessage> ZRMessage::fromRecord(const clouddb::Record& record) {
    if (record.recordType() != recordType) return std::nullopt;
    const auto session = record.string(QStringLiteral("sessionID"));
    const auto position = record.int64(QStringLiteral("position"));
    const auto roleText = record.string(QStringLiteral("role"));
    const auto text = record.string(QStringLiteral("text"));
    // These four fields are required; the rest may be missing. An empty text is accepted, as only
    // its presence is checked.
    if (!session || !position || !roleText || !text) return std::nullopt;
    const auto role = fromRawValue<Role>(*roleText);
    if (!role) return std::nullopt;
    // Missing line counts read as 0 and a missing "changeIsNew" as false, while date and change
    // path stay unset, so a caller can tell that they were not given.
    return ZRMessage{
        .sessionID = *session,
        .position = *position,
        .role = *role,
        .text = *text,
        .date = record.date(QStringLiteral("date")),
        .changePath = record.string(QStringLiteral("changePath")),
        .linesAdded = record.int64(QStringLiteral("linesAdded")).value_or(0),
        .linesRemoved = record.int64(QStringLiteral("linesRemoved")).value_or(0),
        .changeIsNew = flag(record, QStringLiteral("changeIsNew")),
    };
}

} // namespace pontavo
