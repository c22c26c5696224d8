/*
 * Sends the same roots through browsing, Git and Xcode commands and checks that all three draw the
 * boundary of a shared project alike. The fixture builds a small tree with shared and unshared
 * places and links leading out. Each command runs for real, and its error is turned into an
 * outcome: some errors mean refusal, while others can arise only after the boundary was passed and
 * so count as let through. No repository or usable container exists in the tree, so a command that
 * passes still ends early.
 */
#include "remote/CommandTestSupport.h"
#include "support/QtPrinters.h"

#include "platform/async/Clock.h"
#include "remote/browse/Browse.h"
#include "remote/git/GitRunner.h"
#include "remote/xcode/XcodeCommands.h"

#include <sys/stat.h>

using namespace pontavo;
using namespace pontavo::test;
using Code = RemoteCommandError::Code;

namespace {

// How a command comes out of the boundary: let through to its own work, or refused.
enum class Outcome { passes, notShared, outsideProject, fileMissing };

// The switch has no default, so a compiler that warns about unhandled enum values points here when
// one is added. The "?" is reached only by a value outside the enum.
const char* describe(Outcome o) {
    switch (o) {
    case Outcome::passes: return "passes";
    case Outcome::notShared: return "notShared";
    case Outcome::outsideProject: return "outsideProject";
    case Outcome::fileMissing: return "fileMissing";
    }
    return "?";
}

class ProjectBoundaryTest : public RemoteCommandTest {
protected:
    // The tree is built after the base class has set up root(), which at() needs for each path.
    void SetUp() override {
        RemoteCommandTest::SetUp();
        // One project shared by itself, one folder shared with all below it, and a place
        // outside both that links lead to.
        writeFile(at("Solo/App/Quelle.swift"), "let a = 1\n");
        // A sibling whose path begins with the text "Solo/App". A check by bare string prefix,
        // without the separating slash, would take it for part of the project.
        writeFile(at("Solo/App-Kopie/Quelle.swift"), "x");
        writeFile(at("Ordner/Zwei/Quelle.swift"), "x");
        writeFile(at("draussen/geheim.txt"), "geheim");
        QDir().mkpath(at("draussen/Fremd.xcodeproj"));
        QFile::link(at("draussen/geheim.txt"), at("Solo/App/link.txt"));
        QFile::link(at("draussen"), at("Ordner/Hinaus"));
        // The only Xcode container in the project, and it leads outside. The container
        // "Fremd.xcodeproj" of the link case and the test of the options both depend on it.
        QFile::link(at("draussen/Fremd.xcodeproj"), at("Solo/App/Fremd.xcodeproj"));
        ::mkfifo(QFile::encodeName(at("Solo/App/pipe")).constData(), 0600);
        // The two kinds of sharing differ: a project matches by its own path, whereas a folder
        // also covers the projects below it.
        shared.projects.insert(at("Solo/App"));
        shared.folders.append(at("Ordner"));
    }

    // Joins the text without tidying it, so "..", a trailing slash and links reach the command as
    // written. QDir::cleanPath here would take the point out of several cases.
    QString at(const char* relative) const { return root() + u'/' + QString::fromUtf8(relative); }

    // Runs a command and sorts its end into an outcome. An error that proves the boundary was
    // passed is named by the caller, by code for a RemoteCommandError or by text for other
    // exceptions, and gives `passedMarker`. Any other error that is not a refusal is thrown on, so
    // that an unexpected failure is not mistaken for a result.
    static Outcome outcomeOf(const std::function<void()>& run, Outcome passedMarker = Outcome::passes,
                             std::optional<Code> passedCode = std::nullopt, const QString& passedText = {}) {
        try {
            run();
        } catch (const RemoteCommandError& e) {
            // Comes before the switch, because the code that means "passed" would otherwise land
            // in its default and be thrown on.
            if (passedCode && e.code() == *passedCode) return passedMarker;
            switch (e.code()) {
            case Code::notShared: return Outcome::notShared;
            case Code::outsideProject: return Outcome::outsideProject;
            case Code::fileMissing: return Outcome::fileMissing;
            default: throw;
            }
        } catch (const std::exception& e) {
            if (!passedText.isEmpty() && localizedText(e) == passedText) return passedMarker;
            throw;
        }
        return Outcome::passes;
    }

    SharedProjects shared;
};

TEST_F(ProjectBoundaryTest, BrowseGitAndXcodeShareOneBoundary) {
    struct Case {
        const char* name;
        const char* root;
        const char* path;      // browsed below the root
        const char* container; // the Xcode job's container
        Outcome browse;
        Outcome git;
        Outcome xcode;
    };
    // Only browsing uses `path` and only Xcode uses `container`, so a row can differ between
    // columns although the root is the same. For "../ out of the root" the path ends in
    // Solo/App-Kopie, so browsing is refused, while Git and Xcode see just the valid root
    // Solo/App. If the root itself is not shared, all three answer notShared, whatever the path or
    // container.
    const Case cases[] = {
        {"the root itself", "Solo/App", "Solo/App", "Fehlt.xcodeproj", Outcome::passes, Outcome::passes, Outcome::passes},
        {"a file inside", "Solo/App", "Solo/App/Quelle.swift", "Fehlt.xcodeproj", Outcome::passes, Outcome::passes, Outcome::passes},
        {"../ out of the root", "Solo/App", "Solo/App/../App-Kopie/Quelle.swift", "Fehlt.xcodeproj", Outcome::outsideProject,
         Outcome::passes, Outcome::passes},
        {"a link out", "Solo/App", "Solo/App/link.txt", "Fremd.xcodeproj", Outcome::outsideProject, Outcome::passes,
         Outcome::outsideProject},
        {"a sibling with the root's name as prefix", "Solo/App-Kopie", "Solo/App-Kopie/Quelle.swift", "Fehlt.xcodeproj",
         Outcome::notShared, Outcome::notShared, Outcome::notShared},
        {"a trailing / on a project shared by itself", "Solo/App/", "Solo/App", "Fehlt.xcodeproj", Outcome::notShared,
         Outcome::notShared, Outcome::notShared},
        {"a trailing / inside a shared folder", "Ordner/Zwei/", "Ordner/Zwei/Quelle.swift", "Fehlt.xcodeproj", Outcome::passes,
         Outcome::passes, Outcome::passes},
        {"a root holding ..", "Ordner/Zwei/../Zwei", "Ordner/Zwei", "Fehlt.xcodeproj", Outcome::notShared, Outcome::notShared,
         Outcome::notShared},
        {"a root that is a link out", "Ordner/Hinaus", "Ordner/Hinaus/geheim.txt", "Fremd.xcodeproj", Outcome::notShared,
         Outcome::notShared, Outcome::notShared},
        {"a missing path inside", "Solo/App", "Solo/App/fehlt/tiefer.txt", "Fehlt.xcodeproj", Outcome::fileMissing,
         Outcome::passes, Outcome::passes},
        {"a FIFO", "Solo/App", "Solo/App/pipe", "Fehlt.xcodeproj", Outcome::passes, Outcome::passes, Outcome::passes},
    };

    ManualClock clock;
    // One object serves all rows, so the check for jobs after the loop covers every build attempt.
    // The notifier does nothing.
    XcodeCommands xcode(*store, clock, [](ZRNotification) -> Task<void> { co_return; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString rootPath = at(c.root);
        // Copied and extended for Git and Xcode, so that all three commands get exactly the same
        // root text.
        const QJsonObject rootOnly{{"root", rootPath}};

        const Outcome browsed = outcomeOf([&] {
            runTask(browse(*store, shared, command(ZRCommand::Kind::browse, rootOnly, at(c.path))));
        });
        EXPECT_EQ(browsed, c.browse) << describe(browsed);

        // The root here holds no repository: reaching that test means the boundary let it through.
        const Outcome git = outcomeOf(
            [&] {
                QJsonObject payload = rootOnly;
                payload.insert("action", "status");
                runTask(runGit(*store, shared, command(ZRCommand::Kind::git, payload)));
            },
            Outcome::passes, std::nullopt, QStringLiteral("Das Projekt ist kein Git-Repository."));
        EXPECT_EQ(git, c.git) << describe(git);

        // A container that does not exist is a bad payload, which only a root inside the boundary reaches.
        const Outcome built = outcomeOf(
            [&] {
                QJsonObject payload = rootOnly;
                payload.insert("action", "build");
                // "Fehlt.xcodeproj" exists nowhere, so a root that passes ends in invalidAnswer.
                // "Fremd.xcodeproj" under Solo/App does exist as a link, and is refused with
                // outsideProject.
                payload.insert("container", QString::fromUtf8(c.container));
                runTask(xcode.runXcode(command(ZRCommand::Kind::xcode, payload), shared));
            },
            Outcome::passes, Code::invalidAnswer);
        EXPECT_EQ(built, c.xcode) << describe(built);
    }
    // Rows that pass must not leave anything behind either: they fail before a job is registered,
    // and no temporary file remains.
    EXPECT_TRUE(xcode.xcodeJobs().empty());
    EXPECT_TRUE(temporaryFiles().isEmpty());
}

TEST_F(ProjectBoundaryTest, TheOptionsOfAContainerThatLeadsOutAreRefused) {
    ManualClock clock;
    XcodeCommands xcode(*store, clock, [](ZRNotification) -> Task<void> { co_return; });
    // No container is named here, so the command has to find the containers below the root itself
    // and comes upon the link that leads out.
    const QJsonObject payload{{"action", "options"}, {"root", at("Solo/App")}};
    EXPECT_EQ(remoteError(xcode.runXcode(command(ZRCommand::Kind::xcode, payload), shared)), Code::outsideProject);
    // The refusal reaches the caller as an error only; no partial list of options is sent.
    EXPECT_FALSE(sent(QStringLiteral("cmd1")));
}

TEST_F(ProjectBoundaryTest, AFifoIsSentAsABareFileWithoutBeingOpened) {
    // The pipe has no writer, so a plain open for reading would block here and the test would not
    // come to its end.
    runTask(browse(*store, shared, command(ZRCommand::Kind::browse, {{"root", at("Solo/App")}}, at("Solo/App/pipe"))));
    const auto result = sent(QStringLiteral("cmd1"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->attachment.kind, ZRAttachment::Kind::file);
    EXPECT_EQ(result->attachment.fileName, "pipe");
    // Name and kind are sent, but no content: unlike a regular file, a pipe has no stored bytes
    // that could be shown.
    EXPECT_TRUE(result->content.isEmpty());
}

} // namespace
