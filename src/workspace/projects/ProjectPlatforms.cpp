/*
 * Works out which Apple platforms a project builds for. Project files are picked from the folder's
 * entries or from a workspace's references, and xcodebuild is asked for the build settings of each
 * under a time limit. Their platforms are merged; when that yields nothing, the text of
 * Package.swift is searched instead. Failures along the way count as no platforms found, and the
 * result comes in the fixed order of knownPlatforms.
 */
#include "workspace/projects/ProjectPlatforms.h"

#include "platform/Files.h"
#include "platform/Tools.h"
#include "workspace/xcode/JobRunner.h"
#include "workspace/xcode/XcodeRunner.h"

#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pontavo::ProjectPlatforms {

namespace {

// The values must be spelled as in knownPlatforms, or detectPlatforms would drop them when it
// orders the result.
const QHash<QString, QString>& sdkPlatforms() {
    static const QHash<QString, QString> map{{QStringLiteral("iphoneos"), QStringLiteral("iOS")},
                                             {QStringLiteral("macosx"), QStringLiteral("macOS")},
                                             {QStringLiteral("watchos"), QStringLiteral("watchOS")},
                                             {QStringLiteral("appletvos"), QStringLiteral("tvOS")},
                                             {QStringLiteral("xros"), QStringLiteral("visionOS")}};
    return map;
}

// Cancels a runner once the limit has passed, unless it is disarmed first; the destructor
// disarms and waits for its thread, so it never fires after the probe has returned.
class CancelAfter {
public:
    // The runner is held by reference and must outlive this object.
    CancelAfter(JobRunner& runner, std::chrono::milliseconds limit)
        : m_thread([this, &runner, limit] {
              std::unique_lock lock(m_mutex);
              // The flag is tested before waiting and again at the limit, so disarming early is
              // noticed even if the thread has not begun to wait.
              if (!m_wake.wait_for(lock, limit, [this] { return m_disarmed; })) {
                  // Released first, so the runner is cancelled without this mutex held.
                  lock.unlock();
                  runner.cancel();
              }
          }) {}
    ~CancelAfter() {
        {
            std::lock_guard lock(m_mutex);
            // Set under the mutex, so the change cannot fall between the thread's test of the flag
            // and its sleep, where the wake-up would be lost.
            m_disarmed = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    CancelAfter(const CancelAfter&) = delete;
    CancelAfter& operator=(const CancelAfter&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_disarmed = false;
    std::thread m_thread; // last: starts once the members above exist
};

} // namespace

const QStringList& knownPlatforms() {
    static const QStringList names{QStringLiteral("iOS"), QStringLiteral("macOS"), QStringLiteral("watchOS"),
                                   QStringLiteral("tvOS"), QStringLiteral("visionOS")};
    return names;
}

QStringList xcodeProjectCandidates(const QString& projectFolder, const QStringList& entryNames) {
    QStringList projects;
    for (const QString& name : entryNames) {
        if (name.endsWith(QLatin1String(".xcodeproj"))) projects.append(name);
    }
    // Project files in the folder itself win; a workspace is read when there are none.
    if (!projects.isEmpty()) return projects;

    const auto workspace = std::find_if(entryNames.begin(), entryNames.end(),
                                        [](const QString& n) { return n.endsWith(QLatin1String(".xcworkspace")); });
    if (workspace == entryNames.end()) return {};
    const auto contents = readUtf8File(projectFolder + u'/' + *workspace + QStringLiteral("/contents.xcworkspacedata"));
    if (!contents) return {};

    QStringList references;
    const QStringList pieces = contents->split(QStringLiteral("location = \"group:"));
    // The first piece is the text before any reference, so the loop starts at 1. A piece beginning
    // with App/App.xcodeproj"> is cut at the quote to "App/App.xcodeproj".
    for (qsizetype i = 1; i < pieces.size(); ++i) {
        const QString reference = pieces[i].section(u'"', 0, 0);
        if (reference.endsWith(QLatin1String(".xcodeproj")) && !reference.startsWith(QLatin1String("Pods/")))
            references.append(reference);
    }
    // For "App.xcworkspace" a reference to "App.xcodeproj" in any folder is taken alone, which
    // saves probing the others.
    const QString namedLikeIt = QFileInfo(*workspace).completeBaseName() + QStringLiteral(".xcodeproj");
    for (const QString& reference : references) {
        if (QFileInfo(reference).fileName() == namedLikeIt) return {reference};
    }
    // Each candidate costs an xcodebuild run, so of three references just the first two are
    // probed.
    return references.mid(0, 2);
}

// An empty set can mean a failed run, unusable output or no known platform; the caller does not
// tell them apart.
QSet<QString> buildSettingsPlatforms(const QString& project, const QString& projectFolder,
                                     std::chrono::milliseconds probeLimit) {
    JobRunner runner(true);
    runner.setEchoesCommands(false);
    int status;
    {
        // The inner scope ends the timer and joins its thread before the log is read.
        CancelAfter limit(runner, probeLimit);
        try {
            status = runner.run(toolPath(Tool::Xcodebuild),
                                {QStringLiteral("-project"), project, QStringLiteral("-alltargets"),
                                 QStringLiteral("-showBuildSettings"), QStringLiteral("-json")},
                                projectFolder);
        } catch (const std::exception&) {
            return {};
        }
    }
    if (status != 0) return {};

    const auto block = XcodeRunner::jsonBlock(runner.log().text(), u'[');
    if (!block) return {};
    const QJsonDocument doc = QJsonDocument::fromJson(*block);
    if (!doc.isArray()) return {};
    const QJsonArray entries = doc.array();
    // One entry that is no object discards the whole output, while an entry without a settings
    // object is merely skipped below.
    if (!std::all_of(entries.begin(), entries.end(), [](const QJsonValue& v) { return v.isObject(); })) return {};

    QSet<QString> found;
    for (const QJsonValue& entry : entries) {
        const QJsonValue settingsValue = entry.toObject().value(QStringLiteral("buildSettings"));
        if (!settingsValue.isObject()) continue;
        const QJsonObject settings = settingsValue.toObject();
        const QString productType = settings.value(QStringLiteral("PRODUCT_TYPE")).toString();
        // Test targets are passed over so that their platforms do not count as the app's. A target
        // without a product type is kept.
        if (productType.contains(QLatin1String("unit-test")) || productType.contains(QLatin1String("ui-testing")))
            continue;
        const QStringList sdks =
            settings.value(QStringLiteral("SUPPORTED_PLATFORMS")).toString().split(u' ', Qt::SkipEmptyParts);
        for (const QString& sdk : sdks) {
            // Names not in the table, such as simulators, are ignored: "iphoneos iphonesimulator"
            // yields iOS once.
            const auto it = sdkPlatforms().constFind(sdk);
            if (it != sdkPlatforms().constEnd()) found.insert(*it);
        }
    }
    return found;
}

// Looks for platform calls in the manifest's text without evaluating it: ".iOS(.v17)" contains
// ".iOS(" and gives iOS.
QSet<QString> packagePlatforms(const QString& manifest) {
    QSet<QString> found;
    for (const QString& platform : knownPlatforms()) {
        if (manifest.contains(u'.' + platform + u'(')) found.insert(platform);
    }
    return found;
}

QStringList detectPlatforms(const QString& projectFolder, std::chrono::milliseconds probeLimit) {
    QStringList names = folderEntryNames(projectFolder);
    // Sorting fixes which workspace is found first, whatever order the folder listing has.
    std::sort(names.begin(), names.end());

    QSet<QString> found;
    for (const QString& candidate : xcodeProjectCandidates(projectFolder, names))
        found.unite(buildSettingsPlatforms(candidate, projectFolder, probeLimit));
    // Also reached when every probe failed or ran out of time, not just when there is no Xcode
    // project.
    if (found.isEmpty()) {
        if (const auto manifest = readUtf8File(projectFolder + QStringLiteral("/Package.swift")))
            found = packagePlatforms(*manifest);
    }
    QStringList ordered;
    // The set has no order of its own; walking the known names turns macOS and iOS into iOS, macOS
    // on every run.
    for (const QString& platform : knownPlatforms()) {
        if (found.contains(platform)) ordered.append(platform);
    }
    return ordered;
}

} // namespace pontavo::ProjectPlatforms
