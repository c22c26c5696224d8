/*
 * Finds or makes the controller that runs a conversation for the remote command executor. A
 * controller already in the table is reused; otherwise the projects on disk are scanned, and only
 * those the user shares count. An existing conversation is matched by its ID, while a new one gets
 * its transcript path and settings from the command. Both ways end in the same step, which wires
 * the controller's events to the executor and enters it in the table.
 */
#include "remote/executor/RemoteCommandExecutor.h"

#include "cloud/settings/SessionSettings.h"
#include "cloud/records/ZRAgentMode.h"
#include "platform/Text.h"
#include "platform/async/Clock.h"
#include "publisher/CloudPublisher.h"
#include "remote/executor/CommandPayload.h"
#include "remote/executor/RemoteCommandError.h"
#include "workspace/discovery/ProjectDiscovery.h"

#include <QFileInfo>
#include <QPointer>

namespace pontavo {

namespace {

// A project is shared either by its own path or by lying in a shared folder.
bool isShared(const QString& path, const SharedProjects& shared) {
    return shared.projects.contains(path) || isInSharedFolder(path, shared.folders);
}

RemoteCommandError notShared() { return RemoteCommandError(RemoteCommandError::Code::notShared); }

} // namespace

// The controller is entered under its session ID before it is returned, so the next lookup finds
// it without a scan. An entry already there under that ID is replaced.
RemoteCommandExecutor::Controller RemoteCommandExecutor::makeController(RemoteSessionController::Settings settings) {
    // Copied now, because `settings` is moved into the controller below while the handler still
    // needs the ID.
    const QString sessionID = settings.session.id;
    // The controller may outlive the executor; the guarded pointer is then null and the event is
    // dropped.
    QPointer<RemoteCommandExecutor> self(this);
    auto onEvent = [self, sessionID](const RemoteSessionController::Event& event) {
        if (self) self->handleEvent(event, sessionID);
    };
    auto made = std::make_shared<RemoteSessionController>(std::move(settings), m_alwaysAllow, std::move(onEvent), m_clock);
    m_controllers.edit([&](QHash<QString, Controller>& controllers) { controllers.insert(sessionID, made); });
    return made;
}

Task<RemoteCommandExecutor::Controller> RemoteCommandExecutor::controller(QString sessionID) {
    // An unknown ID yields a null pointer and goes on to the scan.
    if (Controller existing = m_controllers->value(sessionID)) co_return existing;
    const SharedProjects shared = m_publisher.sharedProjects();
    Task<QList<ProjectSummary>> scanning = loadProjectSummaries();
    const QList<ProjectSummary> projects = co_await std::move(scanning);

    std::optional<SessionSummary> session;
    QString projectPath;
    for (const ProjectSummary& project : projects) {
        // Passed over before its sessions are looked at, so a session in an unshared project ends
        // in the same error as one that does not exist.
        if (!isShared(project.path, shared)) continue;
        for (const SessionSummary& candidate : project.sessions) {
            if (candidate.id == sessionID) {
                session = candidate;
                projectPath = project.path;
                break;
            }
        }
        if (session) break;
    }
    if (!session) throw notShared();

    // The stored choice wins, then a non-empty model from the published stats. With neither, the
    // model stays unset and the controller is made without one.
    std::optional<QString> model = sessionSetting(kModelSettingsKey, sessionID);
    if (!model) {
        if (const std::optional<ZRStats> stats = m_publisher.publishedStats(sessionID); stats && !stats->model.isEmpty()) {
            model = stats->model;
        }
    }
    const QString mode = ZRAgentMode::withID(sessionSetting(kModeSettingsKey, sessionID).value_or(QString())).id;
    RemoteSessionController::Settings settings{
        .session = *session,
        .projectPath = projectPath,
        .model = model,
        .mode = mode,
        .startsNewSession = false,
    };
    co_return makeController(std::move(settings));
}

// Only prepares the conversation: the controller is made with startsNewSession set, and the agent
// is started by the first message sent through it. The payload must name a shared project as a
// string, while model and mode may be missing.
Task<RemoteCommandExecutor::Controller> RemoteCommandExecutor::newSession(ZRCommand command) {
    // A known conversation takes the text as a message; the payload is not looked at.
    if (Controller existing = m_controllers->value(command.sessionID)) co_return existing;

    const std::optional<QJsonObject> payload = readPayloadObject(command.answerJSON);
    if (!payload) throw notShared();
    const QJsonValue projectValue = payload->value(QStringLiteral("project"));
    if (!projectValue.isString()) throw notShared();
    const QString projectPath = projectValue.toString();
    // The plain form only: a braced identifier would name its transcript "{…}.jsonl".
    if (!isPlainUUID(command.sessionID)) throw notShared();
    // Checked before the scan, so an unshared path is refused without reading the projects.
    if (!isShared(projectPath, m_publisher.sharedProjects())) throw notShared();

    Task<QList<ProjectSummary>> scanning = loadProjectSummaries();
    const QList<ProjectSummary> projects = co_await std::move(scanning);
    const auto project = std::find_if(projects.begin(), projects.end(),
                                      [&](const ProjectSummary& p) { return p.path == projectPath; });
    // The transcript folder is known only through a session that already lies in it.
    if (project == projects.end() || project->sessions.isEmpty()) {
        throw RemoteCommandError(RemoteCommandError::Code::invalidNewSession);
    }
    // The new transcript goes beside an existing one: with a first session at "/t/p/a.jsonl" and
    // the new ID "b", the path becomes "/t/p/b.jsonl".
    const QString transcriptFolder = QFileInfo(project->sessions.first().fileURL).path();

    SessionSummary::markHostCreated(command.sessionID);
    SessionSummary session{
        .id = command.sessionID,
        .title = firstCharacters(command.text, 60),
        .lastActivity = m_clock.now(),
        .fileURL = transcriptFolder + u'/' + command.sessionID + QStringLiteral(".jsonl"),
    };
    const QJsonValue modelValue = payload->value(QStringLiteral("model"));
    // A model that is missing or not a string falls back to this one.
    const QString model = modelValue.isString() ? modelValue.toString() : QStringLiteral("opusplan");
    const QJsonValue modeValue = payload->value(QStringLiteral("mode"));
    const QString mode = ZRAgentMode::withID(modeValue.isString() ? modeValue.toString() : QString()).id;
    // Stored under the new ID, so a later lookup that has to make the controller again finds the
    // same model and mode.
    storeSessionSetting(kModelSettingsKey, model, command.sessionID);
    storeSessionSetting(kModeSettingsKey, mode, command.sessionID);
    RemoteSessionController::Settings settings{
        .session = std::move(session),
        .projectPath = projectPath,
        .model = model,
        .mode = mode,
        .startsNewSession = true,
    };
    co_return makeController(std::move(settings));
}

} // namespace pontavo
