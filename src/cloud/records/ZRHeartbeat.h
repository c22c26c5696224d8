#pragma once

#include "platform/clouddb/CloudRecord.h"

#include <QDateTime>
#include <QString>

namespace pontavo {

// The presence of one Mac's host. The host only writes these records.
struct ZRHeartbeat {
    QString hostID;
    QString hostName;
    QDateTime lastSeen;
    bool isPaused = false;
    QString hostVersion;
    QString updateVersion;

    static inline const QString recordType = QStringLiteral("ZRHeartbeat");
    // "host-heartbeat-" + host identifier.
    static clouddb::RecordID recordID(const QString& hostID);

    // The switches let a save leave out fields the database rejects. "isPaused" is only ever
    // written as 1; the version texts only when not empty.
    clouddb::Record toRecord(bool includePause, bool includeVersions) const;

    friend bool operator==(const ZRHeartbeat&, const ZRHeartbeat&) = default;
};

} // namespace pontavo
