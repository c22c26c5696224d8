/*
 * Checks how XcodeRunner picks the project container, collects schemes and destinations, and turns
 * the result into JSON. Most tests prepare the fake tools' output or exit status, call options()
 * or destinations(), and compare the result with the expected lists; some then read the call log
 * for the exact arguments. The constants kMac, kDevices and kSimulators hold what is expected when
 * a test leaves the device tools' output alone. Several tests end by looking for leftover
 * "devices-" files in the temporary folder.
 */
#include "workspace/xcode/XcodeFakeTools.h"

#include "workspace/xcode/XcodeRunner.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace pontavo;
using namespace pontavo::test;

namespace {

using Destination = XcodeOptions::Destination;

class XcodeOptionsTest : public XcodeFakeTest {
protected:
    // Creates the entries as folders, which is what Xcode projects and workspaces are on disk, and
    // returns the folder to pass to XcodeRunner.
    QString project(const QStringList& entries) {
        const QString dir = projectFolder();
        for (const QString& e : entries) QDir().mkpath(dir + u'/' + e);
        return dir;
    }
};

// These lists are tied to the default output of the fake scripts: a test that sets no output of
// its own expects exactly them, so both have to change together.
const Destination kMac{"mac", "Dieser Mac", "mac", "macOS"};
const std::vector<Destination> kDevices{
    {"DEV-1", "Annas iPhone", "device", "iOS 18.1"},
    {"DEV-2", "Altes iPad", "device", "iPadOS 17.0 · nicht verbunden"},
};
const std::vector<Destination> kSimulators{
    {"SIM-180-A", "iPhone 16 Pro", "simulator", "iOS 18.0 · läuft"},
    {"SIM-180-B", "iPad Air", "simulator", "iOS 18.0"},
    {"SIM-175", "iPhone 15", "simulator", "iOS 17.5"},
};

// Keeps the order of the parts, which matters because vectors are compared element by element: the
// Mac first, then devices, then simulators.
std::vector<Destination> concat(std::initializer_list<std::vector<Destination>> parts) {
    std::vector<Destination> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(XcodeOptionsTest, ContainerPrefersTheFirstWorkspaceThenTheFirstProject) {
    // A workspace wins over a project whatever their names, and among several of one kind the
    // first by name wins, so B.xcworkspace beats both Z.xcworkspace and A.xcodeproj. A leading dot
    // does not rule an entry out.
    const std::vector<std::pair<QStringList, QString>> cases{
        {{"App.xcodeproj", "App.xcworkspace"}, "App.xcworkspace"},
        {{"B.xcodeproj", "A.xcodeproj"}, "A.xcodeproj"},
        {{"Z.xcworkspace", "B.xcworkspace", "A.xcodeproj"}, "B.xcworkspace"},
        {{".Versteckt.xcworkspace", "App.xcodeproj"}, ".Versteckt.xcworkspace"},
    };
    for (const auto& [entries, expected] : cases) {
        // Each case gets a folder named after its expected result, so the expected names have to
        // differ; otherwise two cases would mix their entries.
        const QString dir = root() + QStringLiteral("/c-") + expected;
        for (const QString& e : entries) QDir().mkpath(dir + u'/' + e);
        EXPECT_EQ(XcodeRunner::container(dir), expected);
    }
    // A plain file with an upper-case suffix must not be taken for a project, so this folder
    // counts as having none.
    writeFile(root() + QStringLiteral("/leer/App.XCODEPROJ"), {});
    writeFile(root() + QStringLiteral("/leer/README.md"), {});
    // A folder without a container and a folder that does not exist have to end in the same
    // failure text.
    for (const QString& dir : {root() + QStringLiteral("/leer"), root() + QStringLiteral("/fehlt")}) {
        try {
            XcodeRunner::container(dir);
            // ADD_FAILURE records the error and lets the loop go on to the second folder, where
            // FAIL would leave the test.
            ADD_FAILURE() << "no failure for " << dir.toStdString();
        } catch (const XcodeRunner::Failure& f) {
            EXPECT_EQ(f.localizedDescription(), QStringLiteral("Im Projektordner liegt kein Xcode-Projekt oder -Workspace."));
        }
    }
}

TEST_F(XcodeOptionsTest, OptionsListSchemesOfTheWorkspaceAndEveryDestination) {
    const QString dir = project({"App.xcodeproj", "App.xcworkspace"});
    // The first line is a log message ahead of the JSON, so the listing has to be found behind
    // text that is not part of it.
    setOutput(QStringLiteral("xcodebuild-list"),
              "2025-01-01 xcodebuild[1:2] warning: Paketauflösung\n"
              "{\n  \"workspace\" : {\n    \"name\" : \"App\",\n    \"schemes\" : [\n      \"App\",\n      \"Widget\"\n    ]\n  }\n}\n");
    const XcodeOptions options = XcodeRunner::options(dir);
    EXPECT_EQ(options.container, QStringLiteral("App.xcworkspace"));
    EXPECT_EQ(options.schemes, (QStringList{QStringLiteral("App"), QStringLiteral("Widget")}));
    EXPECT_EQ(options.destinations, concat({{kMac}, kDevices, kSimulators}));

    const auto listing = callsOf(QStringLiteral("xcodebuild"));
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0], (QStringList{"-list", "-json", "-workspace", "App.xcworkspace"}));

    const auto xcrun = callsOf(QStringLiteral("xcrun"));
    // The order is checked as well: devicectl is logged before simctl.
    ASSERT_EQ(xcrun.size(), 2u);
    // Stops the test before index 4 is read from a shorter list.
    ASSERT_EQ(xcrun[0].size(), 5);
    EXPECT_EQ(xcrun[0].mid(0, 4), (QStringList{"devicectl", "list", "devices", "--json-output"}));
    // The file name differs from run to run, so only its folder, its prefix and its suffix are
    // compared.
    EXPECT_TRUE(xcrun[0][4].startsWith(paths::tempDir() + QStringLiteral("/devices-"))) << xcrun[0][4].toStdString();
    EXPECT_TRUE(xcrun[0][4].endsWith(QLatin1String(".json")));
    EXPECT_EQ(xcrun[1], (QStringList{"simctl", "list", "devices", "available", "-j"}));
    // The file that devicectl was told to write must be gone once options() has returned.
    EXPECT_TRUE(tempEntries(QStringLiteral("devices-")).isEmpty());
}

TEST_F(XcodeOptionsTest, SchemeListingShapes) {
    const QString dir = project({"App.xcodeproj"});
    // Only the first case yields schemes. An empty workspace list is final and does not fall back
    // to the project's schemes; a single entry that is not text, here the 3, empties the whole
    // list; a wrong type, broken JSON or no JSON at all gives an empty list and no exception.
    const std::vector<std::pair<QByteArray, QStringList>> cases{
        {"{\n  \"project\" : { \"schemes\" : [ \"App\", \"AppTests\" ] }\n}\n", {"App", "AppTests"}},
        {"{\n  \"workspace\" : { \"schemes\" : [] },\n  \"project\" : { \"schemes\" : [ \"Nein\" ] }\n}\n", {}},
        {"{\n  \"project\" : { \"schemes\" : [ \"App\", 3 ] }\n}\n", {}},
        {"{\n  \"project\" : [ \"App\" ]\n}\n", {}},
        {"{\n  \"project\" : { \"schemes\" : \n}\n", {}},
        {"keine Ausgabe\n", {}},
    };
    for (const auto& [out, schemes] : cases) {
        // Overwrites the output of the previous case, so each pass sees only its own listing.
        setOutput(QStringLiteral("xcodebuild-list"), out);
        const XcodeOptions options = XcodeRunner::options(dir);
        EXPECT_EQ(options.schemes, schemes) << out.toStdString();
        EXPECT_EQ(options.container, QStringLiteral("App.xcodeproj"));
    }
    // The log grows by one listing per case, so only the last call is looked at.
    EXPECT_EQ(callsOf(QStringLiteral("xcodebuild")).back(), (QStringList{"-list", "-json", "-project", "App.xcodeproj"}));
}

TEST_F(XcodeOptionsTest, FailedSchemeListingThrowsAfterTheDestinationsEnded) {
    const QString dir = project({"App.xcodeproj"});
    setOutput(QStringLiteral("xcodebuild-list"), "xcodebuild: error: 'App.xcodeproj' is damaged\n");
    // The listing fails through its exit status; its output then becomes the failure text, without
    // the trailing line break.
    setStatus(QStringLiteral("xcodebuild-list"), 74);
    try {
        XcodeRunner::options(dir);
        FAIL() << "no failure";
    } catch (const XcodeRunner::Failure& f) {
        EXPECT_EQ(f.localizedDescription(), QStringLiteral("xcodebuild: error: 'App.xcodeproj' is damaged"));
    }
    // Both device queries are in the log and the temporary file is gone by the time the exception
    // arrives, so the failed listing does not leave them half done.
    EXPECT_EQ(callsOf(QStringLiteral("xcrun")).size(), 2u);
    EXPECT_TRUE(tempEntries(QStringLiteral("devices-")).isEmpty());

    EXPECT_THROW(XcodeRunner::options(root() + QStringLiteral("/nichts")), XcodeRunner::Failure);
    // The count is still 1 from the failed listing above: a folder without a container is refused
    // before xcodebuild starts.
    EXPECT_EQ(callsOf(QStringLiteral("xcodebuild")).size(), 1u) << "no tool runs without a container";
}

TEST_F(XcodeOptionsTest, DestinationsSkipWhatTheirToolsCannotTell) {
    // A failing devicectl costs only the devices; the Mac and the simulators stay in the list.
    setStatus(QStringLiteral("devicectl-list"), 1);
    EXPECT_EQ(XcodeRunner::destinations(), concat({{kMac}, kSimulators}));

    // The status 1 from above would otherwise still apply, and the malformed JSON on the next line
    // would not be what is tested.
    writeFile(scenario() + QStringLiteral("/devicectl-list.status"), "0\n");
    // The device entry is a number where an object is expected, so it yields no destination.
    writeFile(scenario() + QStringLiteral("/devicectl-list.json"), "{ \"result\" : { \"devices\" : [ 1 ] } }");
    setStatus(QStringLiteral("simctl-list"), 2);
    EXPECT_EQ(XcodeRunner::destinations(), std::vector<Destination>{kMac});

    writeFile(scenario() + QStringLiteral("/devicectl-list.json"), "nicht json");
    setStatus(QStringLiteral("simctl-list"), 0);
    // simctl succeeds this time, but its runtime holds a text in place of a list of simulators,
    // which must be skipped without an error.
    setOutput(QStringLiteral("simctl-list"), "{\n  \"devices\" : { \"iOS-18\" : \"kaputt\" }\n}\n");
    EXPECT_EQ(XcodeRunner::destinations(), std::vector<Destination>{kMac});
    EXPECT_TRUE(tempEntries(QStringLiteral("devices-")).isEmpty());
}

TEST_F(XcodeOptionsTest, SimulatorRuntimesAreOrderedFilteredAndLabelled) {
    // Takes the devices out of the result, so that only the Mac stands ahead of the simulators.
    setStatus(QStringLiteral("devicectl-list"), 1);
    setOutput(QStringLiteral("simctl-list"),
              "{\n  \"devices\" : {\n"
              "    \"com.apple.CoreSimulator.SimRuntime.iOS-26-0\" : [ { \"udid\" : \"A\", \"name\" : \"iPhone 17\", \"state\" : \"Booted\" } ],\n"
              "    \"com.apple.CoreSimulator.SimRuntime.iOS-17-5-beta-2\" : [ { \"udid\" : \"B\", \"name\" : \"Beta\" } ],\n"
              "    \"com.apple.CoreSimulator.SimRuntime.iOS-18\" : [ { \"udid\" : \"C\", \"name\" : \"Kurz\", \"state\" : \"booted\" } ],\n"
              "    \"local.iOS\" : [ { \"udid\" : \"D\", \"name\" : \"Eigen\" } ],\n"
              "    \"com.apple.CoreSimulator.SimRuntime.tvOS-18-0\" : [ { \"udid\" : \"E\", \"name\" : \"Apple TV\" } ],\n"
              "    \"com.apple.CoreSimulator.SimRuntime.ios-18-0\" : [ { \"udid\" : \"F\", \"name\" : \"klein\" } ]\n"
              "  }\n}\n");
    // The runtimes come in descending order of their keys: "local.iOS" sorts above "com.apple…",
    // then 26, 18 and 17. The tvOS runtime and the one spelled "ios" are dropped. iOS-17-5-beta-2
    // is labelled "iOS 17.5", while a key without the usual prefix is shown whole. The state has
    // to read "Booted" exactly, so "booted" adds no "läuft".
    const std::vector<Destination> expected{
        kMac,
        {"D", "Eigen", "simulator", "local.iOS"},
        {"A", "iPhone 17", "simulator", "iOS 26.0 · läuft"},
        {"C", "Kurz", "simulator", "iOS 18"},
        {"B", "Beta", "simulator", "iOS 17.5"},
    };
    EXPECT_EQ(XcodeRunner::destinations(), expected);
}

TEST_F(XcodeOptionsTest, OptionsJson) {
    XcodeOptions options{"App.xcodeproj", {}, {kMac}};
    const QJsonDocument doc = QJsonDocument::fromJson(XcodeRunner::optionsJSON(options));
    ASSERT_TRUE(doc.isObject());
    const QJsonObject top = doc.object();
    EXPECT_EQ(top.value("container").toString(), QStringLiteral("App.xcodeproj"));
    // Checked on its own because toArray() also returns an empty array for a missing key, which
    // would satisfy the next line.
    ASSERT_TRUE(top.value("schemes").isArray());
    EXPECT_TRUE(top.value("schemes").toArray().isEmpty());
    EXPECT_EQ(top.value("destinations").toArray(),
              (QJsonArray{QJsonObject{{"id", "mac"}, {"name", "Dieser Mac"}, {"kind", "mac"}, {"detail", "macOS"}}}));
    // The JSON has to stay on one line.
    EXPECT_FALSE(XcodeRunner::optionsJSON(options).contains('\n'));

    // The second round has text outside ASCII in a scheme name and in a destination's detail; both
    // must come back unchanged.
    options.schemes = {"App", "Ümlaut"};
    options.destinations.push_back(kSimulators[0]);
    const QJsonObject again = QJsonDocument::fromJson(XcodeRunner::optionsJSON(options)).object();
    EXPECT_EQ(again.value("schemes").toArray(), (QJsonArray{"App", "Ümlaut"}));
    // Index 1 is the simulator just added, since kMac is still at 0.
    EXPECT_EQ(again.value("destinations").toArray().at(1).toObject().value("detail").toString(),
              QStringLiteral("iOS 18.0 · läuft"));
}

} // namespace
