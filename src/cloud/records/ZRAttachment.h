#pragma once

#include "cloud/records/RawValue.h"
#include "platform/clouddb/CloudRecord.h"

#include <QString>

#include <optional>

namespace pontavo {

// One file exchanged with the phone. The file itself travels as the record's asset "asset".
struct ZRAttachment {
    enum class Kind { image, file, folder, text };

    QString id;
    QString sessionID;
    QString fileName;
    Kind kind = Kind::file;
    qint64 byteCount = 0;

    static inline const QString recordType = QStringLiteral("ZRAttachment");
    // "att-" + attachment identifier.
    static clouddb::RecordID recordID(const QString& id);

    // The file is neither read nor checked here; it must still exist when the record is saved.
    clouddb::Record toRecord(const QString& filePath) const;
    // The asset is left on the record for the caller.
    static std::optional<ZRAttachment> fromRecord(const clouddb::Record& record);

    friend bool operator==(const ZRAttachment&, const ZRAttachment&) = default;
};

template<>
struct EnumRawValues<ZRAttachment::Kind> {
    static constexpr std::array names{"image", "file", "folder", "text"};
};

} // namespace pontavo
