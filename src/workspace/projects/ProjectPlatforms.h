#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>

namespace pontavo {

// The Apple platforms a project folder builds for, from its Xcode project's build settings or
// else from its package manifest. Blocking; never fails (what cannot be read counts as none).
namespace ProjectPlatforms {

inline constexpr std::chrono::milliseconds kProbeLimit{25'000}; // per xcodebuild run

// "iOS", "macOS", "watchOS", "tvOS", "visionOS": the output order.
const QStringList& knownPlatforms();

QStringList detectPlatforms(const QString& projectFolder, std::chrono::milliseconds probeLimit = kProbeLimit);
// Project paths relative to the folder that are worth probing.
QStringList xcodeProjectCandidates(const QString& projectFolder, const QStringList& entryNames);
// Platforms of the project's non-test targets; none when xcodebuild fails or outlives the limit.
QSet<QString> buildSettingsPlatforms(const QString& project, const QString& projectFolder,
                                     std::chrono::milliseconds probeLimit = kProbeLimit);
QSet<QString> packagePlatforms(const QString& manifest);

} // namespace ProjectPlatforms

} // namespace pontavo
