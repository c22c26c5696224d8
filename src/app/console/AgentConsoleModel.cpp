/*
 * Runs the console of one session: it follows the transcript into the item list, starts the agent
 * when a message needs one, and turns agent events into busy state, pending prompt and notices.
 * Spawned loops hold a shared pointer to the model, which therefore lives until they end. m_agent
 * is set after a successful start and cleared by the exited event. m_starting lets overlapping
 * sends share one launch, and m_stops tells a send that stop ran while it waited. This state has
 * no lock, and agent events arrive on the main thread, so calls belong there too.
 */
#include "app/console/AgentConsoleModel.h"

#include "agent/launch/AgentLauncher.h"
#include "agent/session/AgentSession.h"
#include "platform/Error.h"
#include "platform/async/AsyncEvent.h"
#include "platform/async/Spawn.h"
#include "platform/async/Stop.h"
#include "workspace/transcripts/TranscriptFollow.h"
#include "workspace/transcripts/TranscriptReader.h"

#include <utility>

namespace pontavo {

// Hands out a shared pointer from the start because the coroutines call shared_from_this, which
// throws on an object that no shared pointer owns.
std::shared_ptr<AgentConsoleModel> AgentConsoleModel::create(QString projectPath, SessionSummary session,
                                                              Clock& clock) {
    return std::shared_ptr<AgentConsoleModel>(
        new AgentConsoleModel(std::move(projectPath), std::move(session), clock));
}

AgentConsoleModel::AgentConsoleModel(QString projectPath, SessionSummary session, Clock& clock)
    : m_projectPath(std::move(projectPath)), m_session(std::move(session)), m_clock(clock) {}

AgentConsoleModel::~AgentConsoleModel() = default;

void AgentConsoleModel::startFollowingTranscript() {
    // A second call while following does nothing. After stop has cleared m_follow, a new call
    // begins another loop with its own stop source, so the old request cannot end it.
    if (m_follow) return;
    auto stop = std::make_shared<StopSource>();
    m_follow = stop;
    emit followingChanged();
    spawn(followTranscript(shared_from_this(), stop, m_session.fileURL));
}

Task<void> AgentConsoleModel::followTranscript(std::shared_ptr<AgentConsoleModel> self,
                                               std::shared_ptr<StopSource> stop, QString file) {
    std::unique_ptr<TranscriptFollow> follow = TranscriptReader::follow(file, self->m_clock);
    while (true) {
        Task<std::optional<QList<TranscriptItem>>> next = follow->next(stop->token());
        std::optional<QList<TranscriptItem>> batch = co_await std::move(next);
        // A batch that arrives after the stop request is dropped, so no items appear once the
        // console was left.
        if (!batch || stop->stopRequested()) break;
        // Index of the first new item: with 5 items present and a batch of 3, first is 5 and the
        // new ones are 5 to 7.
        const qsizetype first = self->m_items.size();
        self->m_items.append(*batch);
        emit self->itemsAppended(first);
    }
}

Task<void> AgentConsoleModel::send(QString text) {
    // Keeps the model alive across the waits below, even if its last outside owner lets go.
    const auto self = shared_from_this();
    const quint64 stopsBefore = m_stops;
    // Busy from the first message on: the view offers no second send while the agent starts.
    setBusy(true);
    // A loop, because after a failed launch another waiting send may already have begun the next
    // one by the time this resumes. The local copy keeps the event alive after m_starting is
    // reset.
    while (m_starting) {
        const std::shared_ptr<AsyncEvent> starting = m_starting;
        co_await *starting;
    }
    // Skipped when another send has launched the agent meanwhile, or when stop ran during the
    // wait.
    if (!m_agent && m_stops == stopsBefore) {
        const auto starting = std::make_shared<AsyncEvent>();
        m_starting = starting;
        // The failure is kept as text so that both outcomes pass the two lines that release the
        // waiting sends; returning from the catch block would leave them waiting.
        std::optional<QString> failure;
        try {
            Task<void> start = startAgent();
            co_await std::move(start);
        } catch (const std::exception& e) {
            failure = localizedText(e);
        }
        // Reset before the event is set: a woken send tests m_starting again and must not find the
        // old event there.
        m_starting.reset();
        starting->set();
        if (failure) {
            setBusy(false);
            appendNotice(QStringLiteral("FEHLER: ") + *failure);
            co_return;
        }
    }
    // A local owner keeps the session alive while it is awaited, since the exited event clears
    // m_agent.
    const std::shared_ptr<AgentSession> agent = m_agent;
    if (!agent) { // exited between its start and this message, or never started
        setBusy(false);
        co_return;
    }
    if (m_stops != stopsBefore) {
        // The console was left while the agent started: it ends before it hears anything,
        // and its exit makes the model idle.
        Task<void> terminating = agent->terminate();
        co_await std::move(terminating);
        co_return;
    }
    // Repeated because an event or another send's failure may have cleared the flag during the
    // waits.
    setBusy(true);
    try {
        Task<void> sending = agent->send(text);
        co_await std::move(sending);
    } catch (const std::exception& e) {
        setBusy(false);
        appendNotice(QStringLiteral("FEHLER: ") + localizedText(e));
    }
}

// An exception from resolving or starting leaves m_agent unset and reaches send, which turns it
// into a notice.
Task<void> AgentConsoleModel::startAgent() {
    Task<AgentLaunch> resolving = AgentLauncher::resolve();
    AgentLaunch launch = co_await std::move(resolving);
    AgentSession::Options options{
        .workingDirectory = m_projectPath, .resume = m_session.id, .permissionMode = QStringLiteral("manual")};
    auto agent = std::make_shared<AgentSession>(std::move(launch), std::move(options), m_clock);
    Task<void> starting = agent->start();
    co_await std::move(starting);
    // Comes before the event loop is spawned: were exited handled first, this line would put an
    // ended session back into m_agent.
    setAgent(agent);
    spawn(consumeEvents(shared_from_this(), agent));
}

Task<void> AgentConsoleModel::consumeEvents(std::shared_ptr<AgentConsoleModel> self,
                                            std::shared_ptr<AgentSession> agent) {
    // Held apart from the session, so reading can go on after handle has let the session go.
    const auto events = agent->events();
    agent.reset(); // the model decides how long the session lives
    while (true) {
        Task<std::optional<AgentEvent>> next = events->next();
        std::optional<AgentEvent> event = co_await std::move(next);
        if (!event) break;
        self->handle(*event);
    }
}

void AgentConsoleModel::handle(const AgentEvent& event) {
    switch (event.kind()) {
    case AgentEvent::Kind::started:
    case AgentEvent::Kind::text:
    case AgentEvent::Kind::toolUse:
        break;
    case AgentEvent::Kind::prompt:
        setPendingPrompt(event.as<AgentEvent::Prompt>()->prompt);
        break;
    case AgentEvent::Kind::promptCancelled:
        // The ids must match, or a late cancellation of an earlier request would remove a newer
        // prompt.
        if (m_pendingPrompt && m_pendingPrompt->requestID == event.as<AgentEvent::PromptCancelled>()->requestID)
            setPendingPrompt(std::nullopt);
        break;
    case AgentEvent::Kind::finished: {
        const auto* finished = event.as<AgentEvent::Finished>();
        // Read and cleared in one step, so one interrupt explains at most one finished turn. A
        // turn that ends without an error adds no notice, interrupted or not.
        const bool interrupted = std::exchange(m_interruptRequested, false);
        setBusy(false);
        setPendingPrompt(std::nullopt);
        // The agent reports a turn the user interrupted as failed, with a diagnostic text.
        if (finished->isError && interrupted)
            appendNotice(tr("Abgebrochen: Die Aufgabe wurde unterbrochen."), false);
        else if (finished->isError && !finished->text.isEmpty())
            appendNotice(QStringLiteral("FEHLER: ") + finished->text);
        break;
    }
    // Also covers an agent that ends in the middle of a turn, without a finished event. With
    // m_agent cleared, the next send launches a new agent.
    case AgentEvent::Kind::exited:
        m_interruptRequested = false;
        setBusy(false);
        setPendingPrompt(std::nullopt);
        setAgent(nullptr);
        break;
    }
}

// The interrupt flag takes the value of m_isBusy: an interrupt sent while idle must not make a
// later turn's failure look like the user's doing.
Task<void> AgentConsoleModel::cancel() {
    const auto self = shared_from_this();
    const std::shared_ptr<AgentSession> agent = m_agent;
    if (!agent) co_return;
    try {
        // Set before the request goes out: the turn's end may be handled before this resumes.
        m_interruptRequested = m_isBusy;
        Task<void> interrupting = agent->interrupt();
        co_await std::move(interrupting);
    } catch (const std::exception& e) {
        m_interruptRequested = false;
        appendNotice(QStringLiteral("FEHLER beim Abbrechen: ") + localizedText(e));
    }
}

Task<void> AgentConsoleModel::answer(AgentDecision decision) {
    const auto self = shared_from_this();
    if (!m_pendingPrompt) co_return;
    AgentPrompt prompt = *m_pendingPrompt;
    // Cleared before the wait, so a second answer finds nothing to respond to and a prompt that
    // arrives meanwhile is not wiped. A failed write does not bring the old prompt back.
    setPendingPrompt(std::nullopt);
    const std::shared_ptr<AgentSession> agent = m_agent;
    if (!agent) co_return;
    try {
        Task<void> responding = agent->respond(std::move(prompt), std::move(decision));
        co_await std::move(responding);
    } catch (const std::exception& e) {
        appendNotice(QStringLiteral("FEHLER beim Antworten: ") + localizedText(e));
    }
}

Task<void> AgentConsoleModel::stop() {
    const auto self = shared_from_this();
    // Counted even without an agent, since a send that is still launching one learns of the stop
    // only from this number. Busy state and m_agent are left to the exited event.
    ++m_stops;
    if (m_follow) {
        m_follow->requestStop();
        m_follow.reset();
        emit followingChanged();
    }
    if (const std::shared_ptr<AgentSession> agent = m_agent) {
        Task<void> terminating = agent->terminate();
        co_await std::move(terminating);
    }
}

void AgentConsoleModel::setBusy(bool busy) {
    if (m_isBusy == busy) return;
    m_isBusy = busy;
    emit busyChanged();
}

void AgentConsoleModel::setPendingPrompt(std::optional<AgentPrompt> prompt) {
    m_pendingPrompt = std::move(prompt);
    emit pendingPromptChanged();
}

void AgentConsoleModel::setAgent(std::shared_ptr<AgentSession> agent) {
    m_agent = std::move(agent);
    emit agentChanged();
}

void AgentConsoleModel::appendNotice(const QString& notice, bool isError) {
    // The size before the append is the new notice's index: with two notices present, a calm third
    // is recorded as 2. The signal comes last, when both containers agree.
    if (!isError) m_calmNotices.insert(m_notices.size());
    m_notices.append(notice);
    emit noticesAppended();
}

} // namespace pontavo
