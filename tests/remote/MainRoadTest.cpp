// The whole road of the phone's commands: records written as the phone writes them reach the
// host through the database's push, run against the fake agent, and come back as outcomes,
// prompt records and notifications.

#include "remote/executor/ExecutorTestSupport.h"

#include "platform/Defaults.h"
#include "platform/async/Spawn.h"
#include "remote/DefaultsKeys.h"
#include "workspace/DefaultsKeys.h"

#include <QJsonArray>

using namespace pontavo;
using namespace pontavo::test;

namespace {

using Kind = ZRCommand::Kind;
using Status = ZRCommand::Status;

// The agent's own folder name for a project: every character but ASCII letters and digits as "-".
QString agentFolderName(const QString& cwd) {
    QString name = cwd;
    // Testing for a letter is not enough, since "ü" is one too; the limit of 128 turns it into
    // "-". For example, "/tmp/App" becomes "-tmp-App".
    for (QChar& c : name)
        if (!(c.isLetterOrNumber() && c.unicode() < 128)) c = u'-';
    return name;
}

// Sets up both ends of the road: `phone` writes and reads records in the cloud database, while the
// executor's loop takes the commands and starts the fake agent. The agent plays prepared script
// files and leaves a record of its options and input, which the tests read back. A test lays down
// its scripts first, then calls startLoop() and sends commands with run() or answer().
class MainRoadTest : public ExecutorTest {
protected:
    void SetUp() override {
        ExecutorTest::SetUp();
        scripts = root() + QStringLiteral("/scripts");
        // Environment variables belong to the whole process and are inherited by the agents
        // started later, so they are set before a loop runs and cleared again in TearDown().
        qunsetenv("FAKE_AGENT_RECORD");
        qputenv("FAKE_AGENT_SCRIPTS", QFile::encodeName(scripts));
        qputenv("FAKE_AGENT_MODE", "current");
        project = root() + QStringLiteral("/App");
        session = newSessionID();
        makeSession(project, session, agentFolderName(project));
        // Only this project is shared. The private session gets a transcript as well, but its
        // commands are to be refused.
        publisher->setProjectShared(true, project);
        privateSession = newSessionID();
        makeSession(root() + QStringLiteral("/Privat"), privateSession);
        bridgePushes();
    }
    // The loop's coroutine uses this fixture, so it is stopped and awaited before the base class
    // takes things down. If no loop was started, m_loopEnded is already true and the wait ends at
    // once.
    void TearDown() override {
        m_stop.requestStop();
        runUntil([&] { return m_loopEnded; });
        qunsetenv("FAKE_AGENT_SCRIPTS");
        qunsetenv("FAKE_AGENT_MODE");
        ExecutorTest::TearDown();
    }

    void startLoop() {
        m_loopEnded = false;
        // A stop source that was used stays stopped, so every start needs a new one.
        m_stop = StopSource();
        spawn([this, stop = m_stop.token()]() -> Task<void> {
            Task<void> loop = executor->start(stop);
            co_await std::move(loop);
            // Set only after start() has returned, so the flag covers the loop's whole run.
            m_loopEnded = true;
        });
    }
    // Returns after the loop has really ended; only then may the executor be replaced.
    void stopLoop() {
        m_stop.requestStop();
        ASSERT_TRUE(runUntil([&] { return m_loopEnded; }));
    }

    // The next script the agent of `sessionID` plays when it is started.
    void agentScript(const QString& sessionID, const QStringList& lines) {
        // File names are padded to three digits, "001", "002", so that sorting by name gives the
        // order in which they were laid down. The counter is shared by the sessions, so one
        // session's numbers may have gaps.
        writeFile(scripts + u'/' + sessionID + QStringLiteral("/%1").arg(++m_scriptCount, 3, 10, QChar(u'0')),
                  lines.join(u'\n').toUtf8());
    }
    // Reads the file anew on each call, which is what lets waitForAgentLines() see the input grow.
    AgentRecord agent(const QString& sessionID) const { return AgentRecord::read(scripts + u'/' + sessionID + ".record"); }
    bool waitForAgentLines(const QString& sessionID, qsizetype count) {
        return runUntil([&] { return agent(sessionID).stdinLines.size() >= count; });
    }
    QJsonObject agentLine(const QString& sessionID, qsizetype index) const {
        // An index out of range gives an empty object, so a missing line shows up as a failed
        // comparison and not as a crash.
        return agent(sessionID).stdinObjects().value(index);
    }

    ZRCommand phoneCommand(const QString& id, Kind kind, const QString& sessionID = {}, const QString& text = {}) const {
        ZRCommand c = command(id, kind);
        c.sessionID = sessionID;
        c.text = text;
        // Without this host's identifier the loop would skip the command as one for another Mac.
        c.hostID = hostIdentifier();
        return c;
    }
    // Writes the command as the phone does and waits for its outcome. A push that arrives
    // while a poll still runs is not heard; then the poll 30 seconds later takes the command.
    ZRCommand run(const ZRCommand& c) {
        phoneSave(c);
        EXPECT_TRUE(afterAPoll([&] {
            const auto now = storedCommand(c.id);
            return now && now->status != Status::pending;
        })) << c.id.toStdString();
        // After a timeout this returns the command as it stands, still pending, so the caller's
        // own check of the outcome fails as well.
        return storedCommand(c.id).value_or(ZRCommand{});
    }
    // Gives the push three seconds, then moves the test clock on by the 30 seconds after which the
    // loop polls. `done` is called again and again and must not change anything. Since the clock
    // may move here, later times have to be taken from it and not from the system.
    bool afterAPoll(const std::function<bool()>& done) {
        if (runUntil(done, std::chrono::seconds(3))) return true;
        clock.advance(std::chrono::seconds(30));
        return runUntil(done);
    }
    // Answers go to the shared `session`; prompts of another session cannot be answered with this.
    ZRCommand answer(const QString& id, const QString& promptID, const QString& payload) {
        ZRCommand c = phoneCommand(id, Kind::answer, session);
        c.promptID = promptID;
        c.answerJSON = payload;
        return run(c);
    }
    std::optional<ZRPrompt> promptRecord(const QString& id) const {
        const auto record = stored(ZRPrompt::recordID(id));
        return record ? ZRPrompt::fromRecord(*record) : std::nullopt;
    }
    // Waits for one exact status: a prompt that is already answered does not satisfy the default,
    // open.
    bool waitForPrompt(const QString& id, ZRPrompt::Status status = ZRPrompt::Status::open) {
        return runUntil([&] { return promptRecord(id) && promptRecord(id)->status == status; });
    }
    // Reads the whole zone from the phone's side, so it sees what has really been saved and not
    // what the host holds in memory.
    std::vector<clouddb::Record> records(const QString& type) const {
        std::vector<clouddb::Record> out;
        for (const auto& r : phone->allRecords(recordZoneID()))
            if (r.recordType() == type) out.push_back(r);
        return out;
    }
    std::optional<clouddb::Record> notificationFor(const QString& promptID) const {
        for (const auto& r : records(ZRNotification::recordType))
            if (r.string("promptID") == promptID) return r;
        return std::nullopt;
    }
    ZRConversation::Status status() const { return publisher->sessionStatuses().value(session); }
    // Every host-log line as "[category] message", in order.
    QStringList allLogLines() const {
        QFile file(logFile());
        if (!file.open(QIODevice::ReadOnly)) return {};
        QStringList lines;
        // The first 25 characters of a line stand before the bracketed category and are cut off.
        for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts)) lines << line.mid(25);
        return lines;
    }

    QString scripts;
    QString project;
    QString session;
    QString privateSession;

private:
    StopSource m_stop;
    // True while no loop runs, also before the first start.
    bool m_loopEnded = true;
    int m_scriptCount = 0;
};

const QString kBash = QStringLiteral(R"({"command":"git status"})");
const QString kQuestion = QStringLiteral(R"({"questions":[{"question":"Welche Farbe?","options":[{"label":"Blau"}]}]})");

// One long conversation rather than separate cases: each step builds on the state the earlier ones
// left, such as the rule from p1 that answers p2, or the model and mode that the second agent is
// started with. Steps cannot be reordered without changing the agent's scripts too.
TEST_F(MainRoadTest, FromThePhoneToTheAgentAndBack) {
    // Each "read" takes one line of the agent's input, and so does each "expect". That fixes the
    // indices used below: 0 is the first message, 1 to 3 the replies to p1, p2 and p3, 4 the
    // question's answer, 5 the plan's, 6 the message during the turn, 7 the interrupt, 8 the
    // model, 9 the mode and 10 the message before p4. An added step shifts those after it.
    agentScript(session, {
        "init", "read", "say Ich sehe das Bild.",
        controlRequestLine("p1", "Bash", kBash), "read",               // answered allow, always
        controlRequestLine("p2", "Bash", kBash), "read",               // allowed by the new rule
        controlRequestLine("p3", "Bash", R"({"command":"rm -rf build"})"), "read", // denied
        controlRequestLine("q1", "AskUserQuestion", kQuestion), "read",
        "plan tu1 pl1 Erst lesen, dann bauen.", "read",
        "read",                                                        // a message during the turn
        "expect interrupt", "respond", resultLine(),
        "expect set_model", "respond", "expect set_permission_mode", "respond",
        "read", controlRequestLine("p4", "Bash", R"({"command":"make"})"), "sleep 300", "exit 1",
    });
    // Played by the second agent of this session, which starts only after the first has exited.
    agentScript(session, {"init", "read", resultLine(), "drain"});
    startLoop();

    // A message with a photo: copied, its record gone, the image sent along.
    const QString photo = writeFile(root() + "/phone/photo", "PNG-Daten");
    // The attachment is saved before the command that names it, so the host finds it when it takes
    // the command. The byte count of 9 is the length of "PNG-Daten".
    phone->modifyRecords({ZRAttachment{.id = "img1", .sessionID = session, .fileName = "Bild.png",
                                       .kind = ZRAttachment::Kind::image, .byteCount = 9}.toRecord(photo)},
                         {}, clouddb::SavePolicy::AllKeys, true);
    ZRCommand send = phoneCommand("c-send", Kind::send, session, "Schau dir das an");
    send.attachmentIDs = {"img1"};
    EXPECT_EQ(run(send).status, Status::done);
    EXPECT_FALSE(stored(ZRAttachment::recordID("img1")));
    EXPECT_EQ(attachments->fileCount(), 1);
    ASSERT_TRUE(waitForAgentLines(session, 1));
    const AgentRecord first = agent(session);
    EXPECT_EQ(first.optionValues("--resume"), QStringList{session});
    EXPECT_EQ(first.optionValues("--add-dir"), QStringList{AttachmentStore::folderURL()});
    EXPECT_EQ(first.cwd, project);
    const QJsonArray content = agentLine(session, 0)["message"].toObject()["content"].toArray();
    // The image comes first, the text second.
    ASSERT_EQ(content.size(), 2);
    EXPECT_EQ(content[0].toObject()["source"].toObject()["media_type"].toString(), "image/png");
    EXPECT_EQ(QByteArray::fromBase64(content[0].toObject()["source"].toObject()["data"].toString().toLatin1()), "PNG-Daten");
    // Takes what follows the arrow and drops the closing bracket, which leaves the path of the
    // copy. The path is not known beforehand, so its beginning and its end are checked separately.
    const QString copy = content[1].toObject()["text"].toString().section(" → ", 1).chopped(1);
    EXPECT_EQ(content[1].toObject()["text"].toString(), "Schau dir das an\n\n[Anhang: Bild.png → " + copy + "]");
    EXPECT_TRUE(copy.startsWith(AttachmentStore::folderURL() + "/App/"));
    EXPECT_TRUE(copy.endsWith("_Bild.png"));
    EXPECT_TRUE(publisher->hostAgentSessions().contains(session));

    // A permission prompt reaches the phone as a record and a notification.
    ASSERT_TRUE(waitForPrompt("p1"));
    EXPECT_EQ(promptRecord("p1")->alwaysLabel, QStringLiteral("Bash: git status"));
    EXPECT_EQ(status(), ZRConversation::Status::waiting);
    // The notification is waited for on its own, as it need not be there yet when the prompt's
    // record is.
    ASSERT_TRUE(runUntil([&] { return notificationFor("p1").has_value(); }));
    EXPECT_EQ(notificationFor("p1")->string("kind"), QStringLiteral("needsApproval"));
    EXPECT_EQ(notificationFor("p1")->string("message"), QStringLiteral("App · Erste Frage\nFreigabe nötig: Bash git status"));

    // Allowed for always: the rule is added and the reply is on the agent's input before done.
    EXPECT_EQ(answer("c-allow", "p1", R"({"allow":true,"always":true})").status, Status::done);
    // The rule holds for this project and for "git status", not for Bash as a whole: p3, another
    // Bash command, still asks.
    EXPECT_EQ(alwaysAllow->rules(), (QList<AllowRule>{AllowRule{project, "Bash", QStringLiteral("git status")}}));
    const QStringList log = allLogLines();
    EXPECT_LT(log.indexOf("[prompt] Antwort für p1 an den Agenten geschickt"), log.indexOf("[command] Ende answer c-allow"));
    ASSERT_TRUE(waitForPrompt("p1", ZRPrompt::Status::answered));

    // The same request next time: allowed at once, without record or notification.
    ASSERT_TRUE(waitForAgentLines(session, 3));
    EXPECT_EQ(agentLine(session, 2)["response"].toObject()["request_id"].toString(), "p2");
    EXPECT_EQ(agentLine(session, 2)["response"].toObject()["response"].toObject()["behavior"].toString(), "allow");
    // p3 is sent only after the agent has read the reply to p2. Waiting for it first gives the two
    // absence checks below their meaning.
    ASSERT_TRUE(waitForPrompt("p3"));
    EXPECT_FALSE(promptRecord("p2"));
    EXPECT_FALSE(notificationFor("p2"));

    EXPECT_EQ(answer("c-deny", "p3", R"({"allow":false})").status, Status::done);
    ASSERT_TRUE(waitForAgentLines(session, 4));
    EXPECT_EQ(agentLine(session, 3)["response"].toObject()["response"].toObject()["message"].toString(),
              "Der Nutzer hat abgelehnt.");

    // A question, answered from the phone.
    ASSERT_TRUE(waitForPrompt("q1"));
    EXPECT_EQ(promptRecord("q1")->kind, ZRPrompt::Kind::question);
    ASSERT_TRUE(runUntil([&] { return notificationFor("q1").has_value(); }));
    EXPECT_EQ(notificationFor("q1")->string("message"), QStringLiteral("App · Erste Frage\nWelche Farbe?"));
    EXPECT_EQ(answer("c-question", "q1", R"({"answers":{"Welche Farbe?":"Blau"}})").status, Status::done);
    ASSERT_TRUE(waitForAgentLines(session, 5));
    // The answers are keyed by the text of the question.
    EXPECT_EQ(agentLine(session, 4)["response"].toObject()["response"].toObject()["updatedInput"].toObject()["answers"].toObject(),
              (QJsonObject{{"Welche Farbe?", "Blau"}}));

    // A plan.
    ASSERT_TRUE(waitForPrompt("pl1"));
    EXPECT_EQ(promptRecord("pl1")->kind, ZRPrompt::Kind::plan);
    ASSERT_TRUE(runUntil([&] { return notificationFor("pl1").has_value(); }));
    EXPECT_EQ(notificationFor("pl1")->string("kind"), QStringLiteral("needsInput"));
    EXPECT_EQ(answer("c-plan", "pl1", R"({"allow":true})").status, Status::done);
    EXPECT_EQ(status(), ZRConversation::Status::running);

    // During the turn: a message goes ahead at once, then the turn is interrupted.
    EXPECT_EQ(run(phoneCommand("c-during", Kind::send, session, "Und noch etwas")).status, Status::done);
    // Seven lines: the first message, five replies and this message, which is at index 6.
    ASSERT_TRUE(waitForAgentLines(session, 7));
    EXPECT_EQ(agentLine(session, 6)["priority"].toString(), "next");
    EXPECT_EQ(run(phoneCommand("c-stop", Kind::interrupt, session)).status, Status::done);
    ASSERT_TRUE(runUntil([&] { return status() == ZRConversation::Status::idle; }));
    EXPECT_EQ(run(phoneCommand("c-model", Kind::setModel, session, "sonnet")).status, Status::done);
    EXPECT_EQ(run(phoneCommand("c-mode", Kind::setMode, session, "plan")).status, Status::done);
    ASSERT_TRUE(waitForAgentLines(session, 10));
    EXPECT_EQ(agentLine(session, 8)["request"].toObject()["model"].toString(), "sonnet");
    EXPECT_EQ(agentLine(session, 9)["request"].toObject()["mode"].toString(), "plan");

    // The agent ends mid-turn with a prompt open: answered, announced, idle.
    EXPECT_EQ(run(phoneCommand("c-work", Kind::send, session, "Bau es")).status, Status::done);
    ASSERT_TRUE(waitForPrompt("p4"));
    ASSERT_TRUE(runUntil([&] { return !publisher->hostAgentSessions().contains(session); }));
    // Nobody answered p4; the end of the agent closes it, so that the phone does not keep showing
    // an open prompt.
    ASSERT_TRUE(waitForPrompt("p4", ZRPrompt::Status::answered));
    EXPECT_EQ(status(), ZRConversation::Status::idle);
    ASSERT_TRUE(runUntil([&] {
        for (const auto& r : records(ZRNotification::recordType))
            if (r.string("kind") == QStringLiteral("failed")) return true;
        return false;
    }));
    EXPECT_EQ(answer("c-late", "p4", R"({"allow":true})").error, QStringLiteral("Die Rückfrage ist nicht mehr offen."));

    // The next message starts a new agent that resumes, with the model and mode set meanwhile.
    EXPECT_EQ(run(phoneCommand("c-again", Kind::send, session, "Nochmal")).status, Status::done);
    // The record gathers the options of both agents of this session, so the second start shows as
    // a second "--resume".
    ASSERT_TRUE(runUntil([&] { return agent(session).optionValues("--resume").size() == 2; }));
    EXPECT_EQ(agent(session).optionValues("--model"), QStringList{"sonnet"});
    // One value from each start: "auto" from the first, "plan" from the second. "--model" has a
    // single value because the first agent was started without one.
    EXPECT_EQ(agent(session).optionValues("--permission-mode"), (QStringList{"auto", "plan"}));

    // A new conversation in the shared project.
    const QString created = newSessionID();
    agentScript(created, {"init", "read", resultLine(), "drain"});
    ZRCommand fresh = phoneCommand("c-new", Kind::newSession, created, "Neue Unterhaltung");
    // The payload names a project and a mode but no model; the agent is started with "opusplan"
    // all the same.
    fresh.answerJSON = QStringLiteral(R"({"project":"%1","mode":"manual"})").arg(project);
    EXPECT_EQ(run(fresh).status, Status::done);
    ASSERT_TRUE(waitForAgentLines(created, 1));
    EXPECT_EQ(agent(created).optionValues("--session-id"), QStringList{created});
    EXPECT_EQ(agent(created).optionValues("--model"), QStringList{"opusplan"});
    // Without an attachment the content is a plain string, not an array as for the photo.
    EXPECT_EQ(agentLine(created, 0)["message"].toObject()["content"].toString(), "Neue Unterhaltung");

    // Settings of the host.
    EXPECT_EQ(run(phoneCommand("c-pause", Kind::setPaused, {}, "1")).status, Status::done);
    EXPECT_TRUE(publisher->isPaused());
    EXPECT_EQ(run(phoneCommand("c-hint", Kind::setApprovalHint, {}, "20")).status, Status::done);
    EXPECT_EQ(Defaults::shared().integer(kPermissionGuessDelayKey), 20);

    // Refused: an unshared conversation, an old command. Another Mac's command is not touched.
    EXPECT_EQ(run(phoneCommand("c-private", Kind::send, privateSession, "Hallo")).error,
              QStringLiteral("Das Projekt dieser Konversation ist im Host nicht freigegeben."));
    EXPECT_FALSE(publisher->isPaused()) << "a send resumes publishing even when it then fails";
    ZRCommand old = phoneCommand("c-old", Kind::setPaused, {}, "1");
    // Half an hour and one second before the test clock's now. The system time would not do, as
    // afterAPoll() may have moved the clock.
    old.createdAt = clock.now().addSecs(-1801);
    EXPECT_EQ(run(old).error, QStringLiteral("Der Befehl war zu alt und wurde nicht ausgeführt."));
    EXPECT_FALSE(publisher->isPaused());
    ZRCommand foreign = phoneCommand("c-foreign", Kind::setPaused, {}, "1");
    foreign.hostID = QStringLiteral("anderer-mac");
    const clouddb::Record foreignRecord = phoneSave(foreign);
    // A skipped command gets no outcome to wait for, so the log line is the sign that the loop has
    // seen it. The unchanged tag then shows that the record was not written again.
    ASSERT_TRUE(afterAPoll([&] { return logLines().contains("Übersprungen setPaused c-foreign: für Mac anderer-mac"); }));
    EXPECT_EQ(stored(foreignRecord.recordID())->changeTag(), foreignRecord.changeTag());

    // An acknowledgement whose save fails is repaired at a later poll.
    bool faulted = false;
    // The signal comes when the command is noted as handled, ahead of the save that acknowledges
    // it, so the fault hits that save. `faulted` keeps later signals from causing further
    // failures.
    QObject::connect(executor.get(), &RemoteCommandExecutor::handledCommandsChanged, executor.get(), [&] {
        if (faulted || !executor->handledCommands().contains("c-fault")) return;
        faulted = true;
        database->failNextOperations(1, clouddb::CloudErrorCode::NetworkFailure);
    });
    // Saved without run(), which would wait for an outcome that does not come while the
    // acknowledgement is lost.
    phoneSave(phoneCommand("c-fault", Kind::setApprovalHint, {}, "25"));
    ASSERT_TRUE(afterAPoll([&] { return Defaults::shared().integer(kPermissionGuessDelayKey) == 25; }));
    EXPECT_EQ(storedCommand("c-fault")->status, Status::pending);
    EXPECT_EQ(run(phoneCommand("c-later", Kind::setApprovalHint, {}, "26")).status, Status::done);
    EXPECT_EQ(storedCommand("c-fault")->status, Status::done);
    // 25 would mean that the repair had carried out the older command a second time instead of
    // only saving its outcome.
    EXPECT_EQ(Defaults::shared().integer(kPermissionGuessDelayKey), 26) << "not run again";

    // Every mirrored prompt ended answered.
    ASSERT_TRUE(runUntil([&] { return executor->prompts().isEmpty(); }));
    ASSERT_TRUE(runUntil([&] {
        for (const auto& r : records(ZRPrompt::recordType))
            if (r.string("status") != QStringLiteral("answered")) return false;
        return true;
    }));
    // p1, p3, q1, pl1 and p4; the rule answered p2 before a record was made.
    EXPECT_EQ(records(ZRPrompt::recordType).size(), 5u);

    // A garbled stored token after a restart: dropped at the first poll, then a snapshot finds
    // what was left pending.
    stopLoop();
    // Written while no loop runs and before the new executor is made, so that the new one starts
    // out with the unusable token.
    Defaults::shared().set(kHostChangeTokenKey, QByteArray("kaputt"));
    makeExecutor();
    phone->modifyRecords({phoneCommand("c-left", Kind::setApprovalHint, {}, "27").toRecord()}, {},
                         clouddb::SavePolicy::AllKeys, true);
    startLoop();
    ASSERT_TRUE(runUntil([&] { return !Defaults::shared().contains(kHostChangeTokenKey); }));
    ASSERT_TRUE(afterAPoll([&] { return storedCommand("c-left")->status == Status::done; }));
    EXPECT_EQ(Defaults::shared().integer(kPermissionGuessDelayKey), 27);
    // A new token is stored again, so later polls have a place to continue from.
    ASSERT_TRUE(runUntil([&] { return Defaults::shared().contains(kHostChangeTokenKey); }));
}

} // namespace
