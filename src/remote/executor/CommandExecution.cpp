/*
 * Carries out one command from the cloud and writes its outcome back into the command's record.
 * Control runs from execute through dispatch, which picks the handler, to the journal and then to
 * acknowledge, which saves the record. A handler's exception becomes a failed status with a text,
 * so the sender gets an answer either way. Outcomes that could not be saved wait in
 * m_unsavedAcknowledgements until retryAcknowledgements tries them again.
 */
#include "remote/executor/RemoteCommandExecutor.h"

#include "cloud/store/CloudStore.h"
#include "platform/DebugLog.h"
#include "platform/Defaults.h"
#include "platform/Error.h"
#include "platform/Text.h"
#include "platform/async/Clock.h"
#include "platform/clouddb/CloudError.h"
#include "publisher/CloudPublisher.h"
#include "remote/browse/Browse.h"
#include "remote/executor/RemoteCommandError.h"
#include "remote/git/GitRunner.h"
#include "remote/image/ImageFetch.h"
#include "workspace/DefaultsKeys.h"
#include "workspace/text/TextUtils.h"

#include <QRegularExpression>

namespace pontavo {

namespace {

const QString kCommand = QStringLiteral("command");

// The kinds for which dispatch needs a conversation's controller. Browse, git and xcode are not
// among them and run with an empty target, so a handler for them must not touch it.
bool isConversationKind(ZRCommand::Kind kind) {
    using K = ZRCommand::Kind;
    return kind == K::send || kind == K::interrupt || kind == K::answer || kind == K::setModel || kind == K::setMode ||
           kind == K::fetchImage || kind == K::newSession;
}

// A whole decimal integer: an optional sign and ASCII digits only, within 64 bits.
std::optional<qint64> wholeNumber(const QString& text) {
    // Checked first because toLongLong by itself also accepts surrounding spaces, as in " 30". The
    // \z rejects a trailing line break, which $ would let through.
    static const QRegularExpression form(QStringLiteral("\\A[+-]?[0-9]+\\z"));
    if (!form.match(text).hasMatch()) return std::nullopt;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    // The form allows digits of any length, so a number past 64 bits is caught here:
    // 9223372036854775808 is one too many.
    if (!ok) return std::nullopt;
    return value;
}

} // namespace

// Both parameters are taken by value because the coroutine is suspended while it waits, and
// references to the caller's objects might not outlive that.
Task<void> RemoteCommandExecutor::execute(ZRCommand command, clouddb::Record record) {
    const QString kind = rawValue(command.kind);
    // Seconds since the command was created, with 1500 ms giving 1.5. A creation time ahead of
    // this clock gives a negative age, which passes the age limit.
    const auto ageNow = [&] { return double(command.createdAt.msecsTo(m_clock.now())) / 1000.0; };
    const double age = ageNow();
    hostLog(kCommand, [&] {
        return QStringLiteral("Beginn ") + kind + u' ' + command.id + QStringLiteral(" Sitzung ") + command.sessionID +
               QStringLiteral(" Rückfrage ") + command.promptID + QStringLiteral(", ") + QString::asprintf("%.1f", age) +
               QStringLiteral(" s nach dem Senden");
    });

    // After the try block exactly one of the two is set. The failure is kept here and handled
    // below because co_await is not allowed inside a catch handler, and saving the outcome has to
    // wait.
    std::optional<Outcome> outcome;
    std::optional<QString> failure;
    try {
        // Thrown inside the try block, so an expired command is answered as failed like any other
        // failure and no handler runs for it.
        if (ageNow() > kAgeLimitSeconds) throw RemoteCommandError(RemoteCommandError::Code::expired);
        Task<Outcome> dispatching = dispatch(command);
        outcome = co_await std::move(dispatching);
    } catch (const std::exception& error) {
        hostLog(kCommand, [&] { return QStringLiteral("Fehler ") + kind + u' ' + command.id + QStringLiteral(": ") + debugText(error); });
        failure = localizedText(error);
    } catch (...) {
        hostLog(kCommand, [&] { return QStringLiteral("Fehler ") + kind + u' ' + command.id + QStringLiteral(": unbekannt"); });
        failure = QStringLiteral("Unbekannter Fehler.");
    }

    if (failure) {
        record.set(QStringLiteral("status"), rawValue(ZRCommand::Status::failed));
        record.set(QStringLiteral("error"), *failure);
        setStatus(QStringLiteral("Befehl fehlgeschlagen: ") + *failure);
    } else {
        record.set(QStringLiteral("status"), rawValue(ZRCommand::Status::done));
        // Reading the outcome is valid because without a failure dispatch has returned one. Silent
        // commands fall through both branches and leave the status line as it is.
        if (*outcome == Outcome::conversation) {
            hostLog(kCommand, [&] { return QStringLiteral("Ende ") + kind + u' ' + command.id; });
            setStatus(timeOfDay(m_clock.now()) + QStringLiteral(": ") + kind + QStringLiteral(" ausgeführt"));
        } else if (*outcome == Outcome::purge) {
            setStatus(timeOfDay(m_clock.now()) + QStringLiteral(": Konversation aus iCloud entfernt"));
        }
    }
    // Noted before the save: if the host ends in between, the journal still holds the outcome.
    // After a successful save the entry is forgotten, and finished would then find nothing to
    // update.
    m_journal.finished(command.id, rawValue(failure ? ZRCommand::Status::failed : ZRCommand::Status::done),
                       failure.value_or(QString()));
    // The returned bool is not needed here, since acknowledge itself keeps a record that should be
    // saved later.
    Task<bool> saving = acknowledge(std::move(record));
    co_await std::move(saving);
    // The command stays among the running ones until its save attempt is over, not just until its
    // handler returns.
    m_runningCommands.remove(command.id);
}

// Works in two stages. Settings and purge return from the first switch, before publishing may be
// resumed or a controller looked up. The remaining kinds get their target first and are carried
// out in the second switch. The command is a reference, so the caller has to keep it alive until
// the task is done, as execute does with its own copy.
Task<RemoteCommandExecutor::Outcome> RemoteCommandExecutor::dispatch(const ZRCommand& command) {
    using K = ZRCommand::Kind;
    switch (command.kind) {
    case K::setApprovalHint:
        setApprovalHint(command.text);
        co_return Outcome::silent;
    case K::setPaused:
        // The text "1" pauses, and every other text, including an empty one, resumes.
        m_publisher.setPaused(command.text == u"1");
        co_return Outcome::silent;
    case K::purge: {
        // Checked before the identifier is kept among the purged ones, which are stored for good.
        if (!isPlainUUID(command.sessionID)) throw RemoteCommandError(RemoteCommandError::Code::invalidSession);
        Task<void> purging = m_publisher.purge(command.sessionID);
        co_await std::move(purging);
        co_return Outcome::purge;
    }
    default:
        break;
    }

    // Stays in effect when the handler then fails.
    if (command.resumesPublishing() && m_publisher.isPaused()) m_publisher.setPaused(false);

    Controller target;
    // A new session first gets its controller and then shares the path of send below, so the
    // command's text becomes its first message.
    if (command.kind == K::newSession) {
        Task<Controller> creating = newSession(command);
        target = co_await std::move(creating);
    } else if (isConversationKind(command.kind)) {
        // Before the kind's own work: a conversation no longer shared fails here.
        Task<Controller> looking = controller(command.sessionID);
        target = co_await std::move(looking);
    }

    switch (command.kind) {
    case K::send:
    case K::newSession: {
        // Fetched before sending: if an attachment fails, the exception leaves here and no message
        // goes out without it. For a new session the controller exists by then.
        Task<std::vector<StoredAttachment>> fetching = fetchAttachments(command, target);
        std::vector<StoredAttachment> attachments = co_await std::move(fetching);
        Task<void> sending = target->send(command.text, std::move(attachments));
        co_await std::move(sending);
        co_return Outcome::conversation;
    }
    case K::interrupt: {
        // Only an agent this host started and that still runs can be interrupted.
        Task<void> interrupting = target->interrupt();
        co_await std::move(interrupting);
        co_return Outcome::conversation;
    }
    case K::answer: {
        Task<void> answering = target->answer(command.promptID, command.answerJSON);
        co_await std::move(answering);
        co_return Outcome::conversation;
    }
    case K::setModel: {
        Task<void> setting = target->setModel(command.text);
        co_await std::move(setting);
        co_return Outcome::conversation;
    }
    case K::setMode: {
        Task<void> setting = target->setMode(command.text);
        co_await std::move(setting);
        co_return Outcome::conversation;
    }
    case K::fetchImage: {
        Task<void> fetching = fetchImage(m_store, command.text, target->session());
        co_await std::move(fetching);
        co_return Outcome::conversation;
    }
    case K::browse: {
        // The shared projects are asked for at this moment, so a change made since the command was
        // sent counts.
        Task<void> browsing = browse(m_store, m_publisher.sharedProjects(), command);
        co_await std::move(browsing);
        co_return Outcome::silent;
    }
    case K::git: {
        Task<void> running = runGit(m_store, m_publisher.sharedProjects(), command);
        co_await std::move(running);
        co_return Outcome::silent;
    }
    case K::xcode: {
        Task<void> running = m_xcode.runXcode(command, m_publisher.sharedProjects());
        co_await std::move(running);
        co_return Outcome::silent;
    }
    // These kinds have returned from the first switch. They are named so that the switch covers
    // them without a default, which lets a compiler warn about a kind added later.
    case K::purge:
    case K::setPaused:
    case K::setApprovalHint:
        break; // carried out above
    }
    co_return Outcome::silent;
}

// Text that is no whole number, or a negative one such as "-5", leaves the stored delay unchanged,
// and the command still counts as done. 0 is accepted and stored.
void RemoteCommandExecutor::setApprovalHint(const QString& text) {
    const std::optional<qint64> seconds = wholeNumber(text);
    if (!seconds || *seconds < 0) return;
    Defaults::shared().set(kPermissionGuessDelayKey, *seconds);
    hostLog(kCommand, [&] { return QStringLiteral("Freigabe-Hinweis nach %1 s (0 = aus)").arg(*seconds); });
}

// Returns true only when this call saved the record. False does not imply a retry: a record that
// is gone or was changed on the server is dropped, while other errors keep it for later.
Task<bool> RemoteCommandExecutor::acknowledge(clouddb::Record record, clouddb::SavePolicy policy) {
    const QString name = record.recordID().recordName;
    // Holds a copy, because the vector is moved into the save and the record itself is still
    // needed if that fails.
    std::vector<clouddb::Record> records{record};
    try {
        Task<void> saving = m_store.save(std::move(records), policy);
        co_await std::move(saving);
        m_unsavedAcknowledgements.remove(name);
        m_journal.acknowledgedRecord(name);
        co_return true;
    } catch (const clouddb::CloudError& error) {
        // A record the phone deleted meanwhile needs no outcome any more; one it changed
        // meanwhile (only an if-unchanged save notices) is answered when it comes again.
        if (error.code() == clouddb::CloudErrorCode::UnknownItem ||
            error.code() == clouddb::CloudErrorCode::ServerRecordChanged) {
            m_unsavedAcknowledgements.remove(name);
            m_journal.acknowledgedRecord(name);
        } else {
            // Stored under the record's name, so a repeated failure replaces the earlier outcome
            // instead of adding a second. The policy is kept with it, and the retry saves under
            // the same condition.
            m_unsavedAcknowledgements.insert(name, UnsavedOutcome{std::move(record), policy});
        }
    } catch (const std::exception&) {
        m_unsavedAcknowledgements.insert(name, UnsavedOutcome{std::move(record), policy});
    }
    co_return false;
}

Task<void> RemoteCommandExecutor::retryAcknowledgements() {
    // A copy: each save waits, and the list changes meanwhile.
    const QHash<QString, UnsavedOutcome> unsaved = m_unsavedAcknowledgements;
    for (const UnsavedOutcome& outcome : unsaved) {
        // Saves one after the other. acknowledge removes the outcome from the list or puts it
        // back, so one failed save does not stop the rest.
        Task<bool> saving = acknowledge(outcome.record, outcome.policy);
        co_await std::move(saving);
    }
}

} // namespace pontavo
