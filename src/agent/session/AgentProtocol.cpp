// The agent's side of stream-json: the events of its standard-output lines, and the control
// requests the host cannot answer set aside in a file.
#include "agent/session/AgentLineContext.h"
#include "agent/session/AgentSession.h"
#include "platform/DebugLog.h"
#include "platform/Paths.h"
#include "platform/PrivateFiles.h"
#include "platform/SimdJson.h"
#include "platform/Text.h"

#include <QDateTime>

#include <mutex>

namespace pontavo {

namespace {

using namespace jsonview;

// Builds "name: status" pairs for the log, with "?" for a missing part. The unchecked dereference
// below relies on objectListField yielding lists of objects only.
QString mcpServers(object line) {
    const auto list = objectListField(line, "mcp_servers");
    if (!list || list->size() == 0) return QStringLiteral("keine");
    QStringList parts;
    for (element entry : *list) {
        const object server = *asObject(entry);
        const auto name = stringField(server, "name");
        const auto status = stringField(server, "status");
        parts.append((name ? text(*name) : QStringLiteral("?")) + QStringLiteral(": ") +
                     (status ? text(*status) : QStringLiteral("?")));
    }
    return parts.join(QStringLiteral(", "));
}

// Turns the content blocks into events in their order. Empty texts and other block types yield
// nothing, and tool inputs go into the context for a later permissionPrompt.
std::vector<AgentEvent> assistantEvents(object line, AgentLineContext& context) {
    std::vector<AgentEvent> events;
    const auto message = objectField(line, "message");
    const auto blocks = message ? objectListField(*message, "content") : std::nullopt;
    if (!blocks) return events;
    for (element entry : *blocks) {
        const object block = *asObject(entry);
        const auto type = stringField(block, "type");
        if (type == "text") {
            const auto value = stringField(block, "text");
            if (value && !value->empty()) events.push_back(AgentEvent::text(text(*value)));
        } else if (type == "tool_use") {
            const auto name = stringField(block, "name");
            const QString toolName = name ? text(*name) : QStringLiteral("?");
            hostLog(QStringLiteral("agent"), [&] {
                QString id;
                element idElement;
                // An id that is not a string is logged as its JSON text, so the number 7 appears
                // as 7.
                if (block["id"].get(idElement) == simdjson::SUCCESS) {
                    std::string_view s;
                    id = idElement.get_string().get(s) == simdjson::SUCCESS ? text(s)
                                                                              : QString::fromStdString(simdjson::minify(idElement));
                }
                return QStringLiteral("← Tool-Aufruf ") + toolName + u' ' + id;
            });
            // The event is sent even without a name, as "?"; remembering the input below has
            // stricter conditions.
            events.push_back(AgentEvent::toolUse(toolName));
            object input;
            // Only an object input under a string id is kept, since permissionPrompt looks it up
            // by that id.
            if (const auto id = stringField(block, "id"); id && block["input"].get_object().get(input) == simdjson::SUCCESS) {
                const std::string compact = simdjson::minify(input);
                context.rememberToolInput(text(*id), QByteArray(compact.data(), static_cast<qsizetype>(compact.size())));
            }
        }
    }
    return events;
}

// Returns nothing unless the line is a can_use_tool request with an id, a tool name and an object
// or array as input; parseUtf8Line then sets the line aside in the file.
std::optional<AgentPrompt> permissionPrompt(object line, const AgentLineContext& context) {
    const auto requestID = stringField(line, "request_id");
    const auto request = objectField(line, "request");
    if (!requestID || !request || stringField(*request, "subtype") != "can_use_tool") return std::nullopt;
    const auto toolName = stringField(*request, "tool_name");
    element input;
    if (!toolName || (*request)["input"].get(input) != simdjson::SUCCESS) return std::nullopt;
    if (!input.is_object() && !input.is_array()) return std::nullopt;
    // The prompt outlives this line, while simdjson's views end with the parser's next document,
    // so the input is serialised into bytes of its own.
    const std::string compact = simdjson::minify(input);
    AgentPrompt prompt{
        .requestID = text(*requestID),
        .toolUseID = text(stringField(*request, "tool_use_id")),
        .toolName = text(*toolName),
        .inputJSON = QByteArray(compact.data(), static_cast<qsizetype>(compact.size())),
    };
    // An empty input stands for the input of the tool call the request is about (a plan prompt
    // carries its plan only there).
    object inputObject;
    // With the input {} and a remembered {"plan":"x"} for the same tool use, the prompt carries
    // {"plan":"x"}. If nothing was remembered, {} stays. An array is left as it is, because
    // get_object fails on it.
    if (!prompt.toolUseID.isEmpty() && input.get_object().get(inputObject) == simdjson::SUCCESS && inputObject.size() == 0) {
        if (auto called = context.toolInput(prompt.toolUseID)) prompt.inputJSON = std::move(*called);
    }
    return prompt;
}

// A failed turn's reason: the result text, or the "errors" strings when the text is missing.
QString resultText(object line) {
    if (const auto result = stringField(line, "result")) return text(*result);
    QStringList errors;
    array list;
    if (line["errors"].get_array().get(list) == simdjson::SUCCESS) {
        // Entries that are not strings are skipped, so ["a", 1, "b"] gives "a" and "b" on two
        // lines.
        for (element entry : list) {
            std::string_view s;
            if (entry.get_string().get(s) == simdjson::SUCCESS) errors.append(text(s));
        }
    }
    return errors.join(u'\n');
}

// A key of the line itself, else of its "response" object (where the agent's replies keep them).
std::optional<std::string_view> replyString(object line, std::string_view key) {
    if (auto value = stringField(line, key)) return value;
    if (const auto response = objectField(line, "response")) return stringField(*response, key);
    return std::nullopt;
}

void logRefusedChange(object line, AgentLineContext& context) {
    const auto requestID = replyString(line, "request_id");
    if (!requestID) return;
    // The description was registered by setModel or setPermissionMode under this request id. It is
    // taken before the subtype is looked at, so an accepted change uses up its entry too, without
    // a log line.
    const auto what = context.takeAwaited(text(*requestID));
    if (!what || replyString(line, "subtype") != "error") return;
    hostLog(QStringLiteral("agent"), [&] {
        QString reason = firstCharacters(text(replyString(line, "error")), 500);
        if (reason.isEmpty()) reason = QStringLiteral("(keine Angabe)");
        return QStringLiteral("Agent lehnt ") + *what + QStringLiteral(" ab: ") + reason;
    });
}

// Reads true and 1 (also 1.0) as an error; a missing key, 2, null or the text "true" all count as
// no error.
bool isErrorFlag(object line) {
    element value;
    if (line["is_error"].get(value) != simdjson::SUCCESS) return false;
    bool flag = false;
    if (value.get_bool().get(flag) == simdjson::SUCCESS) return flag;
    // A number reads as a flag only when it is 0 or 1.
    double number = 0;
    if (value.is_number() && value.get_double().get(number) == simdjson::SUCCESS) return number == 1.0;
    return false;
}

void logUnreadable(const QByteArray& line) {
    // Logs the length only, never the content of the line.
    hostLog(QStringLiteral("agent"), [&] {
        return QStringLiteral("← Zeile nicht lesbar (%1 Zeichen)").arg(characterCount(QString::fromUtf8(line)));
    });
}

// Declared ahead because parseUtf8Line calls it, while its definition follows in the reopened
// unnamed namespace below.
void logUnhandledRequest(const QByteArray& line);

} // namespace

std::vector<AgentEvent> AgentSession::parseLine(const QString& line) { return parseUtf8Line(line.toUtf8()); }

std::vector<AgentEvent> AgentSession::parseUtf8Line(const QByteArray& line) {
    // A fresh context means that nothing carries over from earlier lines: an empty prompt input
    // stays empty here, unless the same line supplied it.
    AgentLineContext context;
    return parseUtf8Line(line, context);
}

// Sorts one line by its "type" and returns the events it causes, often none. All string views
// point into the parser's buffers, so whatever goes into an event is copied with text() first.
std::vector<AgentEvent> AgentSession::parseUtf8Line(const QByteArray& line, AgentLineContext& context) {
    // On the reader thread's own parser, which keeps its buffers between lines.
    const auto parsed = parseObject(std::string_view(line.constData(), static_cast<size_t>(line.size())));
    const auto typeValue = parsed ? stringField(*parsed, "type") : std::nullopt;
    // Covers both a line that parseObject rejects and an object without a string "type".
    if (!typeValue) {
        logUnreadable(line);
        return {};
    }
    const object object = *parsed;
    const std::string_view type = *typeValue;
    const auto request = objectField(object, "request");

    // Message and stream lines get no entry here; assistantEvents logs tool calls itself. For the
    // others the subtype is sought in the line, then in "request", then in "response".
    if (type != "assistant" && type != "user" && type != "stream_event") {
        hostLog(QStringLiteral("agent"), [&] {
            QString subtype = text(stringField(object, "subtype"));
            if (subtype.isEmpty() && request) subtype = text(stringField(*request, "subtype"));
            if (subtype.isEmpty()) subtype = text(replyString(object, "subtype"));
            const QString toolName = request ? text(stringField(*request, "tool_name")) : QString();
            // The four texts go into one arg() call, which substitutes in a single pass, so a "%1"
            // inside an agent's text is not replaced by a later argument.
            return QStringLiteral("← %1 %2 %3 %4").arg(text(type), subtype, text(replyString(object, "request_id")), toolName);
        });
    }

    // Only the init line that names its session reports the start; other system lines end here.
    if (type == "system") {
        const auto sessionID = stringField(object, "session_id");
        if (stringField(object, "subtype") != "init" || !sessionID) return {};
        hostLog(QStringLiteral("agent"), [&] { return QStringLiteral("MCP-Server: ") + mcpServers(object); });
        return {AgentEvent::started(text(*sessionID))};
    }
    if (type == "assistant") return assistantEvents(object, context);
    if (type == "control_request") {
        // A prompt waits for an answer through AgentSession::respond, whereas a request set aside
        // gets no reply from here.
        if (auto prompt = permissionPrompt(object, context)) return {AgentEvent::prompt(std::move(*prompt))};
        logUnhandledRequest(line);
        return {};
    }
    if (type == "control_cancel_request") {
        if (const auto requestID = stringField(object, "request_id")) return {AgentEvent::promptCancelled(text(*requestID))};
        return {};
    }
    if (type == "result") {
        context.endTurn();
        // The reason text is filled in for successful turns as well; the flag alone tells whether
        // the turn failed.
        return {AgentEvent::finished(isErrorFlag(object), resultText(object))};
    }
    // Replies produce no event, and neither do types unknown to this function.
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
        path = AgentSession::unhandledRequestsFile();
    } catch (const std::exception&) {
        // Without a path the entry is dropped, so that the exception does not end the reading of
        // the agent's output.
        return;
    }
    // One entry per line: UTC time, a blank and at most 2000 characters of the request, which
    // holds no line feed because readLines split at them.
    const QByteArray entry = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toUtf8() + ' ' +
                             firstCharacters(QString::fromUtf8(line), 2000).toUtf8() + '\n';
    std::lock_guard lock(g_unhandledLock);
    appendPrivate(path, entry, AgentSession::kUnhandledRequestsCap);
}

} // namespace

} // namespace pontavo
