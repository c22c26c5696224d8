#pragma once

#include <QString>

namespace pontavo {

// A push arrived: something changed in the cloud zone, poll the commands now. Posted on the
// bus for every push the host receives; heard by the command poll loop only.
inline const QString cloudZoneChanged = QStringLiteral("cloudZoneChanged");

} // namespace pontavo
