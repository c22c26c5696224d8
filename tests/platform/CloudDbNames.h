#pragma once

// The container and zone the host's own records live in, for the local cloud database's tests.

#include "platform/clouddb/CloudRecord.h"

#include <QString>

namespace pontavo::test {

inline const QString kContainer = QStringLiteral("iCloud.Brenvik.Corvessa");
inline const clouddb::ZoneID kZone{QStringLiteral("Velmora")};

} // namespace pontavo::test
