#pragma once

#include "agent/prompts/AgentDecision.h"
#include "agent/session/AgentEvent.h"
#include "agent/prompts/AgentPrompt.h"
#include "platform/async/Clock.h"
#include "platform/async/Task.h"
#include "workspace/discovery/ProjectDiscovery.h"
#include "workspace/transcripts/TranscriptItem.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace pontavo {

class AgentSession;
class AsyncEvent;
class StopSource;

// The Mac-side console of one session: follows its transcript, runs an agent of its own that
// resumes the session, and keeps what the console view shows. Lives on the main thread. The
// console's agent is private to it: nothing is published, stored or logged by the model.
//
// Made through `create`: its tasks hold it until they end, so it outlives a closed view while
// the agent still reports.
class AgentConsoleModel : public QObject, public std::enable_shared_from_this<AgentConsoleModel> {
    Q_OBJECT

public:
    static std::shared_ptr<AgentConsoleModel> create(QString projectPath, SessionSummary session,
                                                      Clock& clock = Clock::system());
    ~AgentConsoleModel() override;

    const QString& projectPath() const { return m_projectPath; }
    const SessionSummary& session() const { return m_session; }
    // In file order; only ever appended to.
    const QList<TranscriptItem>& items() const { return m_items; }
    // Lines for the user after the transcript; only ever appended to. Errors, except the calm
    // one that says a turn was interrupted on the user's request.
    const QStringList& notices() const { return m_notices; }
    bool isErrorNotice(qsizetype index) const { return !m_calmNotices.contains(index); }
    const std::optional<AgentPrompt>& pendingPrompt() const { return m_pendingPrompt; }
    bool isBusy() const { return m_isBusy; }
    bool hasAgent() const { return m_agent != nullptr; }
    bool isFollowing() const { return m_follow != nullptr; }

    // Starts following the transcript once; later calls do nothing while it follows.
    void startFollowingTranscript();
    // Starts the agent on first use, then sends the text as a user message. Errors become notices.
    Task<void> send(QString text);
    // Asks the running agent to interrupt its turn.
    Task<void> cancel();
    // Answers the pending prompt; it is cleared before anything is written.
    Task<void> answer(AgentDecision decision);
    // Stops following and terminates the agent's process.
    Task<void> stop();

    // One event of the console's agent.
    void handle(const AgentEvent& event);

signals:
    // Items from index `first` on are new (one signal per batch).
    void itemsAppended(qsizetype first);
    void noticesAppended();
    void pendingPromptChanged();
    void busyChanged();
    void agentChanged();
    void followingChanged();

private:
    AgentConsoleModel(QString projectPath, SessionSummary session, Clock& clock);

    Task<void> startAgent();
    static Task<void> consumeEvents(std::shared_ptr<AgentConsoleModel> self,
                                    std::shared_ptr<AgentSession> agent);
    static Task<void> followTranscript(std::shared_ptr<AgentConsoleModel> self,
                                       std::shared_ptr<StopSource> stop, QString file);

    void setBusy(bool busy);
    void setPendingPrompt(std::optional<AgentPrompt> prompt);
    void setAgent(std::shared_ptr<AgentSession> agent);
    void appendNotice(const QString& notice, bool isError = true);

    const QString m_projectPath;
    const SessionSummary m_session;
    Clock& m_clock;
    QList<TranscriptItem> m_items;
    QStringList m_notices;
    QSet<qsizetype> m_calmNotices;
    bool m_interruptRequested = false; // during the running turn
    std::optional<AgentPrompt> m_pendingPrompt;
    bool m_isBusy = false;
    std::shared_ptr<AgentSession> m_agent;
    std::shared_ptr<StopSource> m_follow; // the transcript task's stop; set while following
    // Set while an agent start is under way, so a second message waits for it instead of
    // starting a second agent for the same session.
    std::shared_ptr<AsyncEvent> m_starting;
    quint64 m_stops = 0; // how often `stop` ran, so a send sees one that came while it waited
};

} // namespace pontavo
