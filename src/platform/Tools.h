#pragma once

#include <QString>

namespace pontavo {

// Outside programs the host runs. Each has its usual path and an environment override, for
// tests and for systems without Xcode.
enum class Tool { Xcrun, Xcodebuild, Git, Open, Ictool, Hdiutil, Spctl, Ditto, Sh };

QString toolPath(Tool tool);
const char* toolOverrideVariable(Tool tool); // nullptr where there is none

} // namespace pontavo
