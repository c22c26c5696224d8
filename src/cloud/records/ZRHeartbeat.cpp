/*
 * Writes a host's presence onto a cloud record, with the pause and version fields under the
 * caller's control.
 */
#include "cloud/records/ZRHeartbeat.h"

#include "cloud/records/RecordFields.h"
#include "cloud/records/RecordZone.h"

namespace pontavo {

using namespace recordfields;

// Each host gets its own record, unlike the legacy heartbeat, whose fixed name has no identifier.
clouddb::RecordID ZRHeartbeat::recordID(const QString& hostID) {
    return recordIDNamed(QStringLiteral("host-heartbeat-") + hostID);
}

clouddb::Record ZRHeartbeat::toRecord(bool includePause, bool includeVersions) const {
    clouddb::Record record(recordType, recordID(hostID));
    setText(record, QStringLiteral("hostID"), hostID);
    setText(record, QStringLiteral("hostName"), hostName);
    setDate(record, QStringLiteral("lastSeen"), lastSeen);
    // With `includePause` set, a host that is not paused still leaves the key off.
    if (includePause && isPaused) setInteger(record, QStringLiteral("isPaused"), 1);
    if (includeVersions) {
        // The two versions are tested separately, so one can be written without the other.
        if (!hostVersion.isEmpty()) setText(record, QStringLiteral("hostVersion"), hostVersion);
        if (!updateVersion.isEmpty()) setText(record, QStringLiteral("updateVersion"), updateVersion);
    }
    return record;
}

} // namespace pontavo
