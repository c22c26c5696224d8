/*
 * Builds the identifiers of the shared zone and its records. The function-local statics are made
 * on first use, so legacyHeartbeatRecordID can call recordZoneID whatever the initialisation
 * order.
 */
#include "cloud/records/RecordZone.h"

namespace pontavo {

const clouddb::ZoneID& recordZoneID() {
    static const clouddb::ZoneID zone{QStringLiteral("Velmora"), clouddb::kDefaultOwner};
    return zone;
}

const clouddb::RecordID& legacyHeartbeatRecordID() {
    static const clouddb::RecordID id{QStringLiteral("host-heartbeat"), recordZoneID()};
    return id;
}

clouddb::RecordID recordIDNamed(const QString& recordName) { return {recordName, recordZoneID()}; }

} // namespace pontavo
