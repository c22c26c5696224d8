/*
 * Converts an attachment's description to and from its cloud record. The file goes along as an
 * asset on the way out, but fromRecord reads only the describing fields, so a caller who wants the
 * file must keep the record.
 */
#include "cloud/records/ZRAttachment.h"

#include "cloud/records/RecordFields.h"
#include "cloud/records/RecordZone.h"

namespace pontavo {

using namespace recordfields;

// The name depends on the identifier alone, so writing the same attachment again addresses the
// same record.
clouddb::RecordID ZRAttachment::recordID(const QString& id) { return recordIDNamed(QStringLiteral("att-") + id); }

clouddb::Record ZRAttachment::toRecord(const QString& filePath) const {
    clouddb::Record record(recordType, recordID(id));
    setText(record, QStringLiteral("attachmentID"), id);
    setText(record, QStringLiteral("sessionID"), sessionID);
    setText(record, QStringLiteral("fileName"), fileName);
    setText(record, QStringLiteral("kind"), rawValue(kind));
    setInteger(record, QStringLiteral("byteCount"), byteCount);
    // Only the path is put into the asset here. `byteCount` is written from the member and not
    // measured from this file, so the caller has to set it beforehand.
    record.set(QStringLiteral("asset"), clouddb::FieldValue(clouddb::Asset{filePath}));
    return record;
}

std::optional<ZRAttachment> ZRAttachment::fromRecord(const clouddb::Record& record) {
    if (record.recordType() != recordType) return std::nullopt;
    const auto attachmentID = record.string(QStringLiteral("attachmentID"));
    const auto session = record.string(QStringLiteral("sessionID"));
    const auto fileName = record.string(QStringLiteral("fileName"));
    const auto kindText = record.string(QStringLiteral("kind"));
    // These four fields are required; a missing "byteCount" does not reject the record and reads
    // as 0.
    if (!attachmentID || !session || !fileName || !kindText) return std::nullopt;
    const auto kind = fromRawValue<Kind>(*kindText);
    // An unknown kind rejects the record instead of becoming the default `file`.
    if (!kind) return std::nullopt;
    return ZRAttachment{
        .id = *attachmentID,
        .sessionID = *session,
        .fileName = *fileName,
        .kind = *kind,
        .byteCount = record.int64(QStringLiteral("byteCount")).value_or(0),
    };
}

} // namespace pontavo
