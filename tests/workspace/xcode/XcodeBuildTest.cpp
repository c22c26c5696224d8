/*
 * Runs XcodeRunner::buildOrRun and appProduct against fake command line tools and compares the
 * exact commands, the result and the log. A "run" builds first, then asks xcodebuild for the
 * settings to find the app and its bundle id, then opens, or installs and launches, the app on the
 * destination. A step that fails ends the chain, so the recorded calls show how far it got. The
 * fakes take their behaviour from files in the scenario folder, which have to be in place before
 * the call under test.
 */
#include "workspace/xcode/XcodeFakeTools.h"

#include "platform/Process.h"
#include "workspace/xcode/XcodeRunner.h"

#include <future>
#include <map>

using namespace pontavo;
using namespace pontavo::test;
using namespace std::chrono_literals;

namespace {

class XcodeBuildTest : public XcodeFakeTest {
protected:
    void SetUp() override {
        XcodeFakeTest::SetUp();
        m_root = projectFolder();
    }
    QString m_root;
};

// The fake's standard settings output leads to this one path for every destination, which is why
// the Mac rows open it as well.
const QString kAppPath = QStringLiteral("/Build/Products/Debug-iphoneos/App.app");

TEST_F(XcodeBuildTest, StepsPerActionAndKind) {
    using Calls = std::vector<QStringList>;
    // The calls are the complete expected list in order, so a step too many fails a row just as a
    // missing one does.
    struct Case {
        const char* name;
        QString action, container, destination, kind;
        std::map<QString, int> statuses;
        bool result;
        Calls calls;
        std::map<QString, int> kills = {}; // tools that die by this signal
    };
    // The container's extension picks the flag: App.xcodeproj goes with -project, App.xcworkspace
    // with -workspace. The destination is platform=macOS for the kind "mac" and id= plus the given
    // id for simulators and devices.
    const QStringList proj{"xcodebuild", "-project", "App.xcodeproj", "-scheme", "App", "-destination"};
    const QStringList work{"xcodebuild", "-workspace", "App.xcworkspace", "-scheme", "App", "-destination"};
    const auto settings = [](const QStringList& head, const QString& dest) {
        return head + QStringList{dest, "-showBuildSettings", "-json"};
    };
    // In a row with result false the last call listed is the one that failed. Booting is the
    // exception to "non-zero fails": status 149 stands for a simulator that is already booted and
    // the run goes on to install, while 148 stops it. A tool killed by a signal counts as failed
    // like one with an error status, and an action other than "test" or "run" builds.
    const std::vector<Case> cases{
        {"build on this Mac", "build", "App.xcodeproj", "mac", "mac", {}, true, {proj + QStringList{"platform=macOS", "build"}}},
        {"failed build", "build", "App.xcodeproj", "mac", "mac", {{"xcodebuild-build", 65}}, false,
         {proj + QStringList{"platform=macOS", "build"}}},
        {"test on a simulator", "test", "App.xcworkspace", "SIM-1", "simulator", {}, true, {work + QStringList{"id=SIM-1", "test"}}},
        {"unknown action builds", "analyse", "App.xcodeproj", "DEV-1", "device", {}, true, {proj + QStringList{"id=DEV-1", "build"}}},
        {"run on this Mac", "run", "App.xcodeproj", "mac", "mac", {}, true,
         {proj + QStringList{"platform=macOS", "build"}, settings(proj, "platform=macOS"), {"open", kAppPath}}},
        {"run on a booted simulator", "run", "App.xcworkspace", "SIM-1", "simulator", {{"simctl-boot", 149}}, true,
         {work + QStringList{"id=SIM-1", "build"}, settings(work, "id=SIM-1"), {"xcrun", "simctl", "boot", "SIM-1"},
          {"xcrun", "simctl", "install", "SIM-1", kAppPath}, {"xcrun", "simctl", "launch", "SIM-1", "com.example.app"}}},
        {"run on a simulator that will not boot", "run", "App.xcodeproj", "SIM-1", "simulator", {{"simctl-boot", 148}}, false,
         {proj + QStringList{"id=SIM-1", "build"}, settings(proj, "id=SIM-1"), {"xcrun", "simctl", "boot", "SIM-1"}}},
        {"run on a simulator whose launch fails", "run", "App.xcodeproj", "SIM-1", "simulator", {{"simctl-launch", 1}}, false,
         {proj + QStringList{"id=SIM-1", "build"}, settings(proj, "id=SIM-1"), {"xcrun", "simctl", "boot", "SIM-1"},
          {"xcrun", "simctl", "install", "SIM-1", kAppPath}, {"xcrun", "simctl", "launch", "SIM-1", "com.example.app"}}},
        {"run on a device", "run", "App.xcodeproj", "DEV-1", "device", {}, true,
         {proj + QStringList{"id=DEV-1", "build"}, settings(proj, "id=DEV-1"),
          {"xcrun", "devicectl", "device", "install", "app", "--device", "DEV-1", kAppPath},
          {"xcrun", "devicectl", "device", "process", "launch", "--device", "DEV-1", "--terminate-existing", "com.example.app"}}},
        {"run on a device whose install fails", "run", "App.xcodeproj", "DEV-1", "device", {{"devicectl-install", 1}}, false,
         {proj + QStringList{"id=DEV-1", "build"}, settings(proj, "id=DEV-1"),
          {"xcrun", "devicectl", "device", "install", "app", "--device", "DEV-1", kAppPath}}},
        {"run that fails to open", "run", "App.xcodeproj", "mac", "mac", {{"open", 1}}, false,
         {proj + QStringList{"platform=macOS", "build"}, settings(proj, "platform=macOS"), {"open", kAppPath}}},
        {"build killed by a signal", "build", "App.xcodeproj", "mac", "mac", {}, false,
         {proj + QStringList{"platform=macOS", "build"}}, {{"xcodebuild-build", 9}}},
        {"run whose install is killed", "run", "App.xcodeproj", "SIM-1", "simulator", {}, false,
         {proj + QStringList{"id=SIM-1", "build"}, settings(proj, "id=SIM-1"), {"xcrun", "simctl", "boot", "SIM-1"},
          {"xcrun", "simctl", "install", "SIM-1", kAppPath}},
         {{"simctl-install", 15}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one scenario folder. Without this clean-up calls() would still hold the
        // commands of earlier rows, and the boot status 148 of one row would stop the next one
        // before its install.
        QFile::remove(scenario() + QStringLiteral("/calls.log"));
        for (const QString& f : QDir(scenario()).entryList({"*.status", "*.kill"})) QFile::remove(scenario() + u'/' + f);
        for (const auto& [key, status] : c.statuses) setStatus(key, status);
        for (const auto& [key, signal] : c.kills) setKilledBy(key, signal);
        // A new runner for each row starts with an empty log, so the marker checked below cannot
        // come from an earlier row.
        JobRunner job(false);
        EXPECT_EQ(XcodeRunner::buildOrRun(c.action, m_root, c.container, "App", c.destination, c.kind, job), c.result);
        EXPECT_EQ(calls(), c.calls);
        // The marker is a single log entry that itself begins with a line break. It is due only
        // when a run got past its build, which shows as more than one call.
        EXPECT_EQ(job.log().lines().contains(QStringLiteral("\n— Starten —")),
                  c.action == QLatin1String("run") && c.calls.size() > 1);
    }
}

TEST_F(XcodeBuildTest, RunLogShowsEachStepWithoutTheSettingsOutput) {
    JobRunner job(false);
    ASSERT_TRUE(XcodeRunner::buildOrRun("run", m_root, "App.xcodeproj", "App", "mac", "mac", job));
    const QString text = job.log().text();
    // Between the build's last line and `$ open` stands nothing but the marker: the settings query
    // leaves neither its command nor its JSON in the job log. The blank line is the marker's own
    // line break.
    EXPECT_EQ(text,
              QStringLiteral("$ xcodebuild -project App.xcodeproj -scheme App -destination platform=macOS build\n"
                             "Command line invocation:\n"
                             "CompileSwift normal arm64 /src/App/ContentView.swift\n"
                             "warning: a compiler warning\n"
                             "** BUILD SUCCEEDED **\n"
                             "\n— Starten —\n"
                             "$ open ") + kAppPath + QStringLiteral("\n"));
}

TEST_F(XcodeBuildTest, AppProductPicksTheFirstAppEntry) {
    // Only the last entry is usable. The first is a framework, Zahl.app has a number ("N" : 1)
    // among its settings, Halb.app lacks the bundle id, and "kaputt" is no object. Each is passed
    // over without an error, and the path is joined from directory and product name: "/B/Debug"
    // and "App.app" give "/B/Debug/App.app".
    const QByteArray frameworkThenApp =
        "warning: noise\n[\n"
        "  { \"buildSettings\" : { \"WRAPPER_EXTENSION\" : \"framework\", \"TARGET_BUILD_DIR\" : \"/B\", \"FULL_PRODUCT_NAME\" : \"Kit.framework\", \"PRODUCT_BUNDLE_IDENTIFIER\" : \"k\" } },\n"
        "  { \"buildSettings\" : { \"WRAPPER_EXTENSION\" : \"app\", \"TARGET_BUILD_DIR\" : \"/B\", \"FULL_PRODUCT_NAME\" : \"Zahl.app\", \"PRODUCT_BUNDLE_IDENTIFIER\" : \"z\", \"N\" : 1 } },\n"
        "  { \"buildSettings\" : { \"WRAPPER_EXTENSION\" : \"app\", \"TARGET_BUILD_DIR\" : \"/B\", \"FULL_PRODUCT_NAME\" : \"Halb.app\" } },\n"
        "  { \"buildSettings\" : \"kaputt\" },\n"
        "  { \"buildSettings\" : { \"WRAPPER_EXTENSION\" : \"app\", \"TARGET_BUILD_DIR\" : \"/B/Debug\", \"FULL_PRODUCT_NAME\" : \"App.app\", \"PRODUCT_BUNDLE_IDENTIFIER\" : \"com.x.app\" } }\n"
        "]\n";
    setOutput(QStringLiteral("xcodebuild-settings"), frameworkThenApp);
    EXPECT_EQ(XcodeRunner::appProduct(m_root, "App.xcworkspace", "App", "id=X"),
              (XcodeRunner::AppProduct{QStringLiteral("/B/Debug/App.app"), QStringLiteral("com.x.app")}));
    EXPECT_EQ(callsOf("xcodebuild").back(),
              (QStringList{"-workspace", "App.xcworkspace", "-scheme", "App", "-destination", "id=X", "-showBuildSettings", "-json"}));

    const QString unreadable = QStringLiteral("Die Build-Einstellungen ließen sich nicht lesen.");
    const QString noApp = QStringLiteral("Das Scheme baut keine App, die sich starten ließe.");
    // Two messages are kept apart. Output without a JSON block, with broken JSON or with an array
    // element that is no object is unreadable. A well-formed array without an app, even an empty
    // one, means that the scheme builds none.
    const std::vector<std::pair<QByteArray, QString>> failures{
        {"keine Einstellungen\n", unreadable},
        {"[\n  { \"buildSettings\" : \n]\n", unreadable},
        {"[\n  1\n]\n", unreadable},
        {"[\n  { \"buildSettings\" : { \"WRAPPER_EXTENSION\" : \"framework\" } }\n]\n", noApp},
        {"[\n]\n", noApp},
    };
    for (const auto& [out, text] : failures) {
        setOutput(QStringLiteral("xcodebuild-settings"), out);
        try {
            XcodeRunner::appProduct(m_root, "App.xcodeproj", "App", "platform=macOS");
            ADD_FAILURE() << "no failure for " << out.toStdString();
        } catch (const XcodeRunner::Failure& f) {
            EXPECT_EQ(f.localizedDescription(), text) << out.toStdString();
        }
    }

    // A failing settings step inside a run throws its output and starts no install.
    setOutput(QStringLiteral("xcodebuild-settings"), "xcodebuild: error: Scheme fehlt\n");
    setStatus(QStringLiteral("xcodebuild-settings"), 65);
    JobRunner job(false);
    try {
        // A failed build makes buildOrRun return false, but a failed settings query throws, so a
        // caller has to handle both.
        XcodeRunner::buildOrRun("run", m_root, "App.xcodeproj", "App", "SIM-1", "simulator", job);
        ADD_FAILURE() << "no failure";
    } catch (const XcodeRunner::Failure& f) {
        EXPECT_EQ(f.localizedDescription(), QStringLiteral("xcodebuild: error: Scheme fehlt"));
    }
    // For a simulator the first step after the settings is `xcrun simctl boot`, so no xcrun call
    // at all means that nothing was started.
    EXPECT_TRUE(callsOf("xcrun").empty());
    EXPECT_FALSE(job.log().text().contains(QLatin1String("Scheme fehlt"))) << "settings output stays out of the job log";
}

TEST_F(XcodeBuildTest, CancelDuringTheBuildStopsTheJob) {
    setSleep(QStringLiteral("xcodebuild-build"), 30);
    JobRunner job(false);
    auto done = std::async(std::launch::async, [&job, root = m_root] {
        return XcodeRunner::buildOrRun("run", root, "App.xcodeproj", "App", "mac", "mac", job);
    });
    // Waiting for the recorded call makes sure that the cancel meets a build in progress. The fake
    // sleeps for 30 s, so being done within 10 s is the cancel's work.
    ASSERT_TRUE(waitForCalls(1));
    job.cancel();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(done.get());
    EXPECT_TRUE(job.isCancelled());
    // One call means that the settings query was not started after the cancelled build, and the
    // result is a plain false, not an exception.
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_FALSE(job.log().lines().contains(QStringLiteral("\n— Starten —")));
}

TEST_F(XcodeBuildTest, LaunchErrorOfTheBuildPassesThrough) {
    // This variable names the xcodebuild to start. It is set after SetUp(), so it replaces
    // whatever was in force until then.
    qputenv("PONTAVO_XCODEBUILD", QFile::encodeName(root() + QStringLiteral("/kein-xcodebuild")));
    JobRunner job(false);
    EXPECT_THROW(XcodeRunner::buildOrRun("build", m_root, "App.xcodeproj", "App", "mac", "mac", job), ProcessLaunchError);
}

} // namespace
