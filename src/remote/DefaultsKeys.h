#pragma once

#include <QString>

namespace pontavo {

// The user-defaults keys the remote commands read or write (see agent/DefaultsKeys.h).

// The archived change token from which the next poll of the cloud zone continues.
inline const QString kHostChangeTokenKey = QStringLiteral("hostChangeToken");

} // namespace pontavo
