/*
 * Finds an icon for a project by trying sources in turn and returns it as PNG bytes. The two
 * searches inside the project share one depth-first walk and one rule for choosing among several
 * finds; the built-app search instead matches Xcode's build folders to the project and takes the
 * largest app. Sources that yield file lists end in a comparison of image widths, while the Icon
 * Composer export is returned directly. No state is kept between calls, so each call walks the
 * disk again.
 */
#include "workspace/projects/ProjectIcon.h"

#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Tools.h"
#include "workspace/images/ImageUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <functional>

namespace pontavo::ProjectIcon {

namespace {

// Hidden entries are left out, as the searches skip them.
QFileInfoList visibleEntries(const QString& folder) {
    return QDir(folder).entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Hidden entries are included here, unlike in the walks and counts. A folder that does not exist
// gives an empty list.
QFileInfoList allEntries(const QString& folder) {
    return QDir(folder).entryInfoList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// Links to folders are not followed, so a link pointing back up the tree cannot make the recursion
// endless. The link itself can still be matched or counted as an entry.
bool entersFolder(const QFileInfo& entry) { return entry.isDir() && !entry.isSymLink(); }

// Depth-first, each folder's entries in name order, like a directory enumerator.
void searchWalk(const QString& folder, int depth, const QString& extension, QStringList& found) {
    for (const QFileInfo& entry : visibleEntries(folder)) {
        if (isSkippedName(entry.fileName())) continue;
        // The project's direct entries have depth 1. With a limit of 7, a folder at depth 7 is
        // still listed, but its entries at depth 8 are passed over.
        if (depth > kMaxSearchDepth) continue;
        if (entry.suffix() == extension) {
            found.append(entry.filePath());
            // A match is not searched further, so nothing nested inside an icon set or icon bundle
            // becomes a candidate. The extension is compared with its case.
            continue;
        }
        if (entersFolder(entry)) searchWalk(entry.filePath(), depth + 1, extension, found);
    }
}

// Candidates named AppIcon win; among those left, the one whose source folder holds the most
// entries, the first found on a tie.
std::optional<QString> chooseCandidate(const QString& projectFolder, const QString& extension, int levelsUp) {
    QStringList candidates;
    searchWalk(projectFolder, 1, extension, candidates);
    QStringList named;
    for (const QString& c : candidates) {
        // The whole name before the last dot must match: "AppIcon.appiconset" qualifies,
        // "AppIcon-Beta.appiconset" does not.
        if (QFileInfo(c).completeBaseName() == QLatin1String("AppIcon")) named.append(c);
    }
    if (!named.isEmpty()) candidates = named;
    if (candidates.isEmpty()) return std::nullopt;

    // Climbs from the icon to the folder that holds the app's sources. For
    // "App/Assets.xcassets/AppIcon.appiconset" two levels lead to "App"; for "App/AppIcon.icon"
    // one level does.
    auto sourceFolder = [levelsUp](const QString& path) {
        QString dir = path;
        for (int i = 0; i < levelsUp; ++i) dir = QFileInfo(dir).path();
        return dir;
    };
    QString chosen = candidates.first();
    int chosenCount = countFolderItems(sourceFolder(chosen));
    for (qsizetype i = 1; i < candidates.size(); ++i) {
        const int count = countFolderItems(sourceFolder(candidates[i]));
        if (count > chosenCount) {
            chosen = candidates[i];
            chosenCount = count;
        }
    }
    return chosen;
}

std::optional<QByteArray> readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    return f.readAll();
}

// Sums file sizes recursively. Links are left out, so a framework's files reached through its
// version links are not counted twice.
qint64 bundleSize(const QString& folder) {
    qint64 total = 0;
    for (const QFileInfo& entry : visibleEntries(folder)) {
        if (entry.isSymLink()) continue;
        if (entry.isDir()) total += bundleSize(entry.filePath());
        else total += entry.size();
    }
    return total;
}

// Trailing slashes go first, because the path of "/work/App/App.xcodeproj/" would otherwise be the
// project file itself instead of "/work/App". A lone "/" is kept.
QString parentPath(QString path) {
    while (path.size() > 1 && path.endsWith(u'/')) path.chop(1);
    return QFileInfo(path).path();
}

} // namespace

bool isSkippedName(const QString& name) {
    static const QSet<QString> names{QStringLiteral(".git"),      QStringLiteral(".build"),
                                     QStringLiteral("Pods"),      QStringLiteral("Carthage"),
                                     QStringLiteral("node_modules"), QStringLiteral("DerivedData")};
    return names.contains(name);
}

// A folder counts as one item plus everything countable below it. Skipped names add nothing, and
// unlike the icon search there is no depth limit.
int countFolderItems(const QString& folder) {
    int count = 0;
    for (const QFileInfo& entry : visibleEntries(folder)) {
        if (isSkippedName(entry.fileName())) continue;
        ++count;
        if (entersFolder(entry)) count += countFolderItems(entry.filePath());
    }
    return count;
}

QStringList assetCatalogIcons(const QString& projectFolder) {
    const auto set = chooseCandidate(projectFolder, QStringLiteral("appiconset"), 2);
    // An empty result covers both no icon set and a set without PNG files; findProjectIcon moves
    // on to the next source in either case.
    if (!set) return {};
    QStringList files;
    for (const QFileInfo& entry : allEntries(*set)) {
        if (entry.suffix().toLower() == QLatin1String("png")) files.append(entry.filePath());
    }
    return files;
}

std::optional<QByteArray> iconComposerIcon(const QString& projectFolder) {
    const auto icon = chooseCandidate(projectFolder, QStringLiteral("icon"), 1);
    if (!icon) return std::nullopt;
    const QString tool = toolPath(Tool::Ictool);
    const QFileInfo toolInfo(tool);
    // Checked before a temporary path is requested, so a machine without the tool leaves this
    // function early.
    if (!toolInfo.isFile() || !toolInfo.isExecutable()) return std::nullopt;

    QString output;
    try {
        output = paths::tempFilePath(QStringLiteral("icon-"), QStringLiteral(".png"));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Declared before the tool runs, so the exported file is removed on every return below,
    // including failed runs. The bytes are in memory by then.
    struct RemoveFile {
        QString path;
        ~RemoveFile() { QFile::remove(path); }
    } removeOutput{output};

    ProcessSpec spec;
    spec.program = tool;
    spec.arguments = {*icon, QStringLiteral("--export-image"), QStringLiteral("--output-file"), output,
                      QStringLiteral("--platform"), QStringLiteral("iOS"), QStringLiteral("--rendition"),
                      QStringLiteral("Default"), QStringLiteral("--width"), QString::number(kIconPixels),
                      QStringLiteral("--height"), QString::number(kIconPixels), QStringLiteral("--scale"),
                      QStringLiteral("1")};
    spec.standardOutput = ProcessSpec::Output::Null;
    spec.standardError = ProcessSpec::Output::Null;
    try {
        if (!runProcess(spec).ok()) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const auto bytes = readFile(output);
    if (!bytes) return std::nullopt;
    // The export is decoded and encoded again, so output that is no readable image gives an absent
    // result instead of being passed on.
    return pngFromLargestImage(*bytes, kIconPixels);
}

QStringList appBundleIcons(const QString& appBundle) {
    QStringList icons;
    // iOS apps keep loose icon files at the top of the bundle, macOS apps in Contents/Resources. A
    // folder that is missing adds nothing.
    for (const QString& folder : {appBundle, appBundle + QStringLiteral("/Contents/Resources")}) {
        for (const QFileInfo& entry : allEntries(folder)) {
            const QString suffix = entry.suffix().toLower();
            if (entry.fileName().startsWith(QLatin1String("AppIcon")) &&
                (suffix == QLatin1String("png") || suffix == QLatin1String("icns")))
                icons.append(entry.filePath());
        }
    }
    return icons;
}

QStringList derivedDataIcons(const QString& projectFolder) {
    const QString derivedData = paths::home() + QStringLiteral("/Library/Developer/Xcode/DerivedData");
    QStringList apps;
    for (const QFileInfo& entry : allEntries(derivedData)) {
        const auto workspace = propertyListString(entry.filePath() + QStringLiteral("/info.plist"), "WorkspacePath");
        // The build folder belongs to this project when its workspace or project file lies
        // directly in projectFolder. This compares text, so projectFolder must come without a
        // trailing slash and spelled as Xcode recorded it.
        if (!workspace || parentPath(*workspace) != projectFolder) continue;
        for (const QFileInfo& configuration : allEntries(entry.filePath() + QStringLiteral("/Build/Products"))) {
            for (const QFileInfo& item : allEntries(configuration.filePath())) {
                if (item.suffix() == QLatin1String("app")) apps.append(item.filePath());
            }
        }
    }
    if (apps.isEmpty()) return {};
    QString chosen = apps.first();
    qint64 chosenSize = bundleSize(chosen);
    for (qsizetype i = 1; i < apps.size(); ++i) {
        const qint64 size = bundleSize(apps[i]);
        // Several configurations may each hold an app; the strict comparison keeps the first one
        // listed when sizes are equal.
        if (size > chosenSize) {
            chosen = apps[i];
            chosenSize = size;
        }
    }
    return appBundleIcons(chosen);
}

std::optional<QByteArray> findProjectIcon(const QString& projectFolder) {
    QStringList files = assetCatalogIcons(projectFolder);
    if (files.isEmpty()) {
        // The export already has its final size and format, so it skips the width comparison
        // below.
        if (auto exported = iconComposerIcon(projectFolder)) return exported;
        files = derivedDataIcons(projectFolder);
        if (files.isEmpty()) return std::nullopt;
    }
    std::optional<QByteArray> chosen;
    // Starting below 0 lets the first file that can be opened win even with width 0. A later file
    // with a real width replaces it; otherwise the final conversion decides whether there is a
    // result.
    int chosenWidth = -1;
    for (const QString& file : files) {
        auto bytes = readFile(file);
        if (!bytes) continue;
        const int width = largestImageWidth(*bytes);
        if (width > chosenWidth) {
            chosen = std::move(bytes);
            chosenWidth = width;
        }
    }
    if (!chosen) return std::nullopt;
    return pngFromLargestImage(*chosen, kIconPixels);
}

} // namespace pontavo::ProjectIcon
