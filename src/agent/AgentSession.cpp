/*
 * Runs an agent program as a child process and exchanges JSON with it, one object per line.
 * Commands are built as JSON and written to its standard input through m_executor, while one
 * detached thread parses its standard output into AgentEvents for the queue and two more drain
 * standard error and wait for the exit. These threads hold the Shared state themselves, so it
 * outlives the session object if need be. A write succeeds only after start has launched the
 * child; before that it throws AgentWriteError. The parser is static and keeps nothing between
 * lines except what the AgentLineContext carries: tool inputs for later permission prompts, and
 * requests whose reply is awaited.
 */
#include "agent/AgentSession.h"

#include "agent/AgentLineContext.h"
#include "agent/AgentWriteError.h"
#include "platform/DebugLog.h"
#include "platform/Json.h"
#include "platform/Paths.h"
#include "platform/PrivateFiles.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "platform/async/Spawn.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QUuid>

#include <simdjson.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <stop_token>
#include <thread>

#include <unistd.h>

namespace pontavo {

using namespace std::chrono_literals;

// ---- text helpers ----

namespace {

// The line's bytes as valid UTF-8: invalid sequences become replacement characters.
QByteArray repairedUtf8(const QByteArray& bytes) {
    // Valid input, the usual case, goes back without being decoded. The detour through UTF-16
    // turns a stray 0xFF byte into U+FFFD; without it simdjson would refuse the whole line over
    // that one byte.
    if (simdjson::validate_utf8(bytes.constData(), static_cast<size_t>(bytes.size()))) return bytes;
    return QString::fromUtf8(bytes).toUtf8();
}

// Taken by value because sort works in place; the caller's list keeps its order.
QString joinSorted(QStringList names) {
    names.sort(Qt::CaseSensitive);
    return names.join(u' ');
}

} // namespace

// ---- shared state of one started agent ----

struct AgentSession::Shared {
    // Not owned: the clock given to the constructor must outlive the session and also the stdout
    // thread and the silence watch, which go on using it.
    Clock* clock = nullptr;
    // The same queue as the session's m_events; the stdout reader fills it and closes it.
    std::shared_ptr<EventQueue<AgentEvent>> events;
    std::unique_ptr<ChildProcess> child; // set once by start, on the executor
    std::atomic<pid_t> pid{-1};
    // Set after child and pid, so a thread that reads true here may use child without a lock.
    std::atomic<bool> started{false}; // child is set and stays so

    std::mutex lastOutputLock; // guards lastOutput only
    // Time of the launch or of the latest line on standard output, whichever is later;
    // watchSilence measures from it.
    QDateTime lastOutput;

    // Set by the exit waiter; it ends the silence watch and keeps terminate from signalling a
    // process that is gone.
    std::atomic<bool> ended{false};
    std::stop_source endedSource; // stopped when the process has ended

    // Filled from two sides: setModel and setPermissionMode register the replies they await, and
    // the parser adds tool inputs and takes the replies out.
    AgentLineContext lineContext; // what the standard-output parser carries between lines
};

namespace {

// Reads `fd` to its end, handing on every line (without its line feed) and a last line
// without one; then returns.
void readLines(int fd, const std::function<void(const QByteArray&)>& onLine) {
    // Holds the unfinished line between reads, so a line may be longer than one chunk or arrive in
    // many pieces.
    QByteArray buffer;
    char chunk[65536];
    while (true) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A signal that interrupts the read is not the end of the stream, so the read is tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the pipe; any other error ends the loop the same way, and what is
        // left in the buffer is still handed on below.
        if (n <= 0) break;
        // With "ab" left over and "c, line feed, d" read, the scan starts at 2, finds the feed at
        // 3, hands on "abc" and leaves "d" for the next read.
        qsizetype scan = buffer.size(); // only the new bytes can hold the next line feed
        buffer.append(chunk, n);
        qsizetype start = 0;
        qsizetype pos;
        while ((pos = buffer.indexOf('\n', scan)) >= 0) {
            onLine(buffer.sliced(start, pos - start));
            start = pos + 1;
            scan = start;
        }
        // Finished lines are dropped together after the scan, so start and scan stay valid
        // positions while it runs.
        if (start > 0) buffer.remove(0, start);
    }
    if (!buffer.isEmpty()) onLine(buffer);
}

// The thread's own reference to Shared keeps the child and the queue alive until standard output
// ends, even when the session object has gone before.
void startStdoutReader(std::shared_ptr<AgentSession::Shared> shared) {
    std::thread([shared] {
        readLines(shared->child->stdoutFd(), [&](const QByteArray& line) {
            {
                // Every line counts as a sign of life, including those that yield no event. The
                // lock is released before parsing starts.
                std::lock_guard lock(shared->lastOutputLock);
                shared->lastOutput = shared->clock->now();
            }
            for (AgentEvent& event : AgentSession::parseUtf8Line(repairedUtf8(line), shared->lineContext))
                shared->events->push(std::move(event));
        });
        hostLog(QStringLiteral("agent"), [] { return QStringLiteral("stdout geschlossen"); });
        // The exited event goes in before the queue is closed and after the events of every line
        // read. It follows the end of standard output and not the exit waiter, so output still in
        // the pipe when the process dies is delivered first.
        shared->events->push(AgentEvent::exited());
        shared->events->close();
    }).detach();
}

// Standard error has to be read even though it is only logged: once its pipe were full, the agent
// would block on writing to it.
void startStderrReader(std::shared_ptr<AgentSession::Shared> shared) {
    std::thread([shared] {
        readLines(shared->child->stderrFd(), [](const QByteArray& line) {
            hostLog(QStringLiteral("stderr"), [&] { return firstCharacters(QString::fromUtf8(line), 500); });
        });
    }).detach();
}

// Stands in for the process's termination handler.
void startExitWaiter(std::shared_ptr<AgentSession::Shared> shared) {
    std::thread([shared] {
        const ProcessExit exit = shared->child->waitForExit();
        // Set before the stop request, so that the silence watch, woken by that request, finds it
        // true and returns without logging.
        shared->ended = true;
        hostLog(QStringLiteral("agent"), [&] {
            // An exit marked as crashed logs its signal with reason 2, any other its exit code
            // with reason 1: signal 15 gives "Status 15, Grund 2", a normal end with code 0 gives
            // "Status 0, Grund 1".
            return QStringLiteral("Prozess beendet: Status %1, Grund %2")
                .arg(exit.crashed ? exit.signal : exit.exitCode)
                .arg(exit.crashed ? 2 : 1);
        });
        shared->endedSource.request_stop();
    }).detach();
}

// Logs while the agent stays silent on standard output; never touches the process.
Task<void> watchSilence(std::shared_ptr<AgentSession::Shared> shared) {
    const std::stop_token stop = shared->endedSource.get_token();
    while (!shared->ended) {
        // The stop token lets the end of the process cut the sleep short, so the watch need not
        // hold on to Shared for up to 30 more seconds.
        Task<bool> sleep = sleepFor(30s, *shared->clock, stop, ClockKind::Monotonic);
        co_await std::move(sleep);
        // Tested again because the process may have ended during the sleep.
        if (shared->ended) co_return;
        qint64 seconds = 0;
        {
            // The lock covers the reading of the time only; it is released before the log call and
            // before the next co_await.
            std::lock_guard lock(shared->lastOutputLock);
            seconds = shared->lastOutput.msecsTo(shared->clock->now()) / 1000;
        }
        // Wakes are about 30 s apart, so the first message comes some 30 to 60 s after the last
        // line: a wake after 10 s of silence logs nothing, the next one reports 40 s.
        if (seconds >= 30) {
            hostLog(QStringLiteral("agent"), [&] {
                return QStringLiteral("Herzschlag: seit %1 s nichts mehr auf stdout, Prozess läuft").arg(seconds);
            });
        }
    }
}

// ---- writing ----

QString stringMember(const QJsonObject& object, const char* key) {
    // A missing key and a value of another type both give an empty string; numbers are not
    // converted.
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// Must run on the executor: the write blocks while the agent leaves its input pipe full.
void writeLine(AgentSession::Shared& shared, const QJsonObject& message) {
    // Compact JSON escapes line feeds inside strings, so the one appended below is the only one
    // and the message stays a single line.
    QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact);
    line.append('\n');
    hostLog(QStringLiteral("agent"), [&] {
        const QJsonObject request = message.value(QLatin1String("request")).toObject();
        const QJsonObject response = message.value(QLatin1String("response")).toObject();
        // The log takes names and ids, not contents. A request shows its subtype, such as
        // "set_model"; a permission answer has none there and shows "allow" or "deny" from the
        // inner response. The id likewise sits inside "response" for answers and at the top level
        // for requests.
        QString what = stringMember(request, "subtype");
        if (what.isEmpty()) what = stringMember(response.value(QLatin1String("response")).toObject(), "behavior");
        QString id = stringMember(response, "request_id");
        if (id.isEmpty()) id = stringMember(message, "request_id");
        const QString type =
            message.value(QLatin1String("type")).isString() ? stringMember(message, "type") : QStringLiteral("?");
        // Concatenated: ids come from the agent and may hold "%".
        return QStringLiteral("→ ") + type + u' ' + what + u' ' + id + QStringLiteral(" (") + QString::number(line.size()) +
               QStringLiteral(" Bytes)");
    });
    // This value also stands when the child has no open input, that is when its descriptor is
    // negative.
    int error = EBADF; // not started
    // writeInput leaves the failed write's errno as it found it.
    if (shared.child && shared.child->stdinFd() >= 0) error = shared.child->writeInput(line) ? 0 : errno;
    if (error != 0) {
        const AgentWriteError failure(error);
        hostLog(QStringLiteral("agent"), [&] {
            return QStringLiteral("→ Schreiben fehlgeschlagen: ") + failure.localizedDescription();
        });
        // Thrown out of the executor's job after logging, so a failed write is not mistaken for a
        // sent message.
        throw failure;
    }
}

QJsonObject userMessage(const QString& text, const QList<AgentImage>& images, bool priority) {
    // Without images the content is the bare string; with images it becomes an array of blocks.
    QJsonValue content = text;
    if (!images.isEmpty()) {
        QJsonArray blocks;
        for (const AgentImage& image : images) {
            blocks.append(QJsonObject{
                {QStringLiteral("type"), QStringLiteral("image")},
                {QStringLiteral("source"),
                 QJsonObject{{QStringLiteral("type"), QStringLiteral("base64")},
                             {QStringLiteral("media_type"), image.mediaType},
                             {QStringLiteral("data"), QString::fromLatin1(image.data.toBase64())}}},
            });
        }
        // The text block comes after the images and is added even when the text is empty.
        blocks.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), text}});
        content = blocks;
    }
    QJsonObject message{
        {QStringLiteral("type"), QStringLiteral("user")},
        {QStringLiteral("message"), QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                                {QStringLiteral("content"), content}}},
    };
    // The key is left out of ordinary messages altogether, not sent as null or false.
    if (priority) message.insert(QStringLiteral("priority"), QStringLiteral("next"));
    return message;
}

// Each call draws a fresh random id. The reply repeats it, which is how setModel and
// setPermissionMode recognise theirs.
QJsonObject controlRequest(QJsonObject request) {
    return QJsonObject{
        {QStringLiteral("type"), QStringLiteral("control_request")},
        {QStringLiteral("request_id"), QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()},
        {QStringLiteral("request"), request},
    };
}

// A document that could not be parsed is neither array nor object and comes out as an empty
// object.
QJsonValue jsonValue(const QJsonDocument& doc) {
    if (doc.isArray()) return doc.array();
    return doc.object();
}

// The outer "success" says only that the request was answered and is there for a denial too; the
// decision itself is the "behavior" of the inner object.
QJsonObject controlResponse(const AgentPrompt& prompt, const AgentDecision& decision) {
    QJsonObject inner;
    if (const auto* allow = decision.asAllow()) {
        // An input changed by the user wins; otherwise the prompt's own input goes back, which may
        // be the one permissionPrompt took from the earlier tool call.
        const QJsonDocument input = parseJsonDocument(allow->updatedInput.value_or(prompt.inputJSON));
        inner = {{QStringLiteral("behavior"), QStringLiteral("allow")}, {QStringLiteral("updatedInput"), jsonValue(input)}};
    } else {
        // A decision that is not an allow must be a deny, since asDeny is read here without a
        // test.
        inner = {{QStringLiteral("behavior"), QStringLiteral("deny")},
                 {QStringLiteral("message"), decision.asDeny()->message}};
    }
    return QJsonObject{
        {QStringLiteral("type"), QStringLiteral("control_response")},
        {QStringLiteral("response"), QJsonObject{{QStringLiteral("subtype"), QStringLiteral("success")},
                                                 {QStringLiteral("request_id"), prompt.requestID},
                                                 {QStringLiteral("response"), inner}}},
    };
}

} // namespace

// ---- the session ----

QStringList AgentSession::argumentVector(const QStringList& launchArguments, const QString& permissionMode,
                                         const std::optional<QString>& resume,
                                         const std::optional<QString>& newSessionID,
                                         const std::optional<QString>& model, const QStringList& additionalDirectories) {
    // The launch's own arguments stay in front and the session's options follow.
    QStringList args = launchArguments;
    args << QStringLiteral("-p") << QStringLiteral("--input-format") << QStringLiteral("stream-json")
         << QStringLiteral("--output-format") << QStringLiteral("stream-json");
    // The agent refuses stream-json output in print mode without it.
    if (!launchArguments.contains(QStringLiteral("--verbose"))) args << QStringLiteral("--verbose");
    args << QStringLiteral("--permission-prompts")
         << QStringLiteral("host") << QStringLiteral("--permission-prompt-tool") << QStringLiteral("stdio")
         << QStringLiteral("--permission-mode") << permissionMode;
    // Resuming wins when both ids are given; with neither, no session option is passed.
    if (resume) args << QStringLiteral("--resume") << *resume;
    else if (newSessionID) args << QStringLiteral("--session-id") << *newSessionID;
    // An empty model name counts as none, so the option never appears without a value.
    if (model && !model->isEmpty()) args << QStringLiteral("--model") << *model;
    // The option is repeated for each folder: two folders give "--add-dir a --add-dir b".
    for (const QString& dir : additionalDirectories) args << QStringLiteral("--add-dir") << dir;
    return args;
}

AgentSession::AgentSession(AgentLaunch launch, QString workingDirectory, std::optional<QString> resume,
                           std::optional<QString> newSessionID, QString permissionMode,
                           QStringList additionalDirectories, std::optional<QString> model, Clock& clock)
    : m_events(std::make_shared<EventQueue<AgentEvent>>()), m_shared(std::make_shared<Shared>()),
      m_executable(launch.executable),
      m_arguments(argumentVector(launch.arguments, permissionMode, resume, newSessionID, model, additionalDirectories)),
      m_workingDirectory(std::move(workingDirectory)) {
    m_shared->clock = &clock;
    m_shared->events = m_events;

    // The host's environment with the launch's variables on top.
    QStringList merged = QProcessEnvironment::systemEnvironment().keys();
    // Only the launch's variables go into m_environment. The merged list gathers names for the
    // log, each added once, and no values are logged.
    for (auto it = launch.environment.constBegin(); it != launch.environment.constEnd(); ++it) {
        m_environment.emplace_back(it.key(), it.value());
        if (!merged.contains(it.key())) merged.append(it.key());
    }
    hostLog(QStringLiteral("agent"), [&] {
        return QStringLiteral("Umgebung (%1): %2").arg(merged.size()).arg(joinSorted(merged));
    });
    hostLog(QStringLiteral("agent"), [&] {
        return QStringLiteral("Von Xcode gesetzt: ") + joinSorted(launch.environment.keys());
    });
    hostLog(QStringLiteral("agent"), [&] {
        QStringList options;
        // Values passed as arguments of their own, such as a model name or a folder, stay out of
        // the log unless they begin with two dashes themselves; "-p" is left out as well.
        for (const QString& arg : m_arguments)
            if (arg.startsWith(QLatin1String("--"))) options.append(arg);
        return QStringLiteral("Optionen: ") + options.join(u' ');
    });
    hostLog(QStringLiteral("agent"), [&] {
        return QStringLiteral("Start vorbereitet: ") + QFileInfo(m_executable).fileName() + QStringLiteral(", Modus ") +
               permissionMode + QStringLiteral(", ") + QString::number(m_arguments.size()) +
               QStringLiteral(" Argumente, Ordner ") + m_workingDirectory;
    });
}

// Sends no signal to the agent: the running threads keep Shared, and with it the child, until they
// finish. To end the process, call terminate.
AgentSession::~AgentSession() = default;

std::optional<pid_t> AgentSession::pid() const {
    // Loaded once, so the test and the returned value agree. The number is not reset when the
    // process ends, so having one does not mean the agent is running.
    const pid_t p = m_shared->pid;
    return p > 0 ? std::optional(p) : std::nullopt;
}

Task<void> AgentSession::start() {
    // The flag is set before anything is awaited, so a second call returns at once, even while the
    // first launch is still under way or after it has failed.
    if (m_startRequested) co_return;
    m_startRequested = true;
    const ProcessSpec spec{
        .program = m_executable,
        .arguments = m_arguments,
        .workingDirectory = m_workingDirectory,
        .environment = m_environment,
        .input = ProcessSpec::Input::Pipe,
        .standardOutput = ProcessSpec::Output::Pipe,
        .standardError = ProcessSpec::Output::Pipe,
        // Like any child of the host: SIGTERM from terminate reaches the agent itself.
        .ownProcessGroup = false,
    };
    // The job and the threads it starts hold Shared, not the session.
    std::shared_ptr<Shared> shared = m_shared;
    // Named first: GCC 12 and co_await temporaries (CONTRIBUTING.md).
    auto launch = [shared, spec] {
        // If this throws, started stays false and no thread is created; later writes then fail as
        // on a session never started.
        shared->child = ChildProcess::start(spec);
        shared->pid = shared->child->pid();
        shared->started = true;
        hostLog(QStringLiteral("agent"), [&] { return QStringLiteral("Prozess gestartet, PID %1").arg(shared->pid.load()); });
        {
            // Silence is counted from the launch. With the time left unset, msecsTo would give 0
            // and an agent that never prints a line would never be reported.
            std::lock_guard lock(shared->lastOutputLock);
            shared->lastOutput = shared->clock->now();
        }
        // The threads use child without testing it, so they may start only now that it is set.
        startExitWaiter(shared);
        startStdoutReader(shared);
        startStderrReader(shared);
    };
    Task<void> launched = m_executor.run(std::move(launch));
    co_await std::move(launched);
    // Not awaited: the watch runs beside the session and ends by itself once the process has
    // ended.
    spawn(watchSilence(shared));
}

Task<void> AgentSession::writeMessage(QJsonObject message) {
    auto write = [shared = m_shared, message] { writeLine(*shared, message); };
    Task<void> written = m_executor.run(std::move(write));
    co_await std::move(written);
}

// Arguments are taken by value, because the coroutine can still be waiting when the caller's own
// are gone.
Task<void> AgentSession::send(QString text, QList<AgentImage> images, bool priority) {
    // Base64 and serialising happen on the executor, off the main thread.
    auto write = [shared = m_shared, text, images, priority] { writeLine(*shared, userMessage(text, images, priority)); };
    Task<void> written = m_executor.run(std::move(write));
    co_await std::move(written);
}

// The prompt has to be the one received from the agent: its request id addresses the answer, and
// its input is sent back when an allow brings none.
Task<void> AgentSession::respond(AgentPrompt prompt, AgentDecision decision) {
    auto write = [shared = m_shared, prompt, decision] { writeLine(*shared, controlResponse(prompt, decision)); };
    Task<void> written = m_executor.run(std::move(write));
    co_await std::move(written);
}

// Plain functions, not coroutines: the writer's task is handed back as it is. The agent may
// refuse a change; its reply is matched to the request so the refusal can be logged.
Task<void> AgentSession::setModel(QString model) {
    QJsonObject message =
        controlRequest({{QStringLiteral("subtype"), QStringLiteral("set_model")}, {QStringLiteral("model"), model}});
    // Registered before the write: the reply is read on another thread and could arrive before the
    // write has returned.
    m_shared->lineContext.awaitReply(message.value(QLatin1String("request_id")).toString(),
                                     QStringLiteral("Modellwechsel auf ") + model);
    return writeMessage(std::move(message));
}

Task<void> AgentSession::setPermissionMode(QString mode) {
    QJsonObject message =
        controlRequest({{QStringLiteral("subtype"), QStringLiteral("set_permission_mode")}, {QStringLiteral("mode"), mode}});
    // As with the model, the wait is registered first. The text given here completes the log line,
    // as in "Agent lehnt Moduswechsel auf plan ab: ...".
    m_shared->lineContext.awaitReply(message.value(QLatin1String("request_id")).toString(),
                                     QStringLiteral("Moduswechsel auf ") + mode);
    return writeMessage(std::move(message));
}

Task<void> AgentSession::interrupt() {
    // No reply is registered for this request, so a refusal of it is not logged as one.
    return writeMessage(controlRequest({{QStringLiteral("subtype"), QStringLiteral("interrupt")}}));
}

Task<void> AgentSession::terminate() {
    // Signalling is safe from any thread, so a write blocked on a full pipe cannot hold it up;
    // only before the launch has finished does it wait on the executor.
    if (m_shared->started) {
        // This only asks the agent to end and does not wait for it; the exit shows later through
        // the waiter and the exited event.
        if (!m_shared->ended) m_shared->child->sendSignal(SIGTERM);
        co_return;
    }
    auto end = [shared = m_shared] {
        // Both flags are tested again when the job runs: without a successful launch there is
        // nothing to signal, and the process may have ended meanwhile.
        if (shared->started && !shared->ended) shared->child->sendSignal(SIGTERM);
    };
    Task<void> ended = m_executor.run(std::move(end));
    co_await std::move(ended);
}

// ---- reading ----

namespace {

namespace dom = simdjson::dom;

// Missing key and wrong type both give nothing, since simdjson carries the first error through the
// chain. The view points into the parser's buffer and is valid only until that parser's next
// parse.
std::optional<std::string_view> stringAt(dom::object object, std::string_view key) {
    std::string_view value;
    if (object[key].get_string().get(value) != simdjson::SUCCESS) return std::nullopt;
    return value;
}

std::optional<dom::object> objectAt(dom::object object, std::string_view key) {
    dom::object value;
    if (object[key].get_object().get(value) != simdjson::SUCCESS) return std::nullopt;
    return value;
}

// Copies out of the parser's buffer, so the result may be kept in events and in the context.
QString text(std::string_view v) { return QString::fromUtf8(v.data(), static_cast<qsizetype>(v.size())); }
QString text(const std::optional<std::string_view>& v) { return v ? text(*v) : QString(); }

// Every member is an object; else nothing.
std::optional<std::vector<dom::object>> arrayOfObjects(dom::element element) {
    dom::array array;
    if (element.get_array().get(array) != simdjson::SUCCESS) return std::nullopt;
    std::vector<dom::object> objects;
    for (dom::element entry : array) {
        dom::object object;
        // One member that is not an object voids the whole list, so an assistant message holding
        // such a block yields no events.
        if (entry.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
        objects.push_back(object);
    }
    return objects;
}

QString mcpServers(dom::object line) {
    dom::element servers;
    std::optional<std::vector<dom::object>> list;
    if (line["mcp_servers"].get(servers) == simdjson::SUCCESS) list = arrayOfObjects(servers);
    // A missing, malformed or empty list all read as "keine". A server without a name but with
    // status "failed" shows as "?: failed".
    if (!list || list->empty()) return QStringLiteral("keine");
    QStringList parts;
    for (dom::object server : *list) {
        const auto name = stringAt(server, "name");
        const auto status = stringAt(server, "status");
        parts.append((name ? text(*name) : QStringLiteral("?")) + QStringLiteral(": ") +
                     (status ? text(*status) : QStringLiteral("?")));
    }
    return parts.join(QStringLiteral(", "));
}

// Events come in the order of the blocks. Blocks other than text and tool_use, such as thinking,
// are passed over.
std::vector<AgentEvent> assistantEvents(dom::object line, AgentLineContext& context) {
    std::vector<AgentEvent> events;
    const auto message = objectAt(line, "message");
    if (!message) return events;
    dom::element content;
    if ((*message)["content"].get(content) != simdjson::SUCCESS) return events;
    const auto blocks = arrayOfObjects(content);
    if (!blocks) return events;
    for (dom::object block : *blocks) {
        const auto type = stringAt(block, "type");
        if (type == "text") {
            const auto value = stringAt(block, "text");
            if (value && !value->empty()) events.push_back(AgentEvent::text(text(*value)));
        } else if (type == "tool_use") {
            const auto name = stringAt(block, "name");
            const QString toolName = name ? text(*name) : QStringLiteral("?");
            hostLog(QStringLiteral("agent"), [&] {
                QString id;
                dom::element idElement;
                // An id that is not a string is logged as its raw JSON, so 7 shows as "7"; only a
                // string id lets the input be remembered below.
                if (block["id"].get(idElement) == simdjson::SUCCESS) {
                    std::string_view s;
                    id = idElement.get_string().get(s) == simdjson::SUCCESS ? text(s)
                                                                              : QString::fromStdString(simdjson::minify(idElement));
                }
                return QStringLiteral("← Tool-Aufruf ") + toolName + u' ' + id;
            });
            events.push_back(AgentEvent::toolUse(toolName));
            dom::object input;
            // Kept because a permission request for this call may arrive with an empty input. It
            // is copied as compact JSON, since the parsed tree is gone with the next line.
            if (const auto id = stringAt(block, "id"); id && block["input"].get_object().get(input) == simdjson::SUCCESS) {
                const std::string compact = simdjson::minify(input);
                context.rememberToolInput(text(*id), QByteArray(compact.data(), static_cast<qsizetype>(compact.size())));
            }
        }
    }
    return events;
}

std::optional<AgentPrompt> permissionPrompt(dom::object line, const AgentLineContext& context) {
    const auto requestID = stringAt(line, "request_id");
    const auto request = objectAt(line, "request");
    // A missing subtype compares unequal too. Whatever gives nothing in this function is written
    // to the unhandled-requests file by the caller.
    if (!requestID || !request || stringAt(*request, "subtype") != "can_use_tool") return std::nullopt;
    const auto toolName = stringAt(*request, "tool_name");
    dom::element input;
    if (!toolName || (*request)["input"].get(input) != simdjson::SUCCESS) return std::nullopt;
    // Only objects and arrays pass, because jsonValue can hand back just these two; a bare string
    // or number would return to the agent as an empty object.
    if (!input.is_object() && !input.is_array()) return std::nullopt;
    const std::string compact = simdjson::minify(input);
    AgentPrompt prompt{
        .requestID = text(*requestID),
        .toolUseID = text(stringAt(*request, "tool_use_id")),
        .toolName = text(*toolName),
        .inputJSON = QByteArray(compact.data(), static_cast<qsizetype>(compact.size())),
    };
    // An empty input stands for the input of the tool call the request is about (a plan prompt
    // carries its plan only there).
    dom::object inputObject;
    // If call "t1" had the input {"plan":"x"} and the request for "t1" brings {}, the prompt gets
    // {"plan":"x"}, and a plain allow sends that back. An empty array is left alone, and so is {}
    // when nothing was remembered.
    if (!prompt.toolUseID.isEmpty() && input.get_object().get(inputObject) == simdjson::SUCCESS && inputObject.size() == 0) {
        if (auto called = context.toolInput(prompt.toolUseID)) prompt.inputJSON = std::move(*called);
    }
    return prompt;
}

// A failed turn's reason: the result text, or the "errors" strings when the text is missing.
QString resultText(dom::object line) {
    // An empty result string counts as present, so "errors" is not looked at then. Successful
    // turns pass through here as well.
    if (const auto result = stringAt(line, "result")) return text(*result);
    QStringList errors;
    dom::array list;
    if (line["errors"].get_array().get(list) == simdjson::SUCCESS) {
        // Entries that are not strings are skipped: "a", 3, "b" gives two lines, a and b.
        for (dom::element entry : list) {
            std::string_view s;
            if (entry.get_string().get(s) == simdjson::SUCCESS) errors.append(text(s));
        }
    }
    return errors.join(u'\n');
}

// A key of the line itself, else of its "response" object (where the agent's replies keep them).
std::optional<std::string_view> replyString(dom::object line, std::string_view key) {
    // The line's own key wins. In {"type":"control_response","response":{"request_id":"A"}} it has
    // none, and "A" comes from the inner object.
    if (auto value = stringAt(line, key)) return value;
    if (const auto response = objectAt(line, "response")) return stringAt(*response, key);
    return std::nullopt;
}

void logRefusedChange(dom::object line, AgentLineContext& context) {
    const auto requestID = replyString(line, "request_id");
    if (!requestID) return;
    // Taken before the outcome is looked at, so accepted changes are matched as well. A reply
    // nobody registered, such as the one to an interrupt, ends here silently.
    const auto what = context.takeAwaited(text(*requestID));
    if (!what || replyString(line, "subtype") != "error") return;
    hostLog(QStringLiteral("agent"), [&] {
        QString reason = firstCharacters(text(replyString(line, "error")), 500);
        if (reason.isEmpty()) reason = QStringLiteral("(keine Angabe)");
        return QStringLiteral("Agent lehnt ") + *what + QStringLiteral(" ab: ") + reason;
    });
}

bool isErrorFlag(dom::object line) {
    dom::element value;
    if (line["is_error"].get(value) != simdjson::SUCCESS) return false;
    bool flag = false;
    if (value.get_bool().get(flag) == simdjson::SUCCESS) return flag;
    // A number reads as a flag only when it is 0 or 1.
    double number = 0;
    // So 1 and 1.0 are true, while 0, 2 and the string "true" are all false.
    if (value.is_number() && value.get_double().get(number) == simdjson::SUCCESS) return number == 1.0;
    return false;
}

void logUnreadable(const QByteArray& line) {
    hostLog(QStringLiteral("agent"), [&] {
        // Gives the length only, so the unreadable content itself stays out of the log.
        return QStringLiteral("← Zeile nicht lesbar (%1 Zeichen)").arg(characterCount(QString::fromUtf8(line)));
    });
}

void logUnhandledRequest(const QByteArray& line);

} // namespace

std::vector<AgentEvent> AgentSession::parseLine(const QString& line) { return parseUtf8Line(line.toUtf8()); }

std::vector<AgentEvent> AgentSession::parseUtf8Line(const QByteArray& line) {
    // With a context of its own, each line stands alone: an empty permission input stays empty and
    // no reply is matched to a request.
    AgentLineContext context;
    return parseUtf8Line(line, context);
}

std::vector<AgentEvent> AgentSession::parseUtf8Line(const QByteArray& line, AgentLineContext& context) {
    // One parser per reader thread; it keeps its buffers between lines.
    thread_local dom::parser parser;
    dom::element root;
    dom::object object;
    std::optional<std::string_view> typeValue;
    // The last argument lets simdjson copy the line into a buffer with the padding it needs past
    // the end, which a QByteArray does not promise.
    simdjson::error_code parsed = parser.parse(line.constData(), static_cast<size_t>(line.size()), true).get(root);
    if (parsed == simdjson::NUMBER_ERROR || parsed == simdjson::NUMBER_OUT_OF_RANGE) {
        // simdjson refuses numbers beyond 64 bits or beyond a double, which are valid JSON: such a
        // line is parsed again with them brought within range, so a request or result is never
        // lost over a number.
        if (const auto normal = numbersWithinRange(std::string_view(line.constData(), static_cast<size_t>(line.size()))))
            parsed = parser.parse(normal->constData(), static_cast<size_t>(normal->size()), true).get(root);
    }
    // The strings live in the parser's own buffer, so root stays usable after the adjusted text
    // above has been freed.
    if (parsed == simdjson::SUCCESS && root.get_object().get(object) == simdjson::SUCCESS)
        typeValue = stringAt(object, "type");
    // Covers empty lines, broken JSON, values that are not objects and a "type" that is no string.
    // The line is skipped and reading goes on.
    if (!typeValue) {
        logUnreadable(line);
        return {};
    }
    const std::string_view type = *typeValue;
    const auto request = objectAt(object, "request");

    // Lines of type "user" and "stream_event" leave neither a log entry nor an event; assistant
    // lines log their tool calls themselves.
    if (type != "assistant" && type != "user" && type != "stream_event") {
        hostLog(QStringLiteral("agent"), [&] {
            // The subtype is looked for on the line, then in "request", then in "response": a
            // permission request shows "can_use_tool" from the second place.
            QString subtype = text(stringAt(object, "subtype"));
            if (subtype.isEmpty() && request) subtype = text(stringAt(*request, "subtype"));
            if (subtype.isEmpty()) subtype = text(replyString(object, "subtype"));
            const QString toolName = request ? text(stringAt(*request, "tool_name")) : QString();
            // All four values are filled in by one arg call, so a "%1" inside an id or a tool name
            // is not replaced in turn.
            return QStringLiteral("← %1 %2 %3 %4").arg(text(type), subtype, text(replyString(object, "request_id")), toolName);
        });
    }

    if (type == "system") {
        const auto sessionID = stringAt(object, "session_id");
        // Of the system lines only "init" with a session id yields an event.
        if (stringAt(object, "subtype") != "init" || !sessionID) return {};
        hostLog(QStringLiteral("agent"), [&] { return QStringLiteral("MCP-Server: ") + mcpServers(object); });
        return {AgentEvent::started(text(*sessionID))};
    }
    if (type == "assistant") return assistantEvents(object, context);
    if (type == "control_request") {
        if (auto prompt = permissionPrompt(object, context)) return {AgentEvent::prompt(std::move(*prompt))};
        logUnhandledRequest(line);
        return {};
    }
    if (type == "control_cancel_request") {
        if (const auto requestID = stringAt(object, "request_id")) return {AgentEvent::promptCancelled(text(*requestID))};
        return {};
    }
    if (type == "result") {
        context.endTurn();
        return {AgentEvent::finished(isErrorFlag(object), resultText(object))};
    }
    // Replies never become events; at most a refusal is logged.
    if (type == "control_response") logRefusedChange(object, context);
    return {};
}

// ---- set-aside requests ----

QString AgentSession::unhandledRequestsFile() { return paths::tempDir() + QStringLiteral("/unhandled-requests.log"); }

namespace {

std::mutex g_unhandledLock; // one append at a time across all sessions of the host

void logUnhandledRequest(const QByteArray& line) {
    QString path;
    try {
        // Runs on a reader thread, where an exception that escaped would end the whole host;
        // without a folder the entry is dropped instead.
        path = AgentSession::unhandledRequestsFile();
    } catch (const std::exception&) {
        return;
    }
    // A line from the reader holds no line feed, so each entry takes one line of the file. It is
    // cut to 2000 characters and built before the lock, which then covers only the append.
    const QByteArray entry = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toUtf8() + ' ' +
                             firstCharacters(QString::fromUtf8(line), 2000).toUtf8() + '\n';
    std::lock_guard lock(g_unhandledLock);
    appendPrivate(path, entry, AgentSession::kUnhandledRequestsCap);
}

} // namespace

} // namespace pontavo
