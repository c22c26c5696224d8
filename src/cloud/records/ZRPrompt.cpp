/*
 * Converts an agent request to a cloud record and back, and decodes the questions held in its
 * payload. Reading is strict about the fields a prompt cannot do without and lenient about the two
 * that may be missing. The payload stays plain text in both directions and is parsed only when
 * questions() is called.
 */
#include "cloud/records/ZRPrompt.h"

#include "cloud/records/RecordFields.h"
#include "cloud/records/RecordZone.h"

namespace pontavo {

using namespace recordfields;

clouddb::RecordID ZRPrompt::recordID(const QString& id) { return recordIDNamed(QStringLiteral("prompt-") + id); }

clouddb::Record ZRPrompt::toRecord() const {
    clouddb::Record record(recordType, recordID(id));
    setText(record, QStringLiteral("requestID"), id);
    setText(record, QStringLiteral("sessionID"), sessionID);
    setText(record, QStringLiteral("kind"), rawValue(kind));
    setText(record, QStringLiteral("summary"), summary);
    // The payload is limited to kMaxTextCharacters. JSON that loses its end here no longer decodes
    // after a round trip, and questions() then gives an empty list.
    setText(record, QStringLiteral("payload"), firstCharacters(payload, kMaxTextCharacters));
    setDate(record, QStringLiteral("createdAt"), createdAt);
    setText(record, QStringLiteral("status"), rawValue(status));
    setText(record, QStringLiteral("alwaysLabel"), alwaysLabel);
    setText(record, QStringLiteral("hostID"), hostID);
    return record;
}

std::optional<ZRPrompt> ZRPrompt::fromRecord(const clouddb::Record& record) {
    if (record.recordType() != recordType) return std::nullopt;
    const auto requestID = record.string(QStringLiteral("requestID"));
    const auto session = record.string(QStringLiteral("sessionID"));
    const auto kindText = record.string(QStringLiteral("kind"));
    const auto summary = record.string(QStringLiteral("summary"));
    const auto payload = record.string(QStringLiteral("payload"));
    const auto createdAt = record.date(QStringLiteral("createdAt"));
    const auto statusText = record.string(QStringLiteral("status"));
    // One missing field rejects the whole record, so a caller never gets a half-filled prompt.
    if (!requestID || !session || !kindText || !summary || !payload || !createdAt || !statusText) return std::nullopt;
    const auto kind = fromRawValue<Kind>(*kindText);
    const auto status = fromRawValue<Status>(*statusText);
    // A kind or status text without a matching enumerator also rejects the record; falling back to
    // the member defaults would show it as an open question.
    if (!kind || !status) return std::nullopt;
    // The id comes from the requestID field, not from the record's name. A missing alwaysLabel or
    // hostID becomes an empty text.
    return ZRPrompt{
        .id = *requestID,
        .sessionID = *session,
        .kind = *kind,
        .summary = *summary,
        .payload = *payload,
        .createdAt = *createdAt,
        .status = *status,
        .alwaysLabel = record.string(QStringLiteral("alwaysLabel")).value_or(QString()),
        .hostID = record.string(QStringLiteral("hostID")).value_or(QString()),
    };
}

std::vector<ZRQuestion> ZRPrompt::questions() const {
    auto input = Input::decode(payload.toUtf8());
    if (!input) return {};
    return std::move(input->questions);
}

} // namespace pontavo
