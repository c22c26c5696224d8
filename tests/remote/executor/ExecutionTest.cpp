/*
 * Runs commands through the executor and checks what each one leaves behind: status and error in
 * the stored record, the executor's status text, the lines of the command log, and effects such as
 * the pause or the stored hint delay. Most tests use execute, which saves the command from the
 * phone's client and runs it at once. The two acknowledgement tests at the end go through poll,
 * because they are about what later polls do with a command that has already run.
 */
#include "remote/executor/ExecutorTestSupport.h"

#include "platform/Defaults.h"
#include "publisher/DefaultsKeys.h"
#include "remote/executor/RemoteCommandError.h"
#include "workspace/DefaultsKeys.h"
#include "workspace/text/TextUtils.h"

#include <QRegularExpression>

using namespace pontavo;
using namespace pontavo::test;

namespace {

using Kind = ZRCommand::Kind;
using Status = ZRCommand::Status;

// Expected both in the record's error and, behind a prefix, in the status text, so a new wording
// in the executor has to be repeated here.
const QString kExpired = QStringLiteral("Der Befehl war zu alt und wurde nicht ausgeführt.");

class ExecutionTest : public ExecutorTest {
protected:
    ZRCommand withText(ZRCommand c, const QString& text) const {
        c.text = text;
        return c;
    }
    // Empty means that nothing is stored, which is different from a stored 0, the value that turns
    // the hint off.
    std::optional<qint64> storedHint() const { return Defaults::shared().integer(kPermissionGuessDelayKey); }
};

// At 1800.0 s a command still runs, at 1800.1 s it no longer does. A negative age comes from a
// phone whose clock is ahead of the host's, and such a command runs too.
TEST_F(ExecutionTest, AgeLimitIsHalfAnHourInclusive) {
    struct Case {
        const char* id;
        double age;
        bool runs;
        const char* ageText;
    };
    const std::vector<Case> cases{
        {"genau", 1800.0, true, "1800.0"},
        {"zu-alt", 1800.1, false, "1800.1"},
        {"zukunft", -0.7, true, "-0.7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // Removed for each case, so that a value stored by the case before cannot pass for the
        // work of this one.
        Defaults::shared().remove(kPermissionGuessDelayKey);
        execute(withText(command(c.id, Kind::setApprovalHint, c.age), "7"));
        const ZRCommand after = *storedCommand(c.id);
        EXPECT_EQ(after.status, c.runs ? Status::done : Status::failed);
        EXPECT_EQ(storedHint().has_value(), c.runs);
        // The start line is written even for an expired command. These commands have no session
        // and no question, so the two places in the text stay empty.
        EXPECT_TRUE(logLines().contains(QStringLiteral("Beginn setApprovalHint %1 Sitzung  Rückfrage , %2 s nach dem Senden")
                                            .arg(c.id, c.ageText)));
        if (!c.runs) {
            EXPECT_EQ(after.error, kExpired);
            EXPECT_EQ(logLines().last(), QStringLiteral("Fehler setApprovalHint zu-alt: expired"));
            EXPECT_EQ(executor->status(), "Befehl fehlgeschlagen: " + kExpired);
        }
    }
}

// A send normally ends a pause. At 1801 s it is past the limit and must be refused before it gets
// that far, otherwise an old message could resume the publisher.
TEST_F(ExecutionTest, AnExpiredSendLeavesAPauseAndAYoungOneEndsIt) {
    publisher->setPaused(true);
    execute(withText(command("alt", Kind::send, 1801), "Hallo"));
    EXPECT_TRUE(publisher->isPaused());
    // The young send resumes before it fails: no shared project has the session.
    ZRCommand send = withText(command("jung", Kind::send), "Hallo");
    send.sessionID = QStringLiteral("unbekannt");
    execute(send);
    EXPECT_FALSE(publisher->isPaused());
    EXPECT_EQ(storedCommand("jung")->error, QStringLiteral("Das Projekt dieser Konversation ist im Host nicht freigegeben."));
    EXPECT_EQ(logLines().last(), QStringLiteral("Fehler send jung: notShared"));
}

TEST_F(ExecutionTest, SetPausedAndSetApprovalHintReadTheirText) {
    // Of these texts only "1" pauses; "true" and the empty text end the pause just as "0" does. A
    // "1" stands before each of them, so that the change can be seen.
    const std::vector<std::pair<QString, bool>> pauses{{"1", true}, {"0", false}, {"1", true}, {"true", false},
                                                       {"1", true}, {"", false}};
    int n = 0;
    for (const auto& [text, paused] : pauses) {
        const QString id = QStringLiteral("p%1").arg(++n);
        execute(withText(command(id, Kind::setPaused), text));
        EXPECT_EQ(publisher->isPaused(), paused) << text.toStdString();
        EXPECT_EQ(storedCommand(id)->status, Status::done);
    }
    EXPECT_EQ(executor->status(), QStringLiteral("Bereit")) << "no status text for these kinds";

    // A plus sign is accepted, but a minus sign, a leading space, a digit from another script or a
    // number too large for 64 bits stores nothing. Such a text is no failure: the command still
    // ends as done, and only the missing log line tells the difference.
    const std::vector<std::pair<QString, std::optional<qint64>>> hints{
        {"30", 30}, {"0", 0}, {"+5", 5}, {"-5", std::nullopt}, {"abc", std::nullopt}, {" 30", std::nullopt},
        {"", std::nullopt}, {"99999999999999999999", std::nullopt}, {"٣", std::nullopt}};
    for (const auto& [text, stored] : hints) {
        SCOPED_TRACE(text.toStdString());
        Defaults::shared().remove(kPermissionGuessDelayKey);
        const QString id = QStringLiteral("h%1").arg(++n);
        const qsizetype lines = logLines().size();
        execute(withText(command(id, Kind::setApprovalHint), text));
        EXPECT_EQ(storedHint(), stored);
        EXPECT_EQ(storedCommand(id)->status, Status::done);
        // For a refused text this looks for a line with -1, which must not be there.
        EXPECT_EQ(logLines().contains(QStringLiteral("Freigabe-Hinweis nach %1 s (0 = aus)").arg(stored.value_or(-1))),
                  stored.has_value());
        EXPECT_EQ(logLines().size(), lines + 1 + (stored ? 1 : 0)) << "the start line, and the hint's line";
    }
}

// The record already carries an error when it arrives. Success changes the status and must leave
// that text as it is, so an error text alone does not mean that a command failed.
TEST_F(ExecutionTest, SuccessKeepsAnOlderErrorAndFailureWritesItsText) {
    ZRCommand c = withText(command("c1", Kind::setPaused), "1");
    c.error = QStringLiteral("vom Telefon");
    execute(c);
    const ZRCommand done = *storedCommand("c1");
    EXPECT_EQ(done.status, Status::done);
    EXPECT_EQ(done.error, QStringLiteral("vom Telefon"));
    EXPECT_EQ(done.text, QStringLiteral("1")) << "only status and error are written";
}

// The first session is on disk in a shared project, so the lookup succeeds and builds a
// controller, which then has no running agent to stop. The second session belongs to no project
// and fails at the lookup, with another text.
TEST_F(ExecutionTest, InterruptNeedsAnAgentThisHostStarted) {
    const QString project = root() + QStringLiteral("/Projekt");
    const QString session = newSessionID();
    makeSession(project, session);
    publisher->setProjectShared(true, project);
    ZRCommand interrupt = command("i1", Kind::interrupt);
    interrupt.sessionID = session;
    execute(interrupt);
    EXPECT_EQ(storedCommand("i1")->error, QStringLiteral("Es läuft gerade nichts, was abgebrochen werden könnte."));
    EXPECT_EQ(executor->controllers().size(), 1) << "the lookup built the controller first";

    ZRCommand other = command("i2", Kind::interrupt);
    other.sessionID = QStringLiteral("nirgends");
    execute(other);
    EXPECT_EQ(storedCommand("i2")->error, QStringLiteral("Das Projekt dieser Konversation ist im Host nicht freigegeben."));
}

TEST_F(ExecutionTest, AConversationCommandThatSucceededNamesItsKindAndTimeInTheStatus) {
    const QString project = root() + QStringLiteral("/Projekt");
    const QString session = newSessionID();
    makeSession(project, session);
    publisher->setProjectShared(true, project);
    ZRCommand model = withText(command("m1", Kind::setModel), "sonnet");
    model.sessionID = session;
    execute(model);
    EXPECT_EQ(storedCommand("m1")->status, Status::done);
    // Nothing moves the manual clock here, so reading it after the run still gives the time that
    // the executor used.
    EXPECT_EQ(executor->status(), timeOfDay(clock.now()) + QStringLiteral(": setModel ausgeführt"));
    // Checks the form of the time by itself, since the comparison above accepts whatever timeOfDay
    // returns.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\\A\\d\\d:\\d\\d:\\d\\d: ")).match(executor->status()).hasMatch())
        << executor->status().toStdString();
}

TEST_F(ExecutionTest, PurgeSetsItsOwnStatusOrFailsWithTheCloudsText) {
    ZRCommand purge = command("x1", Kind::purge);
    purge.sessionID = QStringLiteral("5B1E2C3D-0000-4000-8000-0000000000E1");
    execute(purge);
    EXPECT_EQ(storedCommand("x1")->status, Status::done);
    // Purge puts its own words into the status instead of the general "ausgeführt", and it writes
    // no end line to the log.
    EXPECT_TRUE(executor->status().endsWith(QStringLiteral(": Konversation aus iCloud entfernt")));
    EXPECT_FALSE(logLines().contains(QStringLiteral("Ende purge x1")));

    ZRCommand failing = command("x2", Kind::purge);
    failing.sessionID = QStringLiteral("5B1E2C3D-0000-4000-8000-0000000000E2");
    const clouddb::Record record = phoneSave(failing);
    // One fault is enough to fail the purge itself. The save of the outcome that follows must get
    // through, because the error is read back from the record below.
    database->failNextOperations(1, clouddb::CloudErrorCode::ServiceUnavailable);
    runTask(executor->execute(failing, record));
    const QString text = clouddb::CloudError::defaultDescription(clouddb::CloudErrorCode::ServiceUnavailable);
    EXPECT_EQ(storedCommand("x2")->error, text);
    EXPECT_EQ(executor->status(), "Befehl fehlgeschlagen: " + text);
}

TEST_F(ExecutionTest, AFailedAcknowledgementIsSavedAgainAtTheNextPollsButNeverRunAgain) {
    runTask(executor->poll()); // a token, so that later polls fetch changes
    phoneSave(withText(command("a1", Kind::setApprovalHint), "40"));
    // The fetch succeeds; the acknowledgement's save fails twice.
    int calls = 0;
    // The signal comes after the fetch and before the acknowledgement is saved, which makes it the
    // place to arm the faults. Armed before the poll, the first of them would hit the fetch and
    // the command would not run at all.
    QObject::connect(executor.get(), &RemoteCommandExecutor::handledCommandsChanged, [&] {
        ++calls;
        database->failNextOperations(2, clouddb::CloudErrorCode::NetworkFailure);
    });
    runTask(executor->poll());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(storedHint(), 40);
    // The command has run, but the cloud still shows it as pending, so the next poll must know
    // from the host's own memory that it is handled.
    EXPECT_EQ(storedCommand("a1")->status, Status::pending);
    EXPECT_EQ(executor->status(), QStringLiteral("Bereit")) << "a failed acknowledgement shows nothing";

    // With the value gone, a second run would show itself by storing 40 again.
    Defaults::shared().remove(kPermissionGuessDelayKey);
    runTask(executor->poll()); // the second injected fault hits this retry
    EXPECT_EQ(storedCommand("a1")->status, Status::pending);
    // Both faults are used up, so this third attempt to save the acknowledgement succeeds.
    runTask(executor->poll());
    EXPECT_EQ(storedCommand("a1")->status, Status::done);
    EXPECT_FALSE(storedHint()) << "not executed again";
    // Saving again does not raise the signal, so the count also shows that the command was handled
    // once.
    EXPECT_EQ(calls, 1);
}

TEST_F(ExecutionTest, AnAcknowledgementNeverMakesADeletedRecordAgain) {
    runTask(executor->poll());
    phoneSave(withText(command("d1", Kind::setApprovalHint), "41"));
    // The same signal as in the test above places the deletion between running the command and
    // saving its acknowledgement.
    QObject::connect(executor.get(), &RemoteCommandExecutor::handledCommandsChanged, [&] {
        // The phone deletes the command while the host works on it.
        phone->modifyRecords({}, {ZRCommand::recordID("d1")}, clouddb::SavePolicy::IfServerRecordUnchanged, true);
    });
    runTask(executor->poll());
    EXPECT_EQ(storedHint(), 41);
    EXPECT_FALSE(stored(ZRCommand::recordID("d1"))) << "no stub with only status and error";
    // The next poll must not bring the record back either, as a repeated acknowledgement could.
    runTask(executor->poll());
    EXPECT_FALSE(stored(ZRCommand::recordID("d1")));
}

} // namespace
