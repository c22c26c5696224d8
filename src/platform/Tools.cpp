/*
 * Maps each outside tool to the program path to run. The path lookup asks for the tool's override
 * variable first and falls back to a fixed location, without checking that an override exists.
 */
#include "platform/Tools.h"

#include <QFileInfo>

namespace pontavo {

const char* toolOverrideVariable(Tool tool) {
    switch (tool) {
    case Tool::Xcrun: return "PONTAVO_XCRUN";
    case Tool::Xcodebuild: return "PONTAVO_XCODEBUILD";
    case Tool::Git: return "PONTAVO_GIT";
    case Tool::Open: return "PONTAVO_OPEN";
    case Tool::Ictool: return "PONTAVO_ICTOOL";
    case Tool::Hdiutil: return "PONTAVO_HDIUTIL";
    case Tool::Spctl: return "PONTAVO_SPCTL";
    case Tool::Ditto: return "PONTAVO_DITTO";
    case Tool::Sh: return nullptr;
    }
    return nullptr;
}

QString toolPath(Tool tool) {
    if (const char* var = toolOverrideVariable(tool)) {
        // A variable set to an empty string counts as unset, so the usual path still applies.
        const QString over = qEnvironmentVariable(var);
        if (!over.isEmpty()) return over;
    }
    switch (tool) {
    case Tool::Xcrun: return QStringLiteral("/usr/bin/xcrun");
    case Tool::Xcodebuild: return QStringLiteral("/usr/bin/xcodebuild");
    case Tool::Git: return QStringLiteral("/usr/bin/git");
    // The file check runs on each call; where /usr/bin/open is absent, xdg-open takes its place.
    case Tool::Open:
        if (QFileInfo::exists(QStringLiteral("/usr/bin/open"))) return QStringLiteral("/usr/bin/open");
        return QStringLiteral("/usr/bin/xdg-open");
    case Tool::Ictool: return QStringLiteral("/Applications/Icon Composer.app/Contents/Executables/ictool");
    case Tool::Hdiutil: return QStringLiteral("/usr/bin/hdiutil");
    case Tool::Spctl: return QStringLiteral("/usr/sbin/spctl");
    case Tool::Ditto: return QStringLiteral("/usr/bin/ditto");
    case Tool::Sh: return QStringLiteral("/bin/sh");
    }
    // Reached only by a value outside the enumerators.
    return {};
}

} // namespace pontavo
