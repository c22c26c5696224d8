#pragma once

#include "agent/prompts/AgentDecision.h"
#include "agent/session/AgentEvent.h"
#include "agent/session/AgentImage.h"
#include "agent/launch/AgentLaunch.h"
#include "agent/prompts/AgentPrompt.h"
#include "platform/async/Clock.h"
#include "platform/async/EventQueue.h"
#include "platform/async/SerialExecutor.h"
#include "platform/async/Task.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

#include <sys/types.h>

namespace pontavo {

class AgentLineContext;

// One running coding agent: a child process in a project folder, spoken to in stream-json
// lines on its standard input and heard on its standard output; its standard error goes to
// the host log. Operations run one at a time on the session's own thread; callers on the main
// thread await them. Events arrive on `events()` on the main thread; `exited` is always the
// last one. Dropping the session neither stops the process nor ends the event stream.
class AgentSession {
public:
    // What a session is started with, named so that neighbouring options cannot be swapped.
    struct Options {
        QString workingDirectory;
        std::optional<QString> resume;       // continue this session; wins over newSessionID
        std::optional<QString> newSessionID; // start a new session under this id
        QString permissionMode;
        std::optional<QString> model;        // none or empty: no option, the agent's own choice
        QStringList additionalDirectories;
    };

    // Builds everything but starts nothing. `clock` drives the silence watch.
    AgentSession(AgentLaunch launch, Options options, Clock& clock = Clock::system());
    ~AgentSession();
    AgentSession(const AgentSession&) = delete;
    AgentSession& operator=(const AgentSession&) = delete;

    // Launches the process, its two readers and the silence watch. Throws ProcessLaunchError.
    // Only the first call does anything.
    Task<void> start();

    // The event stream: one consumer, on the main thread. It outlives the session while the
    // agent still prints.
    std::shared_ptr<EventQueue<AgentEvent>> events() const { return m_events; }

    // Each writes one line; throws AgentWriteError when the agent no longer reads.
    Task<void> send(QString text, QList<AgentImage> images = {}, bool priority = false);
    // Allow echoes the prompt's input unless the decision carries its own. Throws JsonError,
    // before writing, when that input is not a JSON object or array.
    Task<void> respond(AgentPrompt prompt, AgentDecision decision);
    Task<void> setModel(QString model);
    Task<void> setPermissionMode(QString mode);
    Task<void> interrupt();
    // Sends SIGTERM while the process runs; nothing once it has ended. Never waits behind a
    // write that the agent does not read.
    Task<void> terminate();
    // The common writer: compact JSON, one line, logged by type and ids only.
    Task<void> writeMessage(QJsonObject message);

    const QString& executable() const { return m_executable; }
    const QStringList& arguments() const { return m_arguments; }
    // The process id once started.
    std::optional<pid_t> pid() const;

    // The events of one standard-output line on its own; never fails.
    static std::vector<AgentEvent> parseLine(const QString& line);
    // The same for a line already in valid UTF-8.
    static std::vector<AgentEvent> parseUtf8Line(const QByteArray& line);
    // The same within a run of lines of one agent, as the reader thread parses them.
    static std::vector<AgentEvent> parseUtf8Line(const QByteArray& line, AgentLineContext& context);

    // The argument vector for a launch and the session's options, in the agent's order.
    static QStringList argumentVector(const QStringList& launchArguments, const Options& options);

    // Where control requests that the host cannot answer are set aside.
    static QString unhandledRequestsFile();
    static constexpr qint64 kUnhandledRequestsCap = 4'000'000; // bytes; the file starts over above it

    struct Shared; // what the process, its readers, the exit waiter and the watch share

private:
    SerialExecutor m_executor;
    std::shared_ptr<EventQueue<AgentEvent>> m_events;
    std::shared_ptr<Shared> m_shared;
    QString m_executable;
    QStringList m_arguments;
    QString m_workingDirectory;
    QString m_sessionID; // resumed or new; empty for neither
    std::vector<std::pair<QString, std::optional<QString>>> m_environment;
    bool m_startRequested = false;
};

} // namespace pontavo
