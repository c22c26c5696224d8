#pragma once

#include "platform/clouddb/CloudRecord.h"

namespace pontavo {

// The container the host and the phone share.
inline constexpr auto kCloudContainerID = "iCloud.Brenvik.Corvessa";
// The database subscription whose silent pushes announce zone changes.
inline constexpr auto kSubscriptionID = "zr-database-changes";

// The one zone every shared record lives in: "Velmora", owned by the current user.
const clouddb::ZoneID& recordZoneID();

// The heartbeat of older hosts, with a fixed name and no host identifier.
const clouddb::RecordID& legacyHeartbeatRecordID();

// The ID of the record with this name in the record zone.
clouddb::RecordID recordIDNamed(const QString& recordName);

} // namespace pontavo
