#pragma once

#include "agent/prompts/AgentDecision.h"
#include "agent/session/AgentEvent.h"
#include "agent/prompts/AgentPrompt.h"
#include "agent/session/AgentSession.h"
#include "cloud/records/ZRConversation.h"
#include "platform/async/Clock.h"
#include "platform/async/Task.h"
#include "remote/attachments/StoredAttachment.h"
#include "workspace/discovery/ProjectDiscovery.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace pontavo {

class AlwaysAllowStore;

// Drives one conversation's agent for the phone: starts it on the first message (resuming the
// session, or creating it for a new conversation), hands it messages, answers and settings,
// keeps its open prompts until the phone answers them and answers those an always-allow rule
// covers itself. It decides nothing about the cloud: it reports every change as an Event.
// Main thread only. Held by shared pointer; the event pump holds it weakly.
class RemoteSessionController : public std::enable_shared_from_this<RemoteSessionController> {
public:
    struct Event {
        enum class Kind { status, prompt, promptClosed, agentAlive, autoAllowed, settingsChanged, agentFailed };

        // `interrupted`: the turn this idle ends was interrupted from the phone.
        struct Status { ZRConversation::Status status; bool interrupted = false; };
        struct Prompt { AgentPrompt prompt; };
        struct PromptClosed { QString requestID; };
        struct AgentAlive { bool alive; };
        struct AutoAllowed { AgentPrompt prompt; };
        struct SettingsChanged {};
        struct AgentFailed {};

        // Alternatives in the order of Kind.
        using Payload = std::variant<Status, Prompt, PromptClosed, AgentAlive, AutoAllowed, SettingsChanged, AgentFailed>;
        Payload payload;

        Kind kind() const { return static_cast<Kind>(payload.index()); }
        template<typename T> const T* as() const { return std::get_if<T>(&payload); }
    };
    using EventHandler = std::function<void(const Event&)>;

    struct Settings {
        SessionSummary session;
        QString projectPath;
        std::optional<QString> model;
        QString mode;
        bool startsNewSession = false;
    };

    RemoteSessionController(Settings settings, AlwaysAllowStore& alwaysAllow, EventHandler onEvent,
                            Clock& clock = Clock::system());
    RemoteSessionController(const RemoteSessionController&) = delete;
    RemoteSessionController& operator=(const RemoteSessionController&) = delete;

    // Each persists the value for the session, reports settingsChanged and passes it to a
    // running agent (whose write error is thrown).
    Task<void> setModel(QString model);
    Task<void> setMode(QString mode);

    // Delivers one message, with a line per attachment and the images among them; with the
    // priority flag when a turn is already running. Throws the start's or the write's error.
    Task<void> send(QString text, std::vector<StoredAttachment> attachments);

    // Asks the running agent to interrupt its turn; the turn's end is reported as interrupted.
    // Throws RemoteCommandError::notRunning without an agent, or the agent's write error.
    Task<void> interrupt();

    // The running agent, started first when there is none.
    Task<std::shared_ptr<AgentSession>> ensureAgent();

    // The phone's answer to an open prompt. Throws RemoteCommandError (unknownPrompt,
    // invalidAnswer), the JSON reader's error or the agent's write error.
    Task<void> answer(QString promptID, QString answerJSON);

    // One event of the agent; the event pump calls it for each, in order.
    void handle(const AgentEvent& event);
    // Reports every open prompt as closed and forgets them; the agent is not told.
    void closeAllPrompts();

    bool isTurnRunning() const { return m_isTurnRunning; }
    const SessionSummary& session() const { return m_session; }
    const QString& projectPath() const { return m_projectPath; }
    const std::optional<QString>& model() const { return m_model; }
    const QString& mode() const { return m_mode; }
    bool startsNewSession() const { return m_startsNewSession; }
    const std::shared_ptr<AgentSession>& agent() const { return m_agent; }
    const std::map<QString, AgentPrompt>& openPrompts() const { return m_openPrompts; }

private:
    static Task<void> consumeEvents(std::weak_ptr<RemoteSessionController> controller,
                                    std::shared_ptr<EventQueue<AgentEvent>> events);
    void handlePrompt(const AgentPrompt& prompt);
    void handleCancelledPrompt(const QString& requestID);
    void handleFinished(bool isError);
    void handleExited();
    void report(Event::Payload payload);
    void reportStatusAfterClose();

    bool m_isTurnRunning = false;
    // Messages delivered to the agent whose result has not come yet: today's agent answers
    // each message sent during a turn with a result of its own.
    int m_awaitedResults = 0;
    bool m_interrupted = false; // since the turn's last message
    SessionSummary m_session;
    QString m_projectPath;
    AlwaysAllowStore& m_alwaysAllow;
    std::optional<QString> m_model;
    QString m_mode;
    bool m_startsNewSession = false;
    std::shared_ptr<AgentSession> m_agent;
    std::map<QString, AgentPrompt> m_openPrompts;
    EventHandler m_onEvent;
    Clock& m_clock;
};

// The decision an answer payload stands for: {"answers": {...}} allows with the answers laid
// into the prompt's input, {"allow": true|false} allows or denies. Throws the JSON reader's
// error, RemoteCommandError::invalidAnswer, or AgentSessionError for a prompt input that is no
// object.
AgentDecision agentDecision(const AgentPrompt& prompt, const QString& answerJSON);
// Whether the payload allows and asks for the request to be allowed from now on.
bool wantsAlwaysAllow(const QString& answerJSON);

} // namespace pontavo
