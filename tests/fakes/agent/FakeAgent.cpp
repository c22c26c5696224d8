// A scripted stand-in for the coding agent, speaking stream-json on its standard streams.
//
// FAKE_AGENT_SCRIPT names a script file, one command per line (arguments take C escapes:
// \n \r \t \\ \xHH):
//   out TEXT        write TEXT and a line feed to standard output
//   outraw TEXT     write TEXT as is (no line feed)
//   flood N         write N bytes "x" to standard output, no line feed
//   err TEXT        write TEXT and a line feed to standard error
//   read            read one line from standard input (end of input: exit 0)
//   expect TEXT     read lines until one contains TEXT (end of input: exit 3)
//   respond         answer the last line read, a control request, with a success response
//   outenv NAME     write a result line whose "result" is the value of NAME (JSON-safe values only)
//   outpipes        write a result line whose "result" lists the pipes open beyond 0, 1 and 2
//   sleep MS        sleep MS milliseconds
//   drain           read standard input to its end
//   exit CODE       exit with CODE
//   signal N        raise signal N on itself
// After the last command it exits with status 0.
//
// FAKE_AGENT_RECORD names a file that receives "arg A", "cwd D", "env NAME" (names only) at
// the start and "stdin LINE" for every line read, each flushed at once.
//
// FAKE_AGENT_MODE=current behaves like the agent program of today where it differs from the
// older one:
//   - in print mode with stream-json output it refuses to run without --verbose (the standard
//     error line below, status 1);
//   - `respond` nests its reply: set_permission_mode answers "manual" as "default" and refuses
//     an unknown mode with an error; set_model and interrupt succeed;
//   - every user message read is written to the transcript: a plain one as a user line, one
//     with "priority" "next" as a queue-operation line and a queued_command attachment;
//   - more commands:
//       init                      the system/init line (today's program prints one every turn)
//       say TEXT                  an assistant text that ends the turn ("stop_reason"
//                                 "end_turn"), also written to the transcript
//       plan TOOLUSEID REQID TEXT the assistant's ExitPlanMode call with the plan, then its
//                                 permission request with an empty input and today's extra keys
//       fail TEXT                 a failed result: "result" null, the reason in "errors"
//   - a message with "priority" "next" waits in a queue; once the script has written a result
//     (an `out` line of type "result", or `fail`), each waiting message gets a turn and a result
//     of its own (init, the assistant text "Erledigt: " + its text, a result with that text),
//     played when the script next reads or comes to its end, not at `exit` or `signal`.
// The transcript is FAKE_AGENT_TRANSCRIPT, else the session's file below
// $CLAUDE_CONFIG_DIR/projects/, else none.
//
// FAKE_AGENT_SCRIPTS names a folder of scripts per session, for hosts that start several
// agents: each start takes the first file (in name order) of <folder>/<session>/ (the session
// of --session-id or --resume) and removes it, so the next start of that session plays the
// next one; with no file left it plays nothing. It wins over FAKE_AGENT_SCRIPT. Without
// FAKE_AGENT_RECORD such an agent records into <folder>/<session>.record.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <unistd.h>

extern char** environ;

namespace {

FILE* g_record = nullptr;
std::string g_lastLine;
bool g_current = false;
std::string g_sessionID;
QString g_cwd;
QString g_transcript;
std::vector<QString> g_queued;  // texts of messages sent during a turn, not yet answered
size_t g_answerable = 0;        // of them, those a written result has made due

void record(const std::string& kind, const std::string& value) {
    if (!g_record) return;
    std::fprintf(g_record, "%s %s\n", kind.c_str(), value.c_str());
    std::fflush(g_record);
}

std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        switch (c) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '\\': out += '\\'; break;
        case 'x':
            if (i + 2 < s.size()) {
                out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                i += 2;
            }
            break;
        default: out += '\\'; out += c; break;
        }
    }
    return out;
}

void writeAll(int fd, const std::string& bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::exit(4);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// The string value after "request_id":" in the line; the host writes compact JSON.
std::string requestID(const std::string& line) {
    const std::string key = "\"request_id\":\"";
    const size_t at = line.find(key);
    if (at == std::string::npos) return {};
    const size_t begin = at + key.size();
    return line.substr(begin, line.find('"', begin) - begin);
}

void writeJson(const QJsonObject& object) {
    writeAll(1, QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString() + "\n");
}

QJsonObject parseObject(const std::string& line) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
}

QString newID() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

void appendTranscript(QJsonObject line) {
    if (g_transcript.isEmpty()) return;
    line.insert("uuid", newID());
    line.insert("timestamp", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    line.insert("sessionId", QString::fromStdString(g_sessionID));
    line.insert("cwd", g_cwd);
    QDir().mkpath(QFileInfo(g_transcript).absolutePath());
    QFile file(g_transcript);
    if (file.open(QIODevice::Append)) file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + "\n");
}

// Today's program keeps what the user typed in its transcript; a message sent during a turn
// waits in a queue and is recorded as an attachment.
void transcribeUserMessage(const std::string& line) {
    const QJsonObject message = parseObject(line);
    if (message.value("type") != "user") return;
    const QJsonValue content = message.value("message").toObject().value("content");
    if (message.value("priority") == "next") {
        appendTranscript({{"type", "queue-operation"}, {"operation", "enqueue"}, {"content", content}});
        appendTranscript({{"type", "attachment"},
                          {"attachment", QJsonObject{{"type", "queued_command"}, {"prompt", content}, {"commandMode", "prompt"}}}});
        QString text = content.toString();
        if (content.isArray()) {
            QStringList texts;
            for (const QJsonValue& block : content.toArray())
                if (block.toObject().value("type") == "text") texts << block.toObject().value("text").toString();
            text = texts.join(u'\n');
        }
        g_queued.push_back(text);
    } else {
        appendTranscript({{"type", "user"}, {"message", QJsonObject{{"role", "user"}, {"content", content}}}});
    }
}

bool readLine() {
    if (!std::getline(std::cin, g_lastLine)) return false;
    record("stdin", g_lastLine);
    if (g_current) transcribeUserMessage(g_lastLine);
    return true;
}

// The older program's reply: success only, nothing nested inside it.
void respondOlder() {
    writeAll(1, "{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"" +
                    requestID(g_lastLine) + "\"}}\n");
}

void respondCurrent() {
    const QJsonObject line = parseObject(g_lastLine);
    const QJsonObject request = line.value("request").toObject();
    const QString subtype = request.value("subtype").toString();
    QJsonObject reply{{"subtype", "success"}, {"request_id", line.value("request_id")}};
    if (subtype == "set_permission_mode") {
        static const QStringList modes = {"default", "acceptEdits", "bypassPermissions", "plan", "dontAsk"};
        QString mode = request.value("mode").toString();
        if (mode == "manual") mode = "default";
        if (modes.contains(mode)) {
            reply.insert("response", QJsonObject{{"mode", mode}});
        } else {
            reply = {{"subtype", "error"},
                     {"request_id", line.value("request_id")},
                     {"error", "Cannot set permission mode: must be one of " + modes.join(", ")},
                     {"error_code", "invalid_mode"}};
        }
    } else if (subtype == "set_model") {
        reply.insert("response", QJsonObject{{"model", request.value("model")}});
    } else {
        reply.insert("response", QJsonObject{});
    }
    writeJson({{"type", "control_response"}, {"response", reply}});
}

void writeInit() {
    writeJson({{"type", "system"},
               {"subtype", "init"},
               {"session_id", QString::fromStdString(g_sessionID)},
               {"cwd", g_cwd},
               {"tools", QJsonArray{"Bash", "Read", "Write", "ExitPlanMode"}},
               {"mcp_servers", QJsonArray{QJsonObject{{"name", "xcode"}, {"status", "connected"}}}},
               {"permissionMode", "default"},
               {"uuid", newID()}});
}

void writeAssistant(const QJsonArray& content, const QString& stopReason) {
    const QJsonObject message{
        {"id", "msg_" + newID()}, {"role", "assistant"}, {"content", content}, {"stop_reason", stopReason}};
    writeJson({{"type", "assistant"}, {"message", message}, {"session_id", QString::fromStdString(g_sessionID)}});
    appendTranscript({{"type", "assistant"}, {"message", message}});
}

// The plan stands only in the tool call; the permission request's input is empty.
void writePlan(const std::string& toolUseID, const std::string& request, const std::string& plan) {
    writeAssistant({QJsonObject{{"type", "tool_use"},
                                {"id", QString::fromStdString(toolUseID)},
                                {"name", "ExitPlanMode"},
                                {"input", QJsonObject{{"plan", QString::fromStdString(plan)}}}}},
                   "tool_use");
    writeJson({{"type", "control_request"},
               {"request_id", QString::fromStdString(request)},
               {"request", QJsonObject{{"subtype", "can_use_tool"},
                                       {"tool_name", "ExitPlanMode"},
                                       {"display_name", "Plan freigeben"},
                                       {"description", "Exit plan mode"},
                                       {"input", QJsonObject{}},
                                       {"tool_use_id", QString::fromStdString(toolUseID)},
                                       {"requires_user_interaction", true},
                                       {"permission_suggestions", QJsonArray{}}}}});
}

void writeFailure(const std::string& reason) {
    writeJson({{"type", "result"},
               {"subtype", "error_during_execution"},
               {"is_error", true},
               {"result", QJsonValue::Null},
               {"errors", QJsonArray{QString::fromStdString(reason)}},
               {"session_id", QString::fromStdString(g_sessionID)}});
}

// A result line the script writes ends the turn: the messages queued so far are due then.
void noteWritten(const std::string& line) {
    if (g_current && parseObject(line).value("type") == "result") g_answerable = g_queued.size();
}

// Today's program answers each message that waited in its queue with a turn of its own.
void answerQueued() {
    const size_t due = g_answerable;
    g_answerable = 0;
    for (size_t i = 0; i < due; ++i) {
        const QString answer = "Erledigt: " + g_queued[i];
        writeInit();
        writeAssistant({QJsonObject{{"type", "text"}, {"text", answer}}}, "end_turn");
        writeJson({{"type", "result"},
                   {"subtype", "success"},
                   {"is_error", false},
                   {"result", answer},
                   {"session_id", QString::fromStdString(g_sessionID)}});
    }
    g_queued.erase(g_queued.begin(), g_queued.begin() + std::ptrdiff_t(due));
}

bool hasArgument(int argc, char** argv, std::string_view wanted) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] == wanted) return true;
    return false;
}

std::string argumentAfter(int argc, char** argv, std::string_view option) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == option) return argv[i + 1];
    return {};
}

// The agent's own folder name for a project: every character but letters and digits as "-".
QString projectFolderName(const QString& cwd) {
    QString name = cwd;
    for (QChar& c : name)
        if (!(c.isLetterOrNumber() && c.unicode() < 128)) c = u'-';
    return name;
}

std::string sessionOf(int argc, char** argv) {
    const std::string created = argumentAfter(argc, argv, "--session-id");
    return created.empty() ? argumentAfter(argc, argv, "--resume") : created;
}

std::string sessionRecordFile(const char* folder, int argc, char** argv) {
    return std::string(folder) + "/" + sessionOf(argc, argv) + ".record";
}

// The session's next script, moved aside so that it is played once; empty when none is left.
std::string takeSessionScript(const QString& folder, int argc, char** argv) {
    const QString session = QString::fromStdString(sessionOf(argc, argv));
    if (session.isEmpty()) return {};
    QDir queue(folder + "/" + session);
    const QStringList names = queue.entryList(QDir::Files, QDir::Name);
    if (names.isEmpty()) return {};
    const QString taken = folder + "/" + session + "." + names.first() + ".taken";
    if (!QFile::rename(queue.filePath(names.first()), taken)) return {};
    return taken.toStdString();
}

} // namespace

int main(int argc, char** argv) {
    if (const char* path = std::getenv("FAKE_AGENT_RECORD")) g_record = std::fopen(path, "a");
    else if (const char* folder = std::getenv("FAKE_AGENT_SCRIPTS")) g_record = std::fopen(sessionRecordFile(folder, argc, argv).c_str(), "a");
    for (int i = 1; i < argc; ++i) record("arg", argv[i]);
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) record("cwd", cwd);
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        record("env", entry.substr(0, entry.find('=')));
    }

    g_current = std::getenv("FAKE_AGENT_MODE") && std::string(std::getenv("FAKE_AGENT_MODE")) == "current";
    if (g_current) {
        const bool print = hasArgument(argc, argv, "-p") || hasArgument(argc, argv, "--print");
        if (print && argumentAfter(argc, argv, "--output-format") == "stream-json" && !hasArgument(argc, argv, "--verbose")) {
            writeAll(2, "Error: When using --print, --output-format=stream-json requires --verbose\n");
            return 1;
        }
    }
    g_sessionID = argumentAfter(argc, argv, "--session-id");
    if (g_sessionID.empty()) g_sessionID = argumentAfter(argc, argv, "--resume");
    g_cwd = QString::fromLocal8Bit(cwd);
    if (const char* path = std::getenv("FAKE_AGENT_TRANSCRIPT")) {
        g_transcript = QString::fromLocal8Bit(path);
    } else if (const char* config = std::getenv("CLAUDE_CONFIG_DIR"); config && !g_sessionID.empty()) {
        g_transcript = QString::fromLocal8Bit(config) + "/projects/" + projectFolderName(g_cwd) + "/" +
                       QString::fromStdString(g_sessionID) + ".jsonl";
    }

    std::string scriptPath = std::getenv("FAKE_AGENT_SCRIPT") ? std::getenv("FAKE_AGENT_SCRIPT") : "";
    if (const char* folder = std::getenv("FAKE_AGENT_SCRIPTS")) {
        scriptPath = takeSessionScript(QString::fromLocal8Bit(folder), argc, argv);
    }
    if (scriptPath.empty()) return 0;
    std::ifstream script(scriptPath);
    std::string line;
    while (std::getline(script, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string argument = space == std::string::npos ? std::string() : unescape(line.substr(space + 1));
        if (command == "read" || command == "expect" || command == "drain") answerQueued();
        if (command == "out") {
            writeAll(1, argument + "\n");
            noteWritten(argument);
        } else if (command == "outraw") {
            writeAll(1, argument);
        } else if (command == "flood") {
            const std::string block(1 << 20, 'x');
            for (long long left = std::stoll(argument); left > 0; left -= static_cast<long long>(block.size()))
                writeAll(1, left >= static_cast<long long>(block.size()) ? block : block.substr(0, size_t(left)));
        } else if (command == "err") {
            writeAll(2, argument + "\n");
        } else if (command == "read") {
            if (!readLine()) return 0;
        } else if (command == "expect") {
            do {
                if (!readLine()) return 3;
            } while (g_lastLine.find(argument) == std::string::npos);
        } else if (command == "respond") {
            if (g_current) respondCurrent();
            else respondOlder();
        } else if (command == "init") {
            writeInit();
        } else if (command == "say") {
            writeAssistant({QJsonObject{{"type", "text"}, {"text", QString::fromStdString(argument)}}}, "end_turn");
        } else if (command == "plan") {
            const size_t first = argument.find(' ');
            const size_t second = argument.find(' ', first + 1);
            writePlan(argument.substr(0, first), argument.substr(first + 1, second - first - 1), argument.substr(second + 1));
        } else if (command == "fail") {
            writeFailure(argument);
            if (g_current) g_answerable = g_queued.size();
        } else if (command == "outenv") {
            const char* value = std::getenv(argument.c_str());
            writeAll(1, "{\"type\":\"result\",\"result\":\"" + std::string(value ? value : "") + "\"}\n");
        } else if (command == "outpipes") {
            std::string pipes;
            for (int fd = 3; fd < 1024; ++fd) {
                char target[256] = {};
                const std::string link = "/proc/self/fd/" + std::to_string(fd);
                if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "pipe:", 5) == 0)
                    pipes += std::string(pipes.empty() ? "" : " ") + target;
            }
            writeAll(1, "{\"type\":\"result\",\"result\":\"" + pipes + "\"}\n");
        } else if (command == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argument)));
        } else if (command == "drain") {
            while (readLine()) {}
        } else if (command == "exit") {
            return std::stoi(argument);
        } else if (command == "signal") {
            std::raise(std::stoi(argument));
        } else {
            std::fprintf(stderr, "fake-agent: unknown command %s\n", command.c_str());
            return 2;
        }
    }
    answerQueued();
    return 0;
}
