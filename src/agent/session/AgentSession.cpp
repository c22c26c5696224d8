/*
 * Runs one agent as a child process and talks to it in JSON lines over its pipes. Starting
 * launches the process on the executor, then hands it to three detached threads, which read
 * standard output, drain standard error and wait for the exit, while a coroutine reports long
 * silence. Parsed output reaches the consumer through the event queue; messages to the agent are
 * serialised and written on the executor. Threads and jobs hold the shared state by shared_ptr, so
 * it may outlive the session object. A write before the launch has set the child fails with EBADF.
 */
#include "agent/session/AgentSession.h"

#include "agent/session/AgentLineContext.h"
#include "agent/session/AgentProcesses.h"
#include "agent/session/AgentWriteError.h"
#include "platform/DebugLog.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "platform/async/Spawn.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QUuid>

#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <functional>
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
    // The parser is given valid UTF-8 only. Valid input, the usual case, comes back as a shared
    // QByteArray without its bytes being copied.
    if (simdjson::validate_utf8(bytes.constData(), static_cast<size_t>(bytes.size()))) return bytes;
    return QString::fromUtf8(bytes).toUtf8();
}

QString joinSorted(QStringList names) {
    names.sort(Qt::CaseSensitive);
    return names.join(u' ');
}

} // namespace

// ---- shared state of one started agent ----

struct AgentSession::Shared {
    // Not owned: the clock must outlive the detached threads and the watcher, not just the
    // session.
    Clock* clock = nullptr;
    // The same queue as the session's m_events; the standard-output reader fills it and closes it.
    std::shared_ptr<EventQueue<AgentEvent>> events;
    std::unique_ptr<ChildProcess> child; // set once by start, on the executor
    // Stays -1 until the launch has succeeded, which pid() reports as no value.
    std::atomic<pid_t> pid{-1};
    // Set after child and pid, so a thread that reads true here may use child without going
    // through the executor.
    std::atomic<bool> started{false}; // child is set and stays so

    std::mutex lastOutputLock; // guards lastOutput only
    // Set once at launch and then for every line on standard output; standard error does not
    // count.
    QDateTime lastOutput;

    // Set by the exit waiter before it requests the stop on endedSource.
    std::atomic<bool> ended{false};
    std::stop_source endedSource; // stopped when the process has ended

    // Reached from the reader thread while parsing and, through awaitReply, from the callers of
    // setModel and setPermissionMode.
    AgentLineContext lineContext; // what the standard-output parser carries between lines
};

namespace {

// Far above any line of the agent's own, tool results included; a line without end must not
// take the host's memory.
constexpr qsizetype kMaxLineBytes = qsizetype(64) << 20;

// Reads `fd` to its end, handing on every line (without its line feed) and a last line
// without one; then returns. A line past kMaxLineBytes is dropped as it arrives, up to its line
// feed, with one log line naming `stream`.
void readLines(int fd, const char* stream, const std::function<void(const QByteArray&)>& onLine) {
    QByteArray buffer;
    bool dropping = false;
    char chunk[65536];
    while (true) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A signal can interrupt the read before any byte arrives; that is no end of the stream,
        // so it is repeated.
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the stream; any other error is treated the same way.
        if (n <= 0) break;
        qsizetype from = 0;
        // While dropping, the buffer is empty and chunks without a line feed are thrown away
        // whole. For "xx\nab" `from` becomes 3, and reading goes on with "ab".
        if (dropping) {
            const void* feed = std::memchr(chunk, '\n', size_t(n));
            if (!feed) continue;
            dropping = false;
            from = static_cast<const char*>(feed) - chunk + 1;
        }
        // With "ab" left over and "c\nd" arriving, the search starts at 2, finds the feed at 3 and
        // hands on "abc"; "d" stays for the next round. Searching from 0 each time would scan a
        // long line again with every chunk.
        qsizetype scan = buffer.size(); // only the new bytes can hold the next line feed
        buffer.append(chunk + from, n - from);
        qsizetype start = 0;
        qsizetype pos;
        while ((pos = buffer.indexOf('\n', scan)) >= 0) {
            onLine(buffer.sliced(start, pos - start));
            start = pos + 1;
            scan = start;
        }
        // Finished lines are removed once per chunk rather than one by one, which saves moving the
        // rest each time.
        if (start > 0) buffer.remove(0, start);
        // Checked after the complete lines are out, so the limit of 67108864 bytes applies to the
        // unfinished rest.
        if (buffer.size() > kMaxLineBytes) {
            buffer.clear(); // frees it
            dropping = true;
            hostLog(QStringLiteral("agent"), [&] {
                return QStringLiteral("Zeile auf ") + QLatin1String(stream) + QStringLiteral(" länger als ") +
                       QString::number(kMaxLineBytes) + QStringLiteral(" Bytes verworfen");
            });
        }
    }
    // After a dropped line the buffer is empty, so its remains are not handed on as a last line.
    if (!buffer.isEmpty()) onLine(buffer);
}

// The thread owns a reference to the shared state and is the one place that parses the agent's
// output, which keeps the events in the order of the lines.
void startStdoutReader(std::shared_ptr<AgentSession::Shared> shared) {
    std::thread([shared] {
        readLines(shared->child->stdoutFd(), "stdout", [&](const QByteArray& line) {
            {
                // Held for the assignment only, so the silence watcher does not wait for the
                // parsing.
                std::lock_guard lock(shared->lastOutputLock);
                shared->lastOutput = shared->clock->now();
            }
            for (AgentEvent& event : AgentSession::parseUtf8Line(repairedUtf8(line), shared->lineContext))
                shared->events->push(std::move(event));
        });
        hostLog(QStringLiteral("agent"), [] { return QStringLiteral("stdout geschlossen"); });
        // Pushed when standard output ends, independently of the exit waiter. It goes in before
        // the close, so a consumer finds it behind the events of all lines.
        shared->events->push(AgentEvent::exited());
        shared->events->close();
    }).detach();
}

// Standard error must be read even though it is only logged: once its pipe were full, the agent
// would block on writing to it.
void startStderrReader(std::shared_ptr<AgentSession::Shared> shared) {
    std::thread([shared] {
        readLines(shared->child->stderrFd(), "stderr", [](const QByteArray& line) {
            hostLog(QStringLiteral("stderr"), [&] { return firstCharacters(QString::fromUtf8(line), 500); });
        });
    }).detach();
}

// Stands in for the process's termination handler.
void startExitWaiter(std::shared_ptr<AgentSession::Shared> shared) {
    std::thread([shared] {
        // Blocks until the process has exited. `ended` is set next, before the stop request, so
        // that the watcher woken by that request sees it and returns.
        const ProcessExit exit = shared->child->waitForExit();
        shared->ended = true;
        AgentProcesses::shared().ended(shared->child->pid());
        hostLog(QStringLiteral("agent"), [&] {
            // A crash logs its signal with reason 2, any other exit its code with reason 1: signal
            // 15 gives "Status 15, Grund 2", exit code 0 gives "Status 0, Grund 1".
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
        // The sleep ends after 30 s or early when the process ends, thanks to the stop token;
        // hence the second look at `ended` below.
        Task<bool> sleep = sleepFor(30s, *shared->clock, stop, ClockKind::Monotonic);
        co_await std::move(sleep);
        if (shared->ended) co_return;
        qint64 seconds = 0;
        {
            std::lock_guard lock(shared->lastOutputLock);
            // Whole seconds since the last line: 45.9 s is logged as 45, while 29.9 s becomes 29
            // and stays below the threshold. Continued silence is logged again on each round.
            seconds = shared->lastOutput.msecsTo(shared->clock->now()) / 1000;
        }
        if (seconds >= 30) {
            hostLog(QStringLiteral("agent"), [&] {
                return QStringLiteral("Herzschlag: seit %1 s nichts mehr auf stdout, Prozess läuft").arg(seconds);
            });
        }
    }
}

// ---- writing ----

QString stringMember(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// Writes `line` (the message serialised, with its line feed); `message` is what the log names.
void writeSerialized(AgentSession::Shared& shared, const QJsonObject& message, const QByteArray& line) {
    hostLog(QStringLiteral("agent"), [&] {
        const QJsonObject request = message.value(QLatin1String("request")).toObject();
        const QJsonObject response = message.value(QLatin1String("response")).toObject();
        // A control request is named by its subtype, an answer to a permission prompt by its
        // behavior, which sits two "response" levels deep. Other messages leave this blank.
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
    // Also the error when the child exists but its input descriptor is negative.
    int error = EBADF; // not started
    // writeInput leaves the failed write's errno as it found it.
    if (shared.child && shared.child->stdinFd() >= 0) error = shared.child->writeInput(line) ? 0 : errno;
    if (error != 0) {
        // Takes the saved number rather than errno, which the logging in between could have
        // changed.
        const AgentWriteError failure(error);
        hostLog(QStringLiteral("agent"), [&] {
            return QStringLiteral("→ Schreiben fehlgeschlagen: ") + failure.localizedDescription();
        });
        throw failure;
    }
}

// The line feed ends the message for the agent. Compact JSON holds none itself, since line feeds
// within strings are escaped.
void writeLine(AgentSession::Shared& shared, const QJsonObject& message) {
    QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact);
    line.append('\n');
    writeSerialized(shared, message, line);
}

// The message with `placeholder(i)` where the i-th image's base64 goes.
QJsonObject userMessage(const QString& text, const QList<AgentImage>& images, bool priority,
                        const std::function<QString(qsizetype)>& placeholder) {
    // Without images the content is the plain text; with them it becomes a list of blocks, the
    // images in their order and the text last.
    QJsonValue content = text;
    if (!images.isEmpty()) {
        QJsonArray blocks;
        for (qsizetype i = 0; i < images.size(); ++i) {
            blocks.append(QJsonObject{
                {QStringLiteral("type"), QStringLiteral("image")},
                {QStringLiteral("source"),
                 QJsonObject{{QStringLiteral("type"), QStringLiteral("base64")},
                             {QStringLiteral("media_type"), images[i].mediaType},
                             {QStringLiteral("data"), placeholder(i)}}},
            });
        }
        blocks.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), text}});
        content = blocks;
    }
    QJsonObject message{
        {QStringLiteral("type"), QStringLiteral("user")},
        {QStringLiteral("message"), QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                                {QStringLiteral("content"), content}}},
    };
    if (priority) message.insert(QStringLiteral("priority"), QStringLiteral("next"));
    return message;
}

// The user message as one line, each image's base64 encoded straight into it: the line is the
// only encoded copy of an image, however large.
QByteArray userMessageLine(const QString& text, const QList<AgentImage>& images, bool priority, QJsonObject& message) {
    // A random mark keeps the placeholders from matching anything in the user's text. Its hex
    // digits and the hyphen need no JSON escaping, so the serialised line contains them unchanged.
    const QString mark = QUuid::createUuid().toString(QUuid::Id128);
    const auto placeholder = [&mark](qsizetype i) { return mark + u'-' + QString::number(i); };
    // The caller gets the message with the placeholders still in it; it serves the log, not the
    // writing.
    message = userMessage(text, images, priority, placeholder);
    const QByteArray skeleton = QJsonDocument(message).toJson(QJsonDocument::Compact);
    // Base64 turns each started group of three bytes into four characters, so 4 bytes give (4 + 2)
    // / 3 * 4 = 8. The extra 1 is the line feed. The placeholders are counted though they drop
    // out, so the reserved size is enough without growing the buffer.
    qsizetype size = skeleton.size() + 1;
    for (const AgentImage& image : images) size += (image.data.size() + 2) / 3 * 4;
    QByteArray line;
    line.reserve(size);
    qsizetype from = 0;
    // 196608 bytes become 262144 characters without padding, so the pieces join into one valid
    // base64 text and "=" can appear only at the end of the last.
    constexpr qsizetype kPiece = 3 * 65536; // whole groups of three bytes encode on their own
    for (qsizetype i = 0; i < images.size(); ++i) {
        const QByteArray token = placeholder(i).toLatin1();
        // Searching onwards from the previous placeholder matters: the token ending in "-1" is
        // also the start of the one ending in "-10", but comes earlier in the list.
        const qsizetype at = skeleton.indexOf(token, from);
        line.append(skeleton.constData() + from, at - from);
        const QByteArray& data = images[i].data;
        for (qsizetype offset = 0; offset < data.size(); offset += kPiece) {
            // fromRawData wraps the image's bytes without copying them; that holds because the
            // encoding finishes within this statement.
            line.append(QByteArray::fromRawData(data.constData() + offset, std::min(kPiece, data.size() - offset)).toBase64());
        }
        from = at + token.size();
    }
    line.append(skeleton.constData() + from, skeleton.size() - from);
    line.append('\n');
    return line;
}

QJsonObject controlRequest(QJsonObject request) {
    // The id is new for each request. setModel and setPermissionMode read it back out of the
    // finished message to match the reply.
    return QJsonObject{
        {QStringLiteral("type"), QStringLiteral("control_request")},
        {QStringLiteral("request_id"), QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()},
        {QStringLiteral("request"), request},
    };
}

// A document that is no array, an empty one included, yields an object, at worst {}.
QJsonValue jsonValue(const QJsonDocument& doc) {
    if (doc.isArray()) return doc.array();
    return doc.object();
}

// A refusal is also sent with the subtype "success": that says the request was answered, while
// "behavior" carries the decision.
QJsonObject controlResponse(const AgentPrompt& prompt, const AgentDecision& decision) {
    QJsonObject inner;
    if (const auto* allow = decision.asAllow()) {
        // Without a changed input the prompt's own goes back, which permissionPrompt may have
        // filled in from the tool call.
        const QJsonDocument input = parseJsonDocument(allow->updatedInput.value_or(prompt.inputJSON));
        inner = {{QStringLiteral("behavior"), QStringLiteral("allow")}, {QStringLiteral("updatedInput"), jsonValue(input)}};
    } else {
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

QStringList AgentSession::argumentVector(const QStringList& launchArguments, const Options& options) {
    // The launch's own arguments stay in front, and the ones for the protocol follow.
    QStringList args = launchArguments;
    args << QStringLiteral("-p") << QStringLiteral("--input-format") << QStringLiteral("stream-json")
         << QStringLiteral("--output-format") << QStringLiteral("stream-json");
    // The agent refuses stream-json output in print mode without it.
    if (!launchArguments.contains(QStringLiteral("--verbose"))) args << QStringLiteral("--verbose");
    args << QStringLiteral("--permission-prompts")
         << QStringLiteral("host") << QStringLiteral("--permission-prompt-tool") << QStringLiteral("stdio")
         << QStringLiteral("--permission-mode") << options.permissionMode;
    // Resuming takes precedence over a new id, in the same order as the constructor picks
    // m_sessionID. With neither, no session option is passed and m_sessionID stays empty.
    if (options.resume) args << QStringLiteral("--resume") << *options.resume;
    else if (options.newSessionID) args << QStringLiteral("--session-id") << *options.newSessionID;
    if (options.model && !options.model->isEmpty()) args << QStringLiteral("--model") << *options.model;
    for (const QString& dir : options.additionalDirectories) args << QStringLiteral("--add-dir") << dir;
    return args;
}

// Only prepares and logs; no process exists before start().
AgentSession::AgentSession(AgentLaunch launch, Options options, Clock& clock)
    : m_events(std::make_shared<EventQueue<AgentEvent>>()), m_shared(std::make_shared<Shared>()),
      m_executable(launch.executable), m_arguments(argumentVector(launch.arguments, options)),
      m_workingDirectory(std::move(options.workingDirectory)),
      m_sessionID(options.resume.value_or(options.newSessionID.value_or(QString()))) {
    m_shared->clock = &clock;
    m_shared->events = m_events;

    // The host's environment with the launch's variables on top.
    QStringList merged = QProcessEnvironment::systemEnvironment().keys();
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
    // Picks out the arguments that begin with "--", so option values such as the session id do not
    // appear in this entry.
    hostLog(QStringLiteral("agent"), [&] {
        QStringList options;
        for (const QString& arg : m_arguments)
            if (arg.startsWith(QLatin1String("--"))) options.append(arg);
        return QStringLiteral("Optionen: ") + options.join(u' ');
    });
    hostLog(QStringLiteral("agent"), [&] {
        return QStringLiteral("Start vorbereitet: ") + QFileInfo(m_executable).fileName() + QStringLiteral(", Modus ") +
               options.permissionMode + QStringLiteral(", ") + QString::number(m_arguments.size()) +
               QStringLiteral(" Argumente, Ordner ") + m_workingDirectory;
    });
}

// The threads and queued jobs hold their own references to Shared, so it lives on until the last
// of them is done.
AgentSession::~AgentSession() = default;

std::optional<pid_t> AgentSession::pid() const {
    const pid_t p = m_shared->pid;
    return p > 0 ? std::optional(p) : std::nullopt;
}

Task<void> AgentSession::start() {
    // A second call returns at once, even if the first launch is still under way or has failed.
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
        // Its tools are ended with it, and none of them outlives the host.
        .ownProcessGroup = true,
        .endsWithHost = true,
    };
    // The job captures copies instead of `this`, so it does not depend on the session object while
    // it runs.
    std::shared_ptr<Shared> shared = m_shared;
    const QString sessionID = m_sessionID;
    // Named first: GCC 12 and co_await temporaries (CONTRIBUTING.md).
    auto launch = [shared, spec, sessionID] {
        // No second agent on a session that one of an earlier run still holds.
        AgentProcesses::shared().endEarlierRuns();
        // The order counts: `started` comes last because terminate() uses child without the
        // executor as soon as it reads true.
        shared->child = ChildProcess::start(spec);
        shared->pid = shared->child->pid();
        shared->started = true;
        // The process list must not keep the shared state alive. Once that is gone, the handle
        // reports the agent as ended and signals nothing.
        std::weak_ptr<Shared> weak = shared;
        AgentProcesses::shared().started(
            shared->pid, sessionID,
            {.signal = [weak](int signal) {
                 const std::shared_ptr<Shared> s = weak.lock();
                 return s && s->child->sendSignal(signal);
             },
             .hasEnded = [weak] {
                 const std::shared_ptr<Shared> s = weak.lock();
                 return !s || s->ended.load();
             }});
        hostLog(QStringLiteral("agent"), [&] { return QStringLiteral("Prozess gestartet, PID %1").arg(shared->pid.load()); });
        {
            // Silence is measured from the launch until the first line arrives; without this the
            // watcher would calculate with an unset time.
            std::lock_guard lock(shared->lastOutputLock);
            shared->lastOutput = shared->clock->now();
        }
        // Must follow the registration above: a process that ends at once would otherwise be
        // removed from the list before it was entered, and its entry would stay.
        startExitWaiter(shared);
        startStdoutReader(shared);
        startStderrReader(shared);
    };
    Task<void> launched = m_executor.run(std::move(launch));
    co_await std::move(launched);
    // Begins once the launch has finished, when lastOutput is set.
    spawn(watchSilence(shared));
}

Task<void> AgentSession::writeMessage(QJsonObject message) {
    auto write = [shared = m_shared, message] { writeLine(*shared, message); };
    Task<void> written = m_executor.run(std::move(write));
    co_await std::move(written);
}

Task<void> AgentSession::send(QString text, QList<AgentImage> images, bool priority) {
    // Base64 and serialising happen on the executor, off the main thread.
    auto write = [shared = m_shared, text, images = std::move(images), priority] {
        QJsonObject message;
        const QByteArray line = userMessageLine(text, images, priority, message);
        writeSerialized(*shared, message, line);
    };
    Task<void> written = m_executor.run(std::move(write));
    co_await std::move(written);
}

Task<void> AgentSession::respond(AgentPrompt prompt, AgentDecision decision) {
    // The whole prompt is needed, since the answer repeats its request id and, when allowed
    // unchanged, its input.
    auto write = [shared = m_shared, prompt, decision] { writeLine(*shared, controlResponse(prompt, decision)); };
    Task<void> written = m_executor.run(std::move(write));
    co_await std::move(written);
}

// Plain functions, not coroutines: the writer's task is handed back as it is. The agent may
// refuse a change; its reply is matched to the request so the refusal can be logged.
Task<void> AgentSession::setModel(QString model) {
    QJsonObject message =
        controlRequest({{QStringLiteral("subtype"), QStringLiteral("set_model")}, {QStringLiteral("model"), model}});
    // Registered before the write, because the reader thread could otherwise meet the reply before
    // anyone awaits it.
    m_shared->lineContext.awaitReply(message.value(QLatin1String("request_id")).toString(),
                                     QStringLiteral("Modellwechsel auf ") + model);
    return writeMessage(std::move(message));
}

Task<void> AgentSession::setPermissionMode(QString mode) {
    QJsonObject message =
        controlRequest({{QStringLiteral("subtype"), QStringLiteral("set_permission_mode")}, {QStringLiteral("mode"), mode}});
    // As in setModel, the registration has to precede the write.
    m_shared->lineContext.awaitReply(message.value(QLatin1String("request_id")).toString(),
                                     QStringLiteral("Moduswechsel auf ") + mode);
    return writeMessage(std::move(message));
}

Task<void> AgentSession::interrupt() {
    // No reply is awaited here, so logRefusedChange has no description to log for it.
    return writeMessage(controlRequest({{QStringLiteral("subtype"), QStringLiteral("interrupt")}}));
}

Task<void> AgentSession::terminate() {
    // Signalling is safe from any thread, so a write blocked on a full pipe cannot hold it up;
    // only before the launch has finished does it wait on the executor.
    if (m_shared->started) {
        // Asks with SIGTERM and returns without waiting; the end shows through the exit waiter and
        // the event queue.
        if (!m_shared->ended) m_shared->child->sendSignal(SIGTERM);
        co_return;
    }
    auto end = [shared = m_shared] {
        // Both flags are read again when the job runs, as a launch may have finished meanwhile. If
        // none has, nothing is signalled.
        if (shared->started && !shared->ended) shared->child->sendSignal(SIGTERM);
    };
    Task<void> ended = m_executor.run(std::move(end));
    co_await std::move(ended);
}

} // namespace pontavo
