#pragma once

#include <QString>

namespace pontavo {

// The user-defaults keys the agent runtime reads or writes. Each subsystem declares its own
// keys in its own DefaultsKeys.h; a folder to the right uses them from there.

// The always-allow rules: the UTF-8 JSON array of the rules.
inline const QString kAlwaysAllowRulesKey = QStringLiteral("alwaysAllowRules");

} // namespace pontavo
