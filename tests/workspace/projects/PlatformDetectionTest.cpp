/*
 * Tests how the platforms of a project are worked out. Xcode projects are picked from a folder
 * listing or from a workspace, each is probed with xcodebuild, and the supported platforms of its
 * targets are merged; if that yields none, Package.swift is read instead. The steps are tested
 * separately first and then together through detectPlatforms. A replacement xcodebuild answers
 * from the scenario folder, which also sets its exit status and delay, and its recorded calls show
 * which projects were probed and in what order.
 */
#include "workspace/xcode/XcodeFakeTools.h"

#include "workspace/projects/ProjectPlatforms.h"

using namespace pontavo;
using namespace pontavo::test;
using namespace std::chrono_literals;

namespace {

class PlatformDetectionTest : public XcodeFakeTest {
protected:
    // Writes a workspace in Xcode's XML form; `name` includes the suffix, and the references are
    // relative to the folder that holds the workspace.
    void workspace(const QString& dir, const QString& name, const QStringList& references) const {
        QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Workspace\n   version = \"1.0\">\n";
        for (const QString& r : references)
            xml += "   <FileRef\n      location = \"group:" + r.toUtf8() + "\">\n   </FileRef>\n";
        xml += "</Workspace>\n";
        writeFile(dir + u'/' + name + QStringLiteral("/contents.xcworkspacedata"), xml);
    }
};

// Text stands before and after the JSON array, so the caller has to find the array in the output
// instead of parsing all of it.
QByteArray settings(const std::vector<std::pair<const char*, const char*>>& targets) {
    QByteArray out = "Command line invocation:\n    xcodebuild -showBuildSettings\n[\n";
    for (size_t i = 0; i < targets.size(); ++i) {
        out += QByteArray("  {\n    \"buildSettings\" : {\n      \"PRODUCT_TYPE\" : \"") + targets[i].first +
               "\",\n      \"SUPPORTED_PLATFORMS\" : \"" + targets[i].second + "\"\n    }\n  }";
        // JSON allows no comma after the last element.
        out += i + 1 < targets.size() ? ",\n" : "\n";
    }
    return out + "]\nwarning: done\n";
}

TEST_F(PlatformDetectionTest, ProjectCandidates) {
    const QString dir = madeFolder("p");
    workspace(dir, "App.xcworkspace", {"Pods/Pods.xcodeproj", "Lib/Lib.xcodeproj", "App/App.xcodeproj", "App/Other.xcodeproj"});
    workspace(dir, "Drei.xcworkspace", {"A/A.xcodeproj", "Notes.md", "B/B.xcodeproj", "C/C.xcodeproj"});
    workspace(dir, "Pods.xcworkspace", {"Pods/Pods.xcodeproj"});
    // Not UTF-8 (a Latin-1 "ä"): unreadable, so it names no project.
    writeFile(dir + "/Latin1.xcworkspace/contents.xcworkspacedata",
              "<Workspace>\n   <FileRef\n      location = \"group:M\xe4rz/Latin1.xcodeproj\">\n   </FileRef>\n</Workspace>\n");
    // Projects in the listing win over workspaces. Otherwise the first workspace is read: a
    // project with the workspace's own name is taken alone, as with App, and without one the first
    // two projects are taken, so C is dropped for Drei. References into Pods and files that are no
    // projects do not count.
    const std::vector<std::pair<QStringList, QStringList>> cases{
        {{"App.xcworkspace", "B.xcodeproj", "Z.xcodeproj"}, {"B.xcodeproj", "Z.xcodeproj"}},
        {{"App.xcworkspace", "Drei.xcworkspace", "README.md"}, {"App/App.xcodeproj"}},
        {{"Drei.xcworkspace", "App.xcworkspace"}, {"A/A.xcodeproj", "B/B.xcodeproj"}},
        {{"Pods.xcworkspace"}, {}},
        {{"Fehlt.xcworkspace"}, {}},
        {{"Latin1.xcworkspace"}, {}},
        {{"Package.swift", "Sources"}, {}},
    };
    for (const auto& [names, expected] : cases)
        EXPECT_EQ(ProjectPlatforms::xcodeProjectCandidates(dir, names), expected) << names.join(',').toStdString();
}

TEST_F(PlatformDetectionTest, BuildSettingsOfNonTestTargets) {
    const QString dir = madeFolder("p");
    setOutput("xcodebuild-settings",
              settings({{"com.apple.product-type.application", "iphoneos iphonesimulator"},
                        {"com.apple.product-type.bundle.unit-test", "macosx"},
                        {"com.apple.product-type.bundle.ui-testing", "appletvos"},
                        {"com.apple.product-type.application.watchapp2", "watchos  watchsimulator"},
                        {"com.apple.product-type.framework", "xros xrsimulator linux"}}));
    EXPECT_EQ(ProjectPlatforms::buildSettingsPlatforms("App.xcodeproj", dir),
              (QSet<QString>{"iOS", "watchOS", "visionOS"}));
    EXPECT_EQ(callsOf("xcodebuild").back(),
              (QStringList{"-project", "App.xcodeproj", "-alltargets", "-showBuildSettings", "-json"}));

    // In turn: usable output with a failing exit status, no JSON, broken JSON, and an array whose
    // element is not an object.
    const std::vector<std::pair<QByteArray, int>> empty{
        {settings({{"com.apple.product-type.application", "macosx"}}), 65},
        {"keine Einstellungen\n", 0},
        {"[\n  { \"buildSettings\" : \n]\n", 0},
        {"[\n  1\n]\n", 0},
    };
    for (const auto& [out, status] : empty) {
        setOutput("xcodebuild-settings", out);
        setStatus("xcodebuild-settings", status);
        EXPECT_TRUE(ProjectPlatforms::buildSettingsPlatforms("App.xcodeproj", dir).isEmpty()) << out.toStdString();
    }
    qputenv("PONTAVO_XCODEBUILD", QFile::encodeName(root() + QStringLiteral("/kein-xcodebuild")));
    EXPECT_TRUE(ProjectPlatforms::buildSettingsPlatforms("App.xcodeproj", dir).isEmpty());
}

TEST_F(PlatformDetectionTest, PackageManifest) {
    // The manifest is searched as text, not evaluated: an entry in a comment counts, while a space
    // before the bracket or different capitals prevent a match.
    EXPECT_EQ(ProjectPlatforms::packagePlatforms("platforms: [.macOS(.v14), .iOS(.v17)]"), (QSet<QString>{"iOS", "macOS"}));
    EXPECT_EQ(ProjectPlatforms::packagePlatforms("// .visionOS(.v1) im Kommentar zählt\n.tvOS (.v17) nicht"),
              (QSet<QString>{"visionOS"}));
    EXPECT_TRUE(ProjectPlatforms::packagePlatforms("platforms: [.ios(.v17)]").isEmpty());
}

TEST_F(PlatformDetectionTest, DetectPlatformsInOrderWithTheManifestAsFallback) {
    const QString two = madeFolder("zwei");
    // B is created before A, yet A is probed first below, so the probe order does not follow
    // creation.
    QDir().mkpath(two + "/B.xcodeproj");
    QDir().mkpath(two + "/A.xcodeproj");
    // Neither the workspace's project nor the manifest's watchOS may appear in the result, because
    // the folder has projects of its own and they yield platforms.
    workspace(two, "App.xcworkspace", {"C/C.xcodeproj"});
    writeFile(two + "/Package.swift", ".watchOS(.v10)");
    setOutput("xcodebuild-settings-A", settings({{"com.apple.product-type.application", "macosx"}}));
    setOutput("xcodebuild-settings-B", settings({{"com.apple.product-type.application", "iphoneos"},
                                                 {"com.apple.product-type.application", "xros"}}));
    // The result has a fixed order and not that of discovery: macOS comes from A, which is probed
    // first, but stands after iOS.
    EXPECT_EQ(ProjectPlatforms::detectPlatforms(two), (QStringList{"iOS", "macOS", "visionOS"}));
    const auto probes = callsOf("xcodebuild");
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_EQ(probes[0][1], QStringLiteral("A.xcodeproj"));
    EXPECT_EQ(probes[1][1], QStringLiteral("B.xcodeproj"));

    const QString package = madeFolder("paket");
    writeFile(package + "/Package.swift", "platforms: [.macOS(.v14), .iOS(.v17)]");
    EXPECT_EQ(ProjectPlatforms::detectPlatforms(package), (QStringList{"iOS", "macOS"}));
    // The literal is split because a hex escape takes in all hex digits that follow, and the `e`
    // would become part of it.
    writeFile(package + "/Package.swift", "// Gr\xfc\xdf" "e\nplatforms: [.macOS(.v14), .iOS(.v17)]");
    EXPECT_TRUE(ProjectPlatforms::detectPlatforms(package).isEmpty()) << "a manifest that is not UTF-8 is unreadable";

    const QString unknownSdk = madeFolder("unbekannt");
    QDir().mkpath(unknownSdk + "/App.xcodeproj");
    writeFile(unknownSdk + "/Package.swift", "platforms: [.iOS(.v17)]");
    // The probe succeeds but names no known platform, which leads to the manifest just as a failed
    // probe does.
    setOutput("xcodebuild-settings-App", settings({{"com.apple.product-type.application", "driverkit"}}));
    EXPECT_EQ(ProjectPlatforms::detectPlatforms(unknownSdk), QStringList{"iOS"});

    EXPECT_TRUE(ProjectPlatforms::detectPlatforms(root() + "/fehlt").isEmpty());
}

// The probe is cut off after its limit (25 s in use, shortened here) and counts as none.
TEST_F(PlatformDetectionTest, HangingProbeIsInterruptedAndTheManifestRead) {
    const QString dir = madeFolder("haengt");
    QDir().mkpath(dir + "/App.xcodeproj");
    writeFile(dir + "/Package.swift", ".tvOS(.v17)");
    // The probe would report macOS if it were allowed to finish, so tvOS below proves that the
    // manifest was used.
    setOutput("xcodebuild-settings", settings({{"com.apple.product-type.application", "macosx"}}));
    setSleep("xcodebuild-settings", 60);
    EXPECT_EQ(ProjectPlatforms::detectPlatforms(dir, 300ms), QStringList{"tvOS"});
    // A probe that was cut off is not tried again.
    EXPECT_EQ(callsOf("xcodebuild").size(), 1u);
    EXPECT_EQ(ProjectPlatforms::kProbeLimit, 25s);

    // A probe that ends in time is not interrupted afterwards, even with a short limit.
    QFile::remove(scenario() + "/xcodebuild-settings.sleep");
    // With the delay file gone the tool answers at once, and the same settings now give macOS.
    EXPECT_EQ(ProjectPlatforms::buildSettingsPlatforms("App.xcodeproj", dir, 2s), QSet<QString>{"macOS"});
}

} // namespace
