/*
 * Turns what a session's controller reports into publisher calls, cloud records and notifications.
 * Status, liveness, auto-allow and settings events end in a publish request on the bus, while a
 * new prompt, a closed one and a failed agent leave handleEvent early and go out by themselves.
 * Open prompts live in m_prompts, which is changed before the matching save is spawned, so a save
 * that finishes can tell whether its prompt is still open. m_promptSaves keeps a lock per prompt
 * id to hold its saves in order, and m_unsavedPrompts keeps what a failed save left for
 * retryPromptSaves.
 */
#include "remote/executor/RemoteCommandExecutor.h"

#include "agent/allow/AlwaysAllowStore.h"
#include "cloud/store/CloudStore.h"
#include "cloud/settings/HostIdentity.h"
#include "cloud/records/ZRNotification.h"
#include "platform/Bus.h"
#include "platform/DebugLog.h"
#include "platform/Error.h"
#include "platform/Json.h"
#include "platform/async/Clock.h"
#include "platform/async/Spawn.h"
#include "publisher/CloudPublisher.h"
#include "publisher/WakeSignals.h"

#include <QFileInfo>
#include <QUuid>

namespace pontavo {

namespace {

ZRPrompt::Kind promptKind(const AgentPrompt& prompt) {
    switch (prompt.kind()) {
    case AgentPrompt::Kind::question: return ZRPrompt::Kind::question;
    case AgentPrompt::Kind::plan: return ZRPrompt::Kind::plan;
    case AgentPrompt::Kind::permission: return ZRPrompt::Kind::permission;
    }
    // Reached just for a value outside the three cases, which then counts as a request for
    // approval.
    return ZRPrompt::Kind::permission;
}

QString newNotificationID() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

} // namespace

// The branches that return skip the publish request at the end; an event kind without a branch of
// its own would fall through to it.
void RemoteCommandExecutor::handleEvent(const RemoteSessionController::Event& event, const QString& sessionID) {
    using Event = RemoteSessionController::Event;
    if (const auto* e = event.as<Event::Status>()) {
        // Noted before the status, so the publisher already knows of the interruption when the
        // idle status reaches it.
        if (e->interrupted) m_publisher.noteInterruptedTurn(sessionID);
        m_publisher.setSessionStatus(sessionID, e->status);
    } else if (const auto* e = event.as<Event::AgentAlive>()) {
        if (e->alive) m_publisher.insertHostAgentSession(sessionID);
        else m_publisher.removeHostAgentSession(sessionID);
    } else if (const auto* e = event.as<Event::AutoAllowed>()) {
        // The rule has answered already, so no prompt record is made and the session goes on as
        // running.
        setStatus(QStringLiteral("Automatisch erlaubt: ") + e->prompt.summary());
        m_publisher.setSessionStatus(sessionID, ZRConversation::Status::running);
    } else if (event.as<Event::SettingsChanged>()) {
        // Only the publish below: the pass carries the new settings.
    } else if (const auto* e = event.as<Event::Prompt>()) {
        mirrorPrompt(e->prompt, sessionID);
        return;
    } else if (const auto* e = event.as<Event::PromptClosed>()) {
        closePrompt(e->requestID);
        return;
    } else if (event.as<Event::AgentFailed>()) {
        postFailure(sessionID);
        return;
    }
    Bus::shared().post(publishRequested);
}

// The part that a session's notifications share; callers append their sentence to the message and
// set the kind. For the project path "/work/shop" and the title "Fix" the message begins with
// "shop · Fix" and a line break. Without a controller the title is "Agent" and the message starts
// empty.
ZRNotification RemoteCommandExecutor::notification(const QString& sessionID) const {
    const Controller controller = m_controllers->value(sessionID);
    const QString title = controller ? controller->session().title : QStringLiteral("Agent");
    const QString project = controller ? QFileInfo(controller->projectPath()).fileName() : QString();
    return ZRNotification{
        .id = newNotificationID(),
        .sessionID = sessionID,
        .conversationTitle = title,
        .message = project.isEmpty() ? QString() : project + QStringLiteral(" · ") + title + u'\n',
        .createdAt = m_clock.now(),
    };
}

void RemoteCommandExecutor::mirrorPrompt(const AgentPrompt& prompt, const QString& sessionID) {
    hostLog(QStringLiteral("prompt"), [&] { return QStringLiteral("An die Cloud: ") + prompt.requestID + QStringLiteral(" Sitzung ") + sessionID; });
    const ZRPrompt::Kind kind = promptKind(prompt);
    QString alwaysLabel;
    // The label stays empty for questions and plans, and also when the input is no JSON object,
    // the controller is gone or no rule can be proposed.
    if (kind == ZRPrompt::Kind::permission) {
        const Controller controller = m_controllers->value(sessionID);
        if (const auto input = tryParseJsonDocument(prompt.inputJSON); input && input->isObject() && controller) {
            if (const auto proposal =
                    AlwaysAllowStore::proposedRules(prompt.toolName, input->object(), controller->projectPath())) {
                alwaysLabel = proposal->description;
            }
        }
    }
    const ZRPrompt record{
        .id = prompt.requestID,
        .sessionID = sessionID,
        .kind = kind,
        .summary = prompt.summary(),
        .payload = QString::fromUtf8(prompt.inputJSON),
        .createdAt = m_clock.now(),
        .status = ZRPrompt::Status::open,
        .alwaysLabel = alwaysLabel,
        .hostID = hostIdentifier(),
    };
    // Must come before the save is spawned: savePrompt looks the id up here afterwards and drops
    // the notification when it is missing.
    m_prompts.edit([&](QHash<QString, ZRPrompt>& prompts) { prompts.insert(record.id, record); });

    ZRNotification note = notification(sessionID);
    note.message += promptNotificationText(record);
    note.kind = kind == ZRPrompt::Kind::permission ? ZRNotification::Kind::needsApproval : ZRNotification::Kind::needsInput;
    note.promptID = prompt.requestID;
    // The phone is told once there is a record to answer.
    spawn(savePrompt(record, std::move(note)));
}

// An id that is not open is ignored, so closing a prompt twice saves its answered state once.
void RemoteCommandExecutor::closePrompt(const QString& requestID) {
    const auto found = m_prompts->constFind(requestID);
    if (found == m_prompts->constEnd()) return;
    // Copied before the removal below, which ends the entry the iterator points to.
    ZRPrompt answered = *found;
    answered.status = ZRPrompt::Status::answered;
    m_prompts.edit([&](QHash<QString, ZRPrompt>& prompts) { prompts.remove(requestID); });
    spawn(savePrompt(std::move(answered)));
}

void RemoteCommandExecutor::postFailure(const QString& sessionID) {
    ZRNotification note = notification(sessionID);
    // The promise in this text rests on the controller, which starts an agent for a message when
    // none is running.
    note.message += QStringLiteral("Der Agent wurde unerwartet beendet. Eine neue Nachricht startet ihn wieder.");
    note.kind = ZRNotification::Kind::failed;
    spawn(m_publisher.postNotification(std::move(note)));
}

// Returns whether the record was saved. A std::exception from the store is not passed on: it is
// logged, shown as status, and the prompt is kept for a retry. The arguments are values because
// the spawned coroutine outlives the call that made them.
Task<bool> RemoteCommandExecutor::savePrompt(ZRPrompt prompt, std::optional<ZRNotification> notification) {
    // The saves of one prompt go out one after another: an "open" that finished after the
    // "answered" would leave the prompt open on the phone.
    std::shared_ptr<AsyncMutex>& slot = m_promptSaves[prompt.id];
    if (!slot) slot = std::make_shared<AsyncMutex>();
    // An own pointer for the time after the wait: other saves may add or remove entries meanwhile,
    // so the reference into the container must not be used then.
    const std::shared_ptr<AsyncMutex> gate = slot;
    Task<AsyncMutex::Guard> locking = gate->lock();
    AsyncMutex::Guard guard = co_await std::move(locking);
    const QString state = rawValue(prompt.status);
    bool saved = false;
    try {
        std::vector<clouddb::Record> records{prompt.toRecord()};
        Task<void> saving = m_store.save(std::move(records), clouddb::SavePolicy::AllKeys);
        co_await std::move(saving);
        saved = true;
        hostLog(QStringLiteral("cloud"), [&] { return QStringLiteral("Rückfrage ") + prompt.id + QStringLiteral(" gespeichert (") + state + u')'; });
    } catch (const std::exception& error) {
        hostLog(QStringLiteral("cloud"), [&] {
            return QStringLiteral("Rückfrage ") + prompt.id + QStringLiteral(" NICHT gespeichert: ") + debugText(error);
        });
        setStatus(QStringLiteral("Rückfrage nicht gesendet: ") + localizedText(error));
    }
    if (saved) {
        // Clears what an earlier failed save of this prompt left, so it is not sent again.
        m_unsavedPrompts.remove(prompt.id);
        // A prompt closed while its open state was being saved is already gone from m_prompts; its
        // notification is dropped, as there is nothing left to answer.
        const bool stillOpen = prompt.status == ZRPrompt::Status::open && m_prompts->contains(prompt.id);
        if (notification && stillOpen) spawn(m_publisher.postNotification(std::move(*notification)));
    } else {
        // Saves of a prompt run in order, so this is its latest state.
        m_unsavedPrompts.insert(prompt.id, UnsavedPrompt{prompt, std::move(notification)});
    }
    guard.release();
    // The lock is dropped when nobody took it after the release and the entry is still this one.
    // Removing it while in use would give the next save a fresh lock, and it could overtake the
    // one before.
    if (!gate->isLocked() && m_promptSaves.value(prompt.id) == gate) m_promptSaves.remove(prompt.id);
    co_return saved;
}

// Goes through the failed saves one by one. The list is not changed here: savePrompt removes an
// entry on success and puts it back, with its notification, on failure.
Task<void> RemoteCommandExecutor::retryPromptSaves() {
    // A copy: each save waits, and the list changes meanwhile.
    const QHash<QString, UnsavedPrompt> unsaved = m_unsavedPrompts;
    for (const UnsavedPrompt& entry : unsaved) {
        // An open prompt closed meanwhile has its answered state saved, or waiting, instead.
        if (entry.prompt.status == ZRPrompt::Status::open && !m_prompts->contains(entry.prompt.id)) continue;
        Task<bool> saving = savePrompt(entry.prompt, entry.notification);
        co_await std::move(saving);
    }
}

QString RemoteCommandExecutor::promptNotificationText(const ZRPrompt& prompt) {
    switch (prompt.kind) {
    case ZRPrompt::Kind::question: {
        const std::vector<ZRQuestion> questions = prompt.questions();
        if (questions.empty()) return QStringLiteral("Der Agent hat eine Frage.");
        // Of several questions the notification shows the first.
        return questions.front().question;
    }
    case ZRPrompt::Kind::plan: return QStringLiteral("Ein Plan wartet auf deine Freigabe.");
    case ZRPrompt::Kind::permission:
        // The fixed sentence stands in when the summary yields no excerpt.
        return notificationExcerpt(QStringLiteral("Freigabe nötig: ") + prompt.summary).value_or(QStringLiteral("Freigabe nötig."));
    }
    return {};
}

} // namespace pontavo
