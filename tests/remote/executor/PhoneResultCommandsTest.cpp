/*
 * Runs the commands that answer the phone with attachments (fetchImage, browse, git and xcode)
 * through the whole executor. SetUp writes a session of a project to disk but does not share the
 * project, so each test decides when sharing begins. Results are read in two places: the command's
 * record for status and error, and the cloud store for the attachment that was sent.
 */
#include "remote/executor/ExecutorTestSupport.h"

#include "remote/CommandTestSupport.h"
#include "workspace/transcripts/TranscriptReader.h"

#include <QJsonArray>

using namespace pontavo;
using namespace pontavo::test;
namespace t = pontavo::test::transcript;

namespace {

class PhoneResultCommandsTest : public ExecutorTest {
protected:
    void SetUp() override {
        ExecutorTest::SetUp();
        project = root() + QStringLiteral("/Projekte/App");
        sessionID = newSessionID();
        // Also creates the project folder, so files can be written into it right away.
        transcript = makeSession(project, sessionID);
    }

    // An image in a tool result of the transcript; the image item's id.
    QString appendImage() {
        const t::Line line =
            t::user(QStringLiteral("bild-zeile"), QJsonArray{t::toolResult("t1", QJsonArray{t::imageElement(pngBytes(40, 20))})});
        t::append(transcript, line.json());
        // The id comes from the parser, because fetchImage has to find the image by the id that
        // reading the transcript gives it.
        for (const TranscriptItem& item : TranscriptReader::parseLine(line.json().toStdString())) {
            if (item.role == TranscriptItem::Role::image) return item.id;
        }
        return {};
    }

    // Hides the base class's client of the same name, which is reached here only as
    // ExecutorTest::phone. Without a payload the answer is an empty JSON object, not an empty
    // string.
    ZRCommand phone(const QString& id, ZRCommand::Kind kind, const QString& text, const QJsonObject& payload = {}) const {
        ZRCommand c = command(id, kind);
        c.sessionID = sessionID;
        c.text = text;
        c.answerJSON = QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact));
        return c;
    }

    QString project;
    QString sessionID;
    QString transcript;
};

TEST_F(PhoneResultCommandsTest, AnImageOfAnUnsharedConversationIsRefusedBeforeItIsLookedFor) {
    const QString imageID = appendImage();
    execute(phone("img1", ZRCommand::Kind::fetchImage, imageID));
    const auto outcome = storedCommand("img1");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->status, ZRCommand::Status::failed);
    // The image is in the transcript, so this error can only come from the missing share and not
    // from a failed search.
    EXPECT_EQ(outcome->error, RemoteCommandError(RemoteCommandError::Code::notShared).localizedDescription());
    EXPECT_FALSE(sentAttachment(*store, imageID));

    publisher->setProjectShared(true, project);
    // The same image is asked for again and only the sharing has changed. The attachment is found
    // under the image's id, not the command's.
    execute(phone("img2", ZRCommand::Kind::fetchImage, imageID));
    EXPECT_EQ(storedCommand("img2")->status, ZRCommand::Status::done) << storedCommand("img2")->error.toStdString();
    const auto image = sentAttachment(*store, imageID);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->attachment.sessionID, sessionID);
    EXPECT_EQ(image->attachment.fileName, "Bild.jpg");
}

TEST_F(PhoneResultCommandsTest, BrowseGitAndXcodeAnswerWithAttachmentsAndLeaveTheStatusAlone) {
    publisher->setProjectShared(true, project);
    writeFile(project + QStringLiteral("/Lies mich.txt"), "Hallo");
    const QJsonObject root{{"root", project}};
    execute(phone("b1", ZRCommand::Kind::browse, project + QStringLiteral("/Lies mich.txt"), root));
    QJsonObject git = root;
    git.insert("action", "status");
    execute(phone("g1", ZRCommand::Kind::git, {}, git));
    // Cancelling a job that does not exist is no error: the command ends as done and no job
    // appears in the list.
    execute(phone("x1", ZRCommand::Kind::xcode, {}, QJsonObject{{"action", "cancel"}, {"job", "keiner"}}));

    EXPECT_EQ(storedCommand("b1")->status, ZRCommand::Status::done);
    EXPECT_EQ(sentAttachment(*store, "b1")->content, "Hallo");
    EXPECT_EQ(storedCommand("g1")->error, "Das Projekt ist kein Git-Repository.");
    EXPECT_EQ(storedCommand("x1")->status, ZRCommand::Status::done);
    // x1 ran after g1 and succeeded, yet the text of g1's failure is still shown, because success
    // of these kinds does not touch the status.
    EXPECT_EQ(executor->status(), "Befehl fehlgeschlagen: Das Projekt ist kein Git-Repository.");
    EXPECT_TRUE(executor->xcodeJobs().empty());
    EXPECT_TRUE(temporaryFiles().isEmpty());
}

} // namespace
