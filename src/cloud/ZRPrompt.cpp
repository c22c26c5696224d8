/*
 * Converts a prompt to and from its cloud record and decodes the questions held in its payload.
 * toRecord and fromRecord use the same key names and the raw values of kind and status, so a
 * change to a key or a raw value has to be made on both sides. The payload travels as plain text
 * and is parsed only when questions() is called, so a record whose payload is not valid JSON still
 * loads as a prompt.
 */
#include "cloud/ZRPrompt.h"

#include "cloud/RecordFields.h"
#include "cloud/RecordZone.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace pontavo {

using namespace recordfields;

clouddb::RecordID ZRPrompt::recordID(const QString& id) { return recordIDNamed(QStringLiteral("prompt-") + id); }

// The request identifier is stored twice, in the record name and as "requestID"; fromRecord takes
// it from the field, so the "prompt-" prefix never has to be stripped.
clouddb::Record ZRPrompt::toRecord() const {
    clouddb::Record record(recordType, recordID(id));
    setText(record, QStringLiteral("requestID"), id);
    setText(record, QStringLiteral("sessionID"), sessionID);
    setText(record, QStringLiteral("kind"), rawValue(kind));
    setText(record, QStringLiteral("summary"), summary);
    // The limit counts grapheme clusters, not UTF-16 units: an emoji made of several units counts
    // once. Only the record gets the shortened text; the prompt itself keeps its full payload.
    setText(record, QStringLiteral("payload"), firstCharacters(payload, kMaxTextCharacters));
    setDate(record, QStringLiteral("createdAt"), createdAt);
    setText(record, QStringLiteral("status"), rawValue(status));
    setText(record, QStringLiteral("alwaysLabel"), alwaysLabel);
    setText(record, QStringLiteral("hostID"), hostID);
    return record;
}

// Gives a prompt only when the record type matches, all seven required fields are there and both
// enumerations are known; otherwise nothing, never a half-filled prompt.
std::optional<ZRPrompt> ZRPrompt::fromRecord(const clouddb::Record& record) {
    if (record.recordType() != recordType) return std::nullopt;
    const auto requestID = record.string(QStringLiteral("requestID"));
    const auto session = record.string(QStringLiteral("sessionID"));
    const auto kindText = record.string(QStringLiteral("kind"));
    const auto summary = record.string(QStringLiteral("summary"));
    const auto payload = record.string(QStringLiteral("payload"));
    const auto createdAt = record.date(QStringLiteral("createdAt"));
    const auto statusText = record.string(QStringLiteral("status"));
    if (!requestID || !session || !kindText || !summary || !payload || !createdAt || !statusText) return std::nullopt;
    const auto kind = fromRawValue<Kind>(*kindText);
    const auto status = fromRawValue<Status>(*statusText);
    // A raw value without a case here, such as one spelled with a capital letter, rejects the
    // whole record instead of falling back to a default.
    if (!kind || !status) return std::nullopt;
    // "alwaysLabel" and "hostID" are the two optional fields: a record without them still loads,
    // with empty strings in their place.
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

namespace {

// A key that may be missing may also be null; any other kind is a decoding failure.
bool optionalString(const QJsonObject& object, const QString& key, std::optional<QString>& out) {
    const QJsonValue value = object.value(key);
    // A missing key reads as undefined. Success is reported with `out` untouched, so the caller's
    // field stays unset.
    if (value.isUndefined() || value.isNull()) return true;
    if (!value.isString()) return false;
    out = value.toString();
    return true;
}

// Follows the same rule as optionalString. The number 1 or the text "true" is not a boolean and
// fails.
bool optionalBool(const QJsonObject& object, const QString& key, std::optional<bool>& out) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull()) return true;
    if (!value.isBool()) return false;
    out = value.toBool();
    return true;
}

// Decodes strictly: one malformed option or one optional key of the wrong kind fails the whole
// question. Keys that are not looked up here are ignored.
std::optional<ZRQuestion> decodeQuestion(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject object = value.toObject();
    const QJsonValue question = object.value(QStringLiteral("question"));
    const QJsonValue options = object.value(QStringLiteral("options"));
    // Both keys are required, but an empty options array passes and gives a question without
    // options.
    if (!question.isString() || !options.isArray()) return std::nullopt;
    ZRQuestion result{.question = question.toString()};
    if (!optionalString(object, QStringLiteral("header"), result.header)) return std::nullopt;
    if (!optionalBool(object, QStringLiteral("multiSelect"), result.multiSelect)) return std::nullopt;
    for (const QJsonValue& optionValue : options.toArray()) {
        if (!optionValue.isObject()) return std::nullopt;
        const QJsonObject option = optionValue.toObject();
        const QJsonValue label = option.value(QStringLiteral("label"));
        if (!label.isString()) return std::nullopt;
        ZRQuestion::Option decoded{.label = label.toString()};
        if (!optionalString(option, QStringLiteral("description"), decoded.description)) return std::nullopt;
        result.options.push_back(std::move(decoded));
    }
    return result;
}

} // namespace

// Works all or nothing. With three questions of which the second is malformed, the result is
// empty, not a list of two, so a caller never sees part of a prompt.
std::vector<ZRQuestion> ZRPrompt::questions() const {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(payload.toUtf8(), &error);
    // An empty payload ends here too, since an empty text is not a JSON document.
    if (error.error != QJsonParseError::NoError || !document.isObject()) return {};
    const QJsonValue list = document.object().value(QStringLiteral("questions"));
    if (!list.isArray()) return {};
    Input input;
    for (const QJsonValue& value : list.toArray()) {
        auto question = decodeQuestion(value);
        if (!question) return {};
        input.questions.push_back(std::move(*question));
    }
    // A member of a local variable is not moved implicitly on return; without std::move the vector
    // would be copied.
    return std::move(input.questions);
}

} // namespace pontavo
