/*
 * Checks how the executor finds or creates the controller for a conversation, and what it refuses.
 * executor->controller serves existing sessions and reaches only those in shared projects;
 * executor->newSession reads a JSON payload, validates it and registers a conversation that has no
 * transcript yet. Both keep the controller in executor->controllers(), keyed by session id, while
 * settings and the list of host-created ids live in Defaults. The tests therefore compare the
 * controller and that stored state, above all after a refusal, which must leave both untouched.
 */
#include "remote/executor/ExecutorTestSupport.h"

#include "cloud/settings/SessionSettings.h"
#include "platform/Defaults.h"
#include "platform/Json.h"
#include "remote/executor/RemoteCommandError.h"
#include "workspace/DefaultsKeys.h"

using namespace pontavo;
using namespace pontavo::test;

namespace {

using Code = RemoteCommandError::Code;

class ConversationLookupTest : public ExecutorTest {
protected:
    // The error code a lookup throws, or nothing when it found the conversation.
    std::optional<Code> lookupError(const QString& sessionID) {
        // Only RemoteCommandError is turned into a code; another exception passes through and
        // fails the test.
        try {
            runTask(executor->controller(sessionID));
            return std::nullopt;
        } catch (const RemoteCommandError& e) {
            return e.code();
        }
    }
    // The payload travels in answerJSON and the first message in text. The command's id is derived
    // from the session's, so a repeated call for one session also repeats the command id.
    ZRCommand newSession(const QString& sessionID, const QString& payload, const QString& text = "Los") const {
        ZRCommand c = command("n-" + sessionID, ZRCommand::Kind::newSession);
        c.sessionID = sessionID;
        c.answerJSON = payload;
        c.text = text;
        return c;
    }
};

// The sibling case guards against comparing paths as plain text: "/ordnerweise/App" begins with
// "/ordner" but does not lie in that folder. All refusals share one code, down to the id that does
// not exist at all.
TEST_F(ConversationLookupTest, OnlySessionsOfSharedProjectsAreReached) {
    const QString shared = root() + "/frei/App";
    const QString inFolder = root() + "/ordner/Unter";
    const QString sibling = root() + "/ordnerweise/App";
    const QString unshared = root() + "/privat";
    publisher->setProjectShared(true, shared);
    publisher->addSharedFolder(root() + "/ordner");
    struct Case {
        const char* name;
        QString project;
        bool listed;
        std::optional<Code> error;
    };
    const std::vector<Case> cases{
        {"shared project", shared, true, std::nullopt},
        {"below a shared folder", inFolder, true, std::nullopt},
        {"sibling with a longer name", sibling, true, Code::notShared},
        {"project not shared", unshared, true, Code::notShared},
        {"transcript discovery does not list", shared, false, Code::notShared},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = newSessionID();
        makeSession(c.project, id);
        // Must come after makeSession, since the session is to exist on disk in a shared project
        // and yet go unlisted. It clears the ids of the earlier cases too, which does no harm as
        // this case is the last.
        if (!c.listed) Defaults::shared().remove(kHostCreatedSessionIDsKey);
        EXPECT_EQ(lookupError(id), c.error);
        // A controller is kept exactly when the lookup succeeded; a refused session leaves none
        // behind.
        EXPECT_EQ(executor->controllers().contains(id), !c.error.has_value());
    }
    EXPECT_EQ(lookupError(QStringLiteral("gibt-es-nicht")), Code::notShared);
}

TEST_F(ConversationLookupTest, ModelFromTheSettingElseThePublishedStatisticsAndModeDefaultsToAuto) {
    const QString project = root() + "/App";
    publisher->setProjectShared(true, project);
    struct Case {
        const char* name;
        std::optional<QString> storedModel;
        QString transcriptModel;
        std::optional<QString> storedMode;
        std::optional<QString> model;
        QString mode;
    };
    // In the last row "opus" wins over the published "claude-sonnet", and the mode "unbekannt" is
    // not accepted, so the controller runs in "auto". The stored mode still reads "unbekannt"
    // afterwards.
    const std::vector<Case> cases{
        {"nothing stored or published", std::nullopt, "", std::nullopt, std::nullopt, "auto"},
        {"published model", std::nullopt, "claude-sonnet", "plan", "claude-sonnet", "plan"},
        {"stored model wins", "opus", "claude-sonnet", "unbekannt", "opus", "auto"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = newSessionID();
        const QString file = makeSession(project, id);
        // An empty model means that no answer is added to the transcript, so there is no model to
        // publish.
        if (!c.transcriptModel.isEmpty()) {
            transcript::Line answer = transcript::assistant("a1", QJsonArray{transcript::text("Antwort")});
            answer.model = c.transcriptModel;
            answer.messageID = QStringLiteral("m1");
            answer.usage = transcript::usage(10, 5);
            transcript::append(file, answer.json());
        }
        // Publishing comes after the answer is appended and before the lookup, because an unset
        // model is taken from the published statistics.
        runTask(publisher->publishOnce());
        if (c.storedModel) storeSessionSetting(kModelSettingsKey, *c.storedModel, id);
        if (c.storedMode) storeSessionSetting(kModeSettingsKey, *c.storedMode, id);
        const auto controller = runTask(executor->controller(id));
        EXPECT_EQ(controller->model(), c.model);
        EXPECT_EQ(controller->mode(), c.mode);
        EXPECT_FALSE(controller->startsNewSession());
        EXPECT_EQ(controller->projectPath(), project);
        EXPECT_EQ(controller->session().fileURL, file);
        EXPECT_EQ(sessionSetting(kModeSettingsKey, id), c.storedMode) << "the lookup writes no setting";
    }
}

TEST_F(ConversationLookupTest, NewSessionRefusesBadInputBeforeItWritesAnything) {
    const QString project = root() + "/App";
    const QString empty = root() + "/Leer";
    publisher->setProjectShared(true, project);
    publisher->setProjectShared(true, empty);
    // Gives App a session to build on. Leer is shared as well but gets none, which is what
    // separates invalidNewSession from notShared below.
    makeSession(project, newSessionID());
    const QString id = newSessionID();
    const QString ok = QStringLiteral(R"({"project":"%1"})").arg(project);
    struct Case {
        const char* name;
        QString sessionID;
        QString payload;
        std::optional<Code> error; // none: the JSON reader's error
    };
    // Broken JSON surfaces as the reader's own error, while valid JSON of the wrong shape counts
    // as notShared. The braced form is refused although it holds a valid UUID.
    const std::vector<Case> cases{
        {"not JSON", id, "{project", std::nullopt},
        {"an array", id, "[]", Code::notShared},
        {"a string", id, R"("x")", Code::notShared},
        {"no project", id, R"({"model":"opus"})", Code::notShared},
        {"project not a string", id, R"({"project":1})", Code::notShared},
        {"identifier not a UUID", "keine-uuid", ok, Code::notShared},
        {"braced UUID", "{" + id + "}", ok, Code::notShared},
        {"project not shared", id, QStringLiteral(R"({"project":"%1/x"})").arg(root()), Code::notShared},
        {"shared but without sessions", id, QStringLiteral(R"({"project":"%1"})").arg(empty), Code::invalidNewSession},
    };
    // Taken after makeSession, so that the sessions made for the set-up are not mistaken for
    // something a refused command wrote.
    const QStringList hostCreated = *Defaults::shared().stringArray(kHostCreatedSessionIDsKey);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            runTask(executor->newSession(newSession(c.sessionID, c.payload)));
            ADD_FAILURE() << "accepted";
        } catch (const RemoteCommandError& e) {
            EXPECT_EQ(std::optional(e.code()), c.error);
        } catch (const JsonError&) {
            // A JsonError is right only for the row without a code. In the other direction, a
            // RemoteCommandError in that row fails the comparison above.
            EXPECT_FALSE(c.error);
        }
    }
    EXPECT_TRUE(executor->controllers().isEmpty());
    EXPECT_EQ(*Defaults::shared().stringArray(kHostCreatedSessionIDsKey), hostCreated);
    EXPECT_FALSE(sessionSetting(kModelSettingsKey, id));
}

TEST_F(ConversationLookupTest, NewSessionRegistersTheConversationBesideTheNewestTranscript) {
    const QString project = root() + "/App";
    publisher->setProjectShared(true, project);
    const QString older = makeSession(project, newSessionID());
    const QString newest = makeSession(project, newSessionID());
    // Two files written in quick succession may have nearly the same time; a day's difference
    // makes clear which is newest. The caches are then cleared so that the changed time is read.
    QFile(older).setFileTime(QDateTime::currentDateTime().addDays(-1), QFileDevice::FileModificationTime);
    ProjectSummary::clearCaches();

    struct Case {
        const char* name;
        QString payloadTail;
        QString model;
        QString mode;
    };
    // Each tail goes in before the closing brace, so the second row sends
    // {"project":"…","mode":"plan","model":"sonnet"}. A missing or non-string model becomes
    // "opusplan", but an empty string is kept as it is. Every mode that is missing, unknown or no
    // string becomes "auto".
    const std::vector<Case> cases{
        {"defaults", "", "opusplan", "auto"},
        {"plan mode", R"(,"mode":"plan","model":"sonnet")", "sonnet", "plan"},
        {"unknown mode, empty model", R"(,"mode":"turbo","model":"")", "", "auto"},
        {"mode not a string", R"(,"mode":3,"model":7)", "opusplan", "auto"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Upper case shows where the spelling matters: the controller's key, the settings and the
        // file name keep it as sent, while the list of host-created ids holds it in lower case.
        const QString id = newSessionID().toUpper();
        const QString text = QString(100, u'ä');
        const auto controller = runTask(executor->newSession(
            newSession(id, QStringLiteral(R"({"project":"%1")").arg(project) + c.payloadTail + "}", text)));
        EXPECT_EQ(executor->controllers().value(id), controller);
        EXPECT_TRUE(controller->startsNewSession());
        EXPECT_EQ(controller->projectPath(), project);
        // The title is the start of the first message: 60 of its 100 characters. The umlaut would
        // expose a limit counted in UTF-8 bytes, which would leave only 30.
        EXPECT_EQ(controller->session().title, QString(60, u'ä'));
        EXPECT_EQ(controller->session().fileURL, QFileInfo(newest).path() + "/" + id + ".jsonl");
        EXPECT_EQ(controller->model(), c.model);
        EXPECT_EQ(controller->mode(), c.mode);
        EXPECT_EQ(sessionSetting(kModelSettingsKey, id), c.model);
        EXPECT_EQ(sessionSetting(kModeSettingsKey, id), c.mode);
        EXPECT_EQ(Defaults::shared().stringArray(kHostCreatedSessionIDsKey)->count(id.toLower()), 1);

        // The same identifier again: the same controller, whatever the payload says.
        const auto again = runTask(executor->newSession(newSession(id, "[kein Objekt")));
        // The second payload is not even JSON, which a new id would be refused for. A known id
        // must therefore be answered before the payload is read.
        EXPECT_EQ(again, controller);
    }
}

} // namespace
