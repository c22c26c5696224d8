/*
 * Runs the TestFlight upload against the fake xcodebuild and checks its two steps, an archive and
 * then an export that uploads. The tests compare the logged arguments, the job's log text and the
 * result, and then make sure that no "testflight-" folder is left, be it after success, failure,
 * cancelling or a tool that cannot be started. The cancelling cases run the upload on a second
 * thread, so the test can wait for a call to be logged before it cancels.
 */
#include "workspace/xcode/XcodeFakeTools.h"

#include "platform/Process.h"
#include "workspace/xcode/XcodeRunner.h"

#include <plist/plist.h>

#include <cstdlib>
#include <future>
#include <map>

using namespace pontavo;
using namespace pontavo::test;
using namespace std::chrono_literals;

namespace {

class XcodeTestFlightTest : public XcodeFakeTest {
protected:
    void SetUp() override {
        XcodeFakeTest::SetUp();
        m_root = projectFolder();
    }
    QString m_root;
};

// Reads a flat property list into a map so that it can be compared in one go. A value that is not
// text becomes "<kein Text>" and is not skipped, so a wrongly typed entry shows up in the
// comparison.
std::map<std::string, std::string> readStringDictionary(const QByteArray& bytes) {
    std::map<std::string, std::string> out;
    plist_t root = nullptr;
    plist_from_xml(bytes.constData(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root || plist_get_node_type(root) != PLIST_DICT) return out;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(root, &it);
    while (true) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(root, it, &key, &value);
        // libplist signals the end of the dictionary with a null key.
        if (!key) break;
        char* text = nullptr;
        if (plist_get_node_type(value) == PLIST_STRING) plist_get_string_val(value, &text);
        out[key] = text ? text : "<kein Text>";
        // Key and text are copies that libplist hands to the caller, while the value still belongs
        // to the root and goes with it.
        std::free(text);
        std::free(key);
    }
    std::free(it);
    plist_free(root);
    return out;
}

TEST_F(XcodeTestFlightTest, ArchivesThenUploadsAndCleansUp) {
    JobRunner job(false);
    ASSERT_TRUE(XcodeRunner::testFlight(m_root, "App.xcodeproj", "App", std::nullopt, job));

    const auto steps = callsOf("xcodebuild");
    ASSERT_EQ(steps.size(), 2u);
    const QStringList& archive = steps[0];
    // Guards the index below: the archive path is argument 7, after the three option pairs for
    // project, scheme and destination and the -archivePath option itself.
    ASSERT_EQ(archive.size(), 10);
    // The folder name differs per run, so it is taken from the first call. All further paths are
    // built from it, which also proves that both steps share one folder.
    const QString folder = QFileInfo(archive[7]).path();
    EXPECT_TRUE(QFileInfo(folder).fileName().startsWith(QLatin1String("testflight-")));
    EXPECT_EQ(QFileInfo(folder).path(), paths::tempDir());
    EXPECT_EQ(archive, (QStringList{"-project", "App.xcodeproj", "-scheme", "App", "-destination", "generic/platform=iOS",
                                    "-archivePath", folder + "/App.xcarchive", "-allowProvisioningUpdates", "archive"}));
    EXPECT_EQ(steps[1], (QStringList{"-exportArchive", "-archivePath", folder + "/App.xcarchive", "-exportOptionsPlist",
                                     folder + "/ExportOptions.plist", "-exportPath", folder + "/export",
                                     "-allowProvisioningUpdates"}));

    // The options are read from a copy in the scenario folder, because the original lies in the
    // temporary folder that is gone by now.
    QFile seen(scenario() + QStringLiteral("/ExportOptions.seen.plist"));
    ASSERT_TRUE(seen.open(QIODevice::ReadOnly));
    const QByteArray plist = seen.readAll();
    EXPECT_TRUE(plist.startsWith("<?xml")) << plist.toStdString();
    EXPECT_EQ(readStringDictionary(plist), (std::map<std::string, std::string>{
                                               {"method", "app-store-connect"}, {"destination", "upload"}, {"signingStyle", "automatic"}}));

    // The whole log is compared, so the order is fixed too: heading, command line and tool output
    // for each step. The mode lines require a folder open only to its owner (700) and an options
    // file that only the owner can read and write (600).
    EXPECT_EQ(job.log().text(),
              QStringLiteral("— Archivieren —\n$ xcodebuild ") + archive.join(u' ') +
                  QStringLiteral("\narchive folder mode 700\n** ARCHIVE SUCCEEDED **\n\n— Hochladen —\n$ xcodebuild ") +
                  steps[1].join(u' ') + QStringLiteral("\nexport options mode 600\nUpload succeeded.\n** EXPORT SUCCEEDED **\n"));
    EXPECT_TRUE(tempEntries("testflight-").isEmpty());
}

TEST_F(XcodeTestFlightTest, BuildNumberAndWorkspace) {
    JobRunner job(false);
    ASSERT_TRUE(XcodeRunner::testFlight(m_root, "App.xcworkspace", "App", QStringLiteral("42"), job));
    const auto steps = callsOf("xcodebuild");
    ASSERT_EQ(steps.size(), 2u);
    // One argument more than without a build number. The setting sits at index 9, and "archive"
    // moves to index 10.
    ASSERT_EQ(steps[0].size(), 11);
    EXPECT_EQ(steps[0].first(), QStringLiteral("-workspace"));
    EXPECT_EQ(steps[0][9], QStringLiteral("CURRENT_PROJECT_VERSION=42"));
    EXPECT_EQ(steps[0][10], QStringLiteral("archive"));
    // The export works from the archive alone and must not name the project or workspace again.
    EXPECT_FALSE(steps[1].contains(QStringLiteral("-workspace")));
    EXPECT_FALSE(steps[1].contains(QStringLiteral("App.xcworkspace")));
}

TEST_F(XcodeTestFlightTest, FailuresAndCancelsLeaveNoFolderBehind) {
    // One way for the upload to end early. The last two fields say how far it may get: one call
    // and no upload heading if the archive step stops it, two calls and the heading if the export
    // does.
    struct Case {
        const char* name;
        QString failingKey; // status 70
        QString sleepingKey; // cancelled while it runs
        size_t calls;
        bool uploadHeading;
    };
    const std::vector<Case> cases{
        {"archive fails", "xcodebuild-archive", "", 1, false},
        {"export fails", "xcodebuild-export", "", 2, true},
        {"cancelled while archiving", "", "xcodebuild-archive", 1, false},
        {"cancelled while uploading", "", "xcodebuild-export", 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the status and sleep files of the previous case and its call log as well, so the
        // count starts at zero.
        for (const QString& f : QDir(scenario()).entryList(QDir::Files)) QFile::remove(scenario() + u'/' + f);
        if (!c.failingKey.isEmpty()) setStatus(c.failingKey, 70);
        // The sleep of 30 seconds is longer than the 10 seconds allowed below, so finishing in
        // time shows that cancelling really cut the tool short.
        if (!c.sleepingKey.isEmpty()) setSleep(c.sleepingKey, 30);
        JobRunner job(false);
        // The future is declared after the job and so is destroyed first. Its destructor waits for
        // the thread, which keeps the job alive for as long as the thread uses it, even when an
        // ASSERT leaves the loop.
        auto done = std::async(std::launch::async, [&job, root = m_root] {
            return XcodeRunner::testFlight(root, "App.xcodeproj", "App", std::nullopt, job);
        });
        if (!c.sleepingKey.isEmpty()) {
            // Cancelling before the call is logged could stop the run in an earlier step than the
            // one this case is about.
            ASSERT_TRUE(waitForCalls(c.calls));
            job.cancel();
        }
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(done.get());
        EXPECT_EQ(calls().size(), c.calls);
        // The heading is stored as one entry with its leading line break, so the search text needs
        // that break too.
        EXPECT_EQ(job.log().lines().contains(QStringLiteral("\n— Hochladen —")), c.uploadHeading);
        EXPECT_TRUE(tempEntries("testflight-").isEmpty());
    }
}

TEST_F(XcodeTestFlightTest, LaunchErrorRemovesTheFolder) {
    // Replaces the path set in SetUp with one where no program exists; TearDown clears the
    // variable either way.
    qputenv("PONTAVO_XCODEBUILD", QFile::encodeName(root() + QStringLiteral("/kein-xcodebuild")));
    JobRunner job(false);
    // A tool that cannot be started is reported by an exception, whereas one that runs and fails
    // makes testFlight return false. The folder has to go in both cases.
    EXPECT_THROW(XcodeRunner::testFlight(m_root, "App.xcodeproj", "App", std::nullopt, job), ProcessLaunchError);
    EXPECT_TRUE(tempEntries("testflight-").isEmpty());
    // The heading is logged before the launch is tried, so it is there even though no tool ran.
    EXPECT_EQ(job.log().lines().first(), QStringLiteral("— Archivieren —"));
}

} // namespace
