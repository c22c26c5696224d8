/*
 * Converts a phone command to and from its cloud record. Both directions share the key names and
 * the raw values of kind and status. fromRecord first checks the type, then the required fields,
 * then the enumerations, and only then builds the command, so a caller gets either a complete
 * command or none.
 */
#include "cloud/records/ZRCommand.h"

#include "cloud/records/RecordFields.h"
#include "cloud/records/RecordZone.h"

namespace pontavo {

using namespace recordfields;

clouddb::RecordID ZRCommand::recordID(const QString& id) { return recordIDNamed(QStringLiteral("cmd-") + id); }

// Writes each field whatever the kind, so a command without a prompt or an answer carries empty
// texts under those keys.
clouddb::Record ZRCommand::toRecord() const {
    clouddb::Record record(recordType, recordID(id));
    setText(record, QStringLiteral("commandID"), id);
    setText(record, QStringLiteral("sessionID"), sessionID);
    setText(record, QStringLiteral("kind"), rawValue(kind));
    setText(record, QStringLiteral("text"), text);
    setText(record, QStringLiteral("promptID"), promptID);
    setText(record, QStringLiteral("answerJSON"), answerJSON);
    setDate(record, QStringLiteral("createdAt"), createdAt);
    setText(record, QStringLiteral("status"), rawValue(status));
    setText(record, QStringLiteral("error"), error);
    record.set(QStringLiteral("attachmentIDs"), clouddb::FieldValue(attachmentIDs));
    setText(record, QStringLiteral("hostID"), hostID);
    return record;
}

std::optional<ZRCommand> ZRCommand::fromRecord(const clouddb::Record& record) {
    if (record.recordType() != recordType) return std::nullopt;
    const auto commandID = record.string(QStringLiteral("commandID"));
    const auto session = record.string(QStringLiteral("sessionID"));
    const auto kindText = record.string(QStringLiteral("kind"));
    const auto createdAt = record.date(QStringLiteral("createdAt"));
    const auto statusText = record.string(QStringLiteral("status"));
    // Only what each command needs is required here. "text", "promptID", "answerJSON", "error",
    // "attachmentIDs" and "hostID" may be missing, since many kinds have no use for them.
    if (!commandID || !session || !kindText || !createdAt || !statusText) return std::nullopt;
    const auto kind = fromRawValue<Kind>(*kindText);
    const auto status = fromRawValue<Status>(*statusText);
    // A kind or status not listed in the raw values gives no command at all, so an unknown kind is
    // never mistaken for the default `send`.
    if (!kind || !status) return std::nullopt;
    // Turns a missing field into an empty string, so a caller cannot tell a missing field from an
    // empty one. For "hostID" both therefore mean any Mac.
    const auto optionalText = [&](const char* key) { return record.string(QLatin1StringView(key)).value_or(QString()); };
    return ZRCommand{
        .id = *commandID,
        .sessionID = *session,
        .kind = *kind,
        .text = optionalText("text"),
        .promptID = optionalText("promptID"),
        .answerJSON = optionalText("answerJSON"),
        .createdAt = *createdAt,
        .status = *status,
        .error = optionalText("error"),
        .attachmentIDs = record.stringList(QStringLiteral("attachmentIDs")).value_or(QStringList()),
        .hostID = optionalText("hostID"),
    };
}

} // namespace pontavo
