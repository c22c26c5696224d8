#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace pontavo {

// The app icon of a project folder as a PNG of at most 192 pixels, from (in this order) an
// asset catalog's app icon set, an Icon Composer icon exported by its tool, or an app Xcode
// has already built for the project. Blocking file work; never throws, absent on any failure.
namespace ProjectIcon {

inline constexpr int kIconPixels = 192;
inline constexpr int kMaxSearchDepth = 7;

// Folder names the searches and counts never enter.
bool isSkippedName(const QString& name);

std::optional<QByteArray> findProjectIcon(const QString& projectFolder);
// The PNG files of the chosen app icon set; may be empty.
QStringList assetCatalogIcons(const QString& projectFolder);
std::optional<QByteArray> iconComposerIcon(const QString& projectFolder);
// The icon files of the largest app built from this project folder; may be empty.
QStringList derivedDataIcons(const QString& projectFolder);
QStringList appBundleIcons(const QString& appBundle);
int countFolderItems(const QString& folder);

} // namespace ProjectIcon

} // namespace pontavo
