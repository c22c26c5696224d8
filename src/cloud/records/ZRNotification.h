#pragma once

#include "cloud/records/RawValue.h"
#include "platform/clouddb/CloudRecord.h"

#include <QDateTime>
#include <QString>

namespace pontavo {

// One event for the phone to show as an alert. The host only writes these records.
struct ZRNotification {
    enum class Kind { finished, needsInput, needsApproval, failed };

    QString id;
    QString sessionID;
    QString conversationTitle;
    QString message;
    Kind kind = Kind::finished;
    QDateTime createdAt;
    QString promptID; // empty when the event is about no prompt

    static inline const QString recordType = QStringLiteral("ZRNotification");
    // "note-" + notification identifier.
    static clouddb::RecordID recordID(const QString& id);

    // Finished and failed events of one conversation collapse into one alert each; every
    // request for input or approval keeps its own.
    QString collapseID() const;

    clouddb::Record toRecord() const;

    friend bool operator==(const ZRNotification&, const ZRNotification&) = default;
};

template<>
struct EnumRawValues<ZRNotification::Kind> {
    static constexpr std::array names{"finished", "needsInput", "needsApproval", "failed"};
};

} // namespace pontavo
