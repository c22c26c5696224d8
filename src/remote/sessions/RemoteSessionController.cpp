/*
 * Runs one conversation with an agent, started when the first message needs it and replaced after
 * it has ended. Messages, answers, interrupts and setting changes go down to the agent; its events
 * come back through a queue, change the state here and are reported to the handler given at
 * construction. The open prompts, the count of awaited results and the turn flag together decide
 * whether the conversation counts as running, waiting or idle. Methods suspend while writing to
 * the agent and events may arrive meanwhile, so state is often changed before the write.
 */
#include "remote/sessions/RemoteSessionController.h"

#include "agent/launch/AgentLauncher.h"
#include "agent/allow/AlwaysAllowStore.h"
#include "platform/DebugLog.h"
#include "platform/Json.h"
#include "cloud/settings/SessionSettings.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/async/Background.h"
#include "platform/async/MainThread.h"
#include "platform/async/Spawn.h"
#include "cloud/records/ZRAgentMode.h"
#include "remote/attachments/AttachmentStore.h"
#include "remote/executor/CommandPayload.h"
#include "remote/executor/RemoteCommandError.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <sys/stat.h>

#include <utility>

namespace pontavo {

namespace {

const QString kPrompt = QStringLiteral("prompt");
const QString kAgent = QStringLiteral("agent");

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

QString kindName(const AgentPrompt& prompt) {
    switch (prompt.kind()) {
    case AgentPrompt::Kind::question: return QStringLiteral("question");
    case AgentPrompt::Kind::plan: return QStringLiteral("plan");
    case AgentPrompt::Kind::permission: return QStringLiteral("permission");
    }
    return {};
}

struct ImageRead {
    qsizetype index;
    AgentImage image;
};

// Each image goes to the agent whole, base64-encoded in the message's one line.
constexpr qint64 kMaxImageBytes = 20'000'000;

Error imageTooLarge(const QString& fileName) {
    return Error(QStringLiteral("Das Bild „%1“ ist zu groß für den Agenten (höchstens 20 MB).").arg(fileName),
                 QStringLiteral("image too large: ") + fileName);
}

// The bytes of every image attachment that can be read, with their media type. Throws Error
// for an image past the limit, before any is read.
std::vector<ImageRead> readImages(const std::vector<StoredAttachment>& attachments) {
    // The descriptors stay open from the size check to the reading, so the file read is the one
    // that was measured, even if its path is given to another file in between.
    std::vector<std::pair<qsizetype, FileDescriptor>> opened;
    for (qsizetype i = 0; i < qsizetype(attachments.size()); ++i) {
        const StoredAttachment& a = attachments[size_t(i)];
        if (a.kind != ZRAttachment::Kind::image) continue;
        struct stat st {};
        FileDescriptor fd = openRegularFile(a.url, st);
        // Skipped as an image only: send still names the attachment in the message text.
        if (!fd.isOpen()) continue;
        if (st.st_size > kMaxImageBytes) throw imageTooLarge(a.fileName);
        opened.emplace_back(i, std::move(fd));
    }
    std::vector<ImageRead> images;
    for (const auto& [i, fd] : opened) {
        const StoredAttachment& a = attachments[size_t(i)];
        QFile file;
        // The descriptor belongs to `opened`, which closes it; without this flag QFile would close
        // it as well.
        if (!file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) continue;
        // The extra byte tells a full file from one too large: 20'000'000 bytes pass, while
        // 20'000'001 read mean the limit is broken.
        QByteArray data = file.read(kMaxImageBytes + 1); // a file grown since it was opened
        if (file.error() != QFileDevice::NoError) continue;
        if (data.size() > kMaxImageBytes) throw imageTooLarge(a.fileName);
        // The extension alone decides: "Foto.PNG" is sent as image/png, a file with another ending
        // or none as image/jpeg.
        const QString extension = QFileInfo(a.url).suffix().toLower();
        images.push_back({i, AgentImage{.mediaType = extension == u"png" ? QStringLiteral("image/png")
                                                                          : QStringLiteral("image/jpeg"),
                                        .data = std::move(data)}});
    }
    return images;
}

} // namespace

// The allow store and the clock are kept as references and must outlive the controller. The mode
// goes through ZRAgentMode, so m_mode starts as the ID that lookup returns and not as the raw
// text.
RemoteSessionController::RemoteSessionController(Settings settings, AlwaysAllowStore& alwaysAllow, EventHandler onEvent,
                                                 Clock& clock)
    : m_session(std::move(settings.session)), m_projectPath(std::move(settings.projectPath)),
      m_alwaysAllow(alwaysAllow), m_model(std::move(settings.model)), m_mode(ZRAgentMode::withID(settings.mode).id),
      m_startsNewSession(settings.startsNewSession), m_onEvent(std::move(onEvent)), m_clock(clock) {}

// The handler runs inside this call and may look at the controller, so the state an event speaks
// of has to be changed before it is reported.
void RemoteSessionController::report(Event::Payload payload) {
    if (m_onEvent) m_onEvent(Event{std::move(payload)});
}

// For use after a prompt was taken out of m_openPrompts: with one of two closed the conversation
// still waits, with the last one closed the agent works on.
void RemoteSessionController::reportStatusAfterClose() {
    report(Event::Status{m_openPrompts.empty() ? ZRConversation::Status::running : ZRConversation::Status::waiting});
}

// The choice is kept and stored before the agent hears of it. Without a running agent that is
// enough, since ensureAgent passes m_model to the next one; if the write to a running one fails,
// the error reaches the caller and the choice stays.
Task<void> RemoteSessionController::setModel(QString model) {
    m_model = model;
    storeSessionSetting(kModelSettingsKey, model, m_session.id);
    report(Event::SettingsChanged{});
    // The local pointer keeps the agent alive during the write, although handleExited may reset
    // m_agent meanwhile.
    if (std::shared_ptr<AgentSession> agent = m_agent) {
        Task<void> written = agent->setModel(model);
        co_await std::move(written);
    }
}

// Works like setModel, but a mode that is refused throws before anything is stored, reported or
// written.
Task<void> RemoteSessionController::setMode(QString mode) {
    // Only the phone's modes reach the agent: any other text could switch its prompts off.
    if (ZRAgentMode::withID(mode).id != mode) throw RemoteCommandError(RemoteCommandError::Code::unknownMode);
    m_mode = mode;
    storeSessionSetting(kModeSettingsKey, mode, m_session.id);
    report(Event::SettingsChanged{});
    if (std::shared_ptr<AgentSession> agent = m_agent) {
        Task<void> written = agent->setPermissionMode(mode);
        co_await std::move(written);
    }
}

// Returns the running agent or starts one with the current model, mode and project folder. Errors
// of finding or starting the agent pass through to send.
Task<std::shared_ptr<AgentSession>> RemoteSessionController::ensureAgent() {
    // A copy: co_return of a member lvalue would move it out (the task promise's forwarding
    // overload moves whatever it is given).
    if (std::shared_ptr<AgentSession> running = m_agent) co_return running;
    Task<AgentLaunch> resolving = AgentLauncher::resolve();
    AgentLaunch launch = co_await std::move(resolving);
    if (m_model) storeSessionSetting(kModelSettingsKey, *m_model, m_session.id);
    storeSessionSetting(kModeSettingsKey, m_mode, m_session.id);
    // The agent may read what the phone sent; the folder must exist, and be private, first.
    AttachmentStore::prepareFolder();
    std::optional<QString> resume;
    std::optional<QString> newSessionID;
    // Exactly one of the two is set. send clears m_startsNewSession once a message has been
    // written, so an agent started after that resumes the session instead of creating it.
    if (m_startsNewSession) newSessionID = m_session.id;
    else resume = m_session.id;
    AgentSession::Options options{.workingDirectory = m_projectPath,
                                  .resume = resume,
                                  .newSessionID = newSessionID,
                                  .permissionMode = m_mode,
                                  .model = m_model,
                                  .additionalDirectories = {AttachmentStore::folderURL()}};
    auto agent = std::make_shared<AgentSession>(std::move(launch), std::move(options), m_clock);
    Task<void> starting = agent->start();
    co_await std::move(starting);
    // Set only after the start succeeded: a failed start leaves the pointer null, and the next
    // message tries again.
    m_agent = agent;
    report(Event::AgentAlive{true});
    // A task of its own, begun once the main thread is free: an agent that ends at once is
    // heard after this message's turn has begun, not in the middle of its start.
    postToMain([controller = weak_from_this(), events = agent->events()] { spawn(consumeEvents(controller, events)); });
    co_return agent;
}

// Hands the agent's events to the controller one by one until the queue ends or the controller is
// gone. The controller is locked only after an event has arrived and let go after each round, so
// waiting for the next event does not keep it alive. The queue is shared, so the loop does not
// need the agent itself.
Task<void> RemoteSessionController::consumeEvents(std::weak_ptr<RemoteSessionController> controller,
                                                   std::shared_ptr<EventQueue<AgentEvent>> events) {
    while (true) {
        Task<std::optional<AgentEvent>> next = events->next();
        std::optional<AgentEvent> event = co_await std::move(next);
        if (!event) co_return;
        std::shared_ptr<RemoteSessionController> self = controller.lock();
        if (!self) co_return;
        self->handle(*event);
    }
}

Task<void> RemoteSessionController::send(QString text, std::vector<StoredAttachment> attachments) {
    // Whole files are read off the main thread, and before the agent starts: an image too large
    // fails the message with nothing sent.
    auto reading = [attachments] { return readImages(attachments); };
    std::vector<ImageRead> read = co_await inBackground(std::move(reading));
    QList<AgentImage> images;
    for (ImageRead& r : read) images.append(std::move(r.image));
    read.clear();

    Task<std::shared_ptr<AgentSession>> ensuring = ensureAgent();
    std::shared_ptr<AgentSession> agent = co_await std::move(ensuring);
    // Read before the flag is set below: the agent is told whether a turn was under way before
    // this message.
    const bool wasRunning = m_isTurnRunning;
    m_isTurnRunning = true;
    report(Event::Status{ZRConversation::Status::running});

    QStringList lines;
    for (const StoredAttachment& a : attachments) {
        lines.append(QStringLiteral("[Anhang: ") + a.fileName + QStringLiteral(" → ") + a.url + u']');
    }

    // Text and attachment lines are set apart by a blank line: "Hallo" with one file becomes
    // "Hallo", an empty line and "[Anhang: a.txt → …]". With an empty text the attachment lines
    // stand alone.
    QStringList parts;
    if (!text.isEmpty()) parts.append(text);
    if (!lines.isEmpty()) parts.append(lines.join(u'\n'));
    // Counted before the write: its result may be heard before the write's end is.
    ++m_awaitedResults;
    // A new message takes back an earlier interrupt, so the coming idle status is not marked as
    // interrupted unless interrupt is called again.
    m_interrupted = false;
    try {
        Task<void> sending = agent->send(parts.join(QStringLiteral("\n\n")), std::move(images), wasRunning);
        co_await std::move(sending);
    } catch (...) {
        // No result will come for a message that was not written. If the agent has ended
        // meanwhile, handleExited has already set the count to 0, and a count built up since
        // belongs to another agent's messages.
        if (m_agent == agent && m_awaitedResults > 0) --m_awaitedResults;
        throw;
    }
    m_startsNewSession = false;
}

Task<void> RemoteSessionController::interrupt() {
    const std::shared_ptr<AgentSession> agent = m_agent;
    if (!agent) throw RemoteCommandError(RemoteCommandError::Code::notRunning);
    // Set before the write, because the interrupted turn's result may be heard while the write is
    // still awaited; handleFinished passes the mark on with the idle status.
    m_interrupted = true;
    Task<void> interrupting = agent->interrupt();
    co_await std::move(interrupting);
}

// Turns the phone's answer into a decision and sends it to the agent. The order matters: the
// answer is checked first, then the prompt is closed, and only then is the decision written.
Task<void> RemoteSessionController::answer(QString promptID, QString answerJSON) {
    const auto found = m_openPrompts.find(promptID);
    if (!m_agent || found == m_openPrompts.end()) {
        hostLog(kPrompt, [&] {
            return QStringLiteral("Antwort auf unbekannte Rückfrage ") + promptID + QStringLiteral(", Agent läuft: ") +
                   boolText(m_agent != nullptr);
        });
        throw RemoteCommandError(RemoteCommandError::Code::unknownPrompt);
    }
    // A copy, since the entry is erased below while the prompt is still needed for the write.
    const AgentPrompt prompt = found->second;
    hostLog(kPrompt, [&] {
        return QStringLiteral("Antwort für ") + promptID + QStringLiteral(" (") + prompt.toolName +
               QStringLiteral(") kommt an die Reihe");
    });
    // An invalid answer throws here, with the prompt still open, so it can be answered again.
    const AgentDecision decision = agentDecision(prompt, answerJSON);
    // Rules are added only for a permission prompt whose input is a JSON object and for which
    // rules can be proposed. Otherwise the answer holds for this one prompt.
    if (wantsAlwaysAllow(answerJSON) && prompt.kind() == AgentPrompt::Kind::permission) {
        if (const auto doc = tryParseJsonDocument(prompt.inputJSON); doc && doc->isObject()) {
            if (const auto proposal = AlwaysAllowStore::proposedRules(prompt.toolName, doc->object(), m_projectPath)) {
                m_alwaysAllow.add(proposal->rules);
            }
        }
    }
    // Closed before the write suspends, so a second answer to the same prompt ends as unknown
    // instead of reaching the agent twice. The prompt stays closed if the write fails.
    m_openPrompts.erase(promptID);
    report(Event::PromptClosed{promptID});
    reportStatusAfterClose();
    std::shared_ptr<AgentSession> agent = m_agent;
    try {
        Task<void> responding = agent->respond(prompt, decision);
        co_await std::move(responding);
    } catch (const std::exception& e) {
        hostLog(kPrompt, [&] {
            return QStringLiteral("Antwort für ") + promptID + QStringLiteral(" fehlgeschlagen: ") + debugText(e);
        });
        throw;
    }
    hostLog(kPrompt, [&] { return QStringLiteral("Antwort für ") + promptID + QStringLiteral(" an den Agenten geschickt"); });
}

// The four kinds tested here change the state; an event of another kind is ignored.
void RemoteSessionController::handle(const AgentEvent& event) {
    if (const auto* e = event.as<AgentEvent::Prompt>()) {
        handlePrompt(e->prompt);
    } else if (const auto* e = event.as<AgentEvent::PromptCancelled>()) {
        handleCancelledPrompt(e->requestID);
    } else if (const auto* e = event.as<AgentEvent::Finished>()) {
        handleFinished(e->isError);
    } else if (event.as<AgentEvent::Exited>()) {
        handleExited();
    }
}

void RemoteSessionController::handlePrompt(const AgentPrompt& p) {
    // A prompt covered by a stored rule is never entered in m_openPrompts, so the conversation
    // does not change to waiting and no answer from the phone is needed.
    if (m_alwaysAllow.isAllowed(p, m_projectPath)) {
        hostLog(kPrompt, [&] { return QStringLiteral("Automatisch erlaubt: ") + p.requestID + u' ' + p.toolName; });
        if (std::shared_ptr<AgentSession> agent = m_agent) {
            // This method cannot suspend, so the reply runs as a task of its own with its own hold
            // on the agent. Nobody awaits it, which is why an error ends in the log.
            spawn([agent, p]() -> Task<void> {
                try {
                    Task<void> responding = agent->respond(p, AgentDecision::allow());
                    co_await std::move(responding);
                } catch (const std::exception& error) {
                    hostLog(kPrompt, [&] {
                        return QStringLiteral("Automatische Erlaubnis für ") + p.requestID +
                               QStringLiteral(" fehlgeschlagen: ") + debugText(error);
                    });
                }
            });
        }
        report(Event::AutoAllowed{p});
        return;
    }
    hostLog(kPrompt, [&] {
        return QStringLiteral("Offen: ") + p.requestID + u' ' + p.toolName + QStringLiteral(" (") + kindName(p) + u')';
    });
    // A prompt that comes again under the same ID replaces the earlier one.
    m_openPrompts.insert_or_assign(p.requestID, p);
    report(Event::Prompt{p});
    report(Event::Status{ZRConversation::Status::waiting});
}

// The agent may withdraw a prompt that was answered or allowed by a rule in the meantime. It is
// then no longer open, and the call logs it without reporting a second close or touching the
// status.
void RemoteSessionController::handleCancelledPrompt(const QString& requestID) {
    const bool wasOpen = m_openPrompts.count(requestID) > 0;
    hostLog(kPrompt, [&] {
        return QStringLiteral("Vom Agenten zurückgezogen: ") + requestID + QStringLiteral(", war offen: ") + boolText(wasOpen);
    });
    if (!wasOpen) return;
    m_openPrompts.erase(requestID);
    report(Event::PromptClosed{requestID});
    reportStatusAfterClose();
}

// Whether the result is an error goes only into the log; the status follows from the count of
// awaited results.
void RemoteSessionController::handleFinished(bool isError) {
    hostLog(kAgent, [&] {
        return QStringLiteral("Durchgang beendet, Fehler: ") + boolText(isError) + QStringLiteral(", offene Rückfragen: ") +
               QString::number(m_openPrompts.size());
    });
    // A prompt of the turn this result ends is over either way.
    closeAllPrompts();
    // With two messages sent the count is 2: the first result leaves 1 and the status running, the
    // second leaves 0 and ends in idle. The check keeps a result nobody counted from pushing it
    // below zero.
    if (m_awaitedResults > 0) --m_awaitedResults;
    if (m_awaitedResults > 0) {
        // The agent goes on with a message that waited in its queue.
        report(Event::Status{ZRConversation::Status::running});
        return;
    }
    m_isTurnRunning = false;
    // Reads the mark and clears it in one step, so a later idle status does not carry it again.
    report(Event::Status{ZRConversation::Status::idle, std::exchange(m_interrupted, false)});
}

// Puts the controller back to having no agent. Open prompts are closed, since nobody is left to
// take their answers, and the next message starts a new agent through ensureAgent.
void RemoteSessionController::handleExited() {
    hostLog(kAgent, [&] {
        return QStringLiteral("Agent beendet, offene Rückfragen: ") + QString::number(m_openPrompts.size()) +
               QStringLiteral(", Durchgang lief: ") + boolText(m_isTurnRunning);
    });
    // Kept before the flag is cleared: an end in the middle of a turn is reported as a failure, an
    // end between turns is not.
    const bool wasRunning = m_isTurnRunning;
    m_isTurnRunning = false;
    // The agent that owed these results is gone, so none of them will come.
    m_awaitedResults = 0;
    m_interrupted = false;
    closeAllPrompts();
    m_agent.reset();
    if (wasRunning) report(Event::AgentFailed{});
    report(Event::AgentAlive{false});
    report(Event::Status{ZRConversation::Status::idle});
}

void RemoteSessionController::closeAllPrompts() {
    // Taken first: a handler may look at the controller while it hears of each.
    std::map<QString, AgentPrompt> closing;
    // Leaves m_openPrompts empty before the first report, and the loop walks a map that no handler
    // can change.
    closing.swap(m_openPrompts);
    for (const auto& [id, prompt] : closing) report(Event::PromptClosed{id});
}

// Reads an answer in one of two forms, trying "answers" before "allow".
// {"answers":{"Farbe":"Rot"}} allows the tool with the texts worked into its input, {"allow":true}
// allows it as asked, and {"allow":false} denies it. What fits neither form throws invalidAnswer.
AgentDecision agentDecision(const AgentPrompt& prompt, const QString& answerJSON) {
    const std::optional<QJsonObject> object = readPayloadObject(answerJSON);
    if (!object) throw RemoteCommandError(RemoteCommandError::Code::invalidAnswer);
    const QJsonValue answers = object->value(QStringLiteral("answers"));
    if (answers.isObject()) {
        QMap<QString, QString> texts;
        bool allStrings = true;
        const QJsonObject answerObject = answers.toObject();
        for (auto it = answerObject.constBegin(); it != answerObject.constEnd(); ++it) {
            if (!it.value().isString()) {
                // One value that is not a string rules out the whole form: {"answers":{"a":1}}
                // goes on to "allow" and, without that key, throws.
                allStrings = false;
                break;
            }
            texts.insert(it.key(), it.value().toString());
        }
        if (allStrings) return AgentDecision::allow(prompt.answeredInput(texts));
    }
    const QJsonValue allow = object->value(QStringLiteral("allow"));
    // Only a JSON boolean counts; the string "true" is refused as invalid.
    if (allow.isBool()) {
        if (allow.toBool()) return AgentDecision::allow();
        return AgentDecision::deny(QStringLiteral("Der Nutzer hat abgelehnt."));
    }
    throw RemoteCommandError(RemoteCommandError::Code::invalidAnswer);
}

// Both keys must be the boolean true: {"allow":false,"always":true} asks for no rule, and neither
// does {"allow":true} alone.
bool wantsAlwaysAllow(const QString& answerJSON) {
    std::optional<QJsonObject> object;
    try {
        object = readPayloadObject(answerJSON);
    } catch (const std::exception&) {
        // An answer that cannot be read simply asks for no rule; reporting it is left to
        // agentDecision, which answer calls first.
        return false;
    }
    if (!object) return false;
    const QJsonValue allow = object->value(QStringLiteral("allow"));
    const QJsonValue always = object->value(QStringLiteral("always"));
    return allow.isBool() && allow.toBool() && always.isBool() && always.toBool();
}

} // namespace pontavo
