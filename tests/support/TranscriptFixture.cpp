/*
 * Turns small descriptions of transcript records into the bytes of a transcript. The block
 * functions return JSON objects that a caller places in a content array; the functions returning a
 * Line fill in the fields that one kind of record needs, and a test may change them before use.
 * Line::object then assembles the record, Line::json serialises it, and lines and append join such
 * records in memory or at the end of a file.
 */
#include "support/TranscriptFixture.h"

#include <QFile>
#include <QJsonDocument>

namespace pontavo::test::transcript {

QJsonObject text(const QString& t) { return {{"type", "text"}, {"text", t}}; }
QJsonObject thinking(const QString& t) { return {{"type", "thinking"}, {"thinking", t}, {"signature", "c2ln"}}; }

QJsonObject toolUse(const QString& id, const QString& name, const QJsonObject& input) {
    return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}};
}

QJsonObject toolResult(const QString& toolUseID, const QJsonValue& content) {
    return {{"type", "tool_result"}, {"tool_use_id", toolUseID}, {"content", content}};
}

QJsonObject textElement(const QString& t) { return {{"type", "text"}, {"text", t}}; }

QJsonObject imageElement(const QByteArray& bytes) {
    return {{"type", "image"},
            {"source", QJsonObject{{"type", "base64"}, {"media_type", "image/png"}, {"data", QString::fromLatin1(bytes.toBase64())}}}};
}

QJsonObject askUserQuestion(const QString& id, const QList<std::pair<QString, QStringList>>& questions) {
    QJsonArray list;
    for (const auto& [question, labels] : questions) {
        QJsonArray options;
        for (const auto& label : labels) options.append(QJsonObject{{"label", label}, {"description", "…"}});
        list.append(QJsonObject{{"question", question}, {"header", "Frage"}, {"options", options}});
    }
    return toolUse(id, QStringLiteral("AskUserQuestion"), QJsonObject{{"questions", list}});
}

QJsonObject usage(qint64 input, qint64 output, qint64 cacheRead, qint64 cacheWrite, std::optional<qint64> thinking) {
    QJsonObject u{{"input_tokens", input},
                  {"output_tokens", output},
                  {"cache_read_input_tokens", cacheRead},
                  {"cache_creation_input_tokens", cacheWrite}};
    // Without a value the details object is absent altogether, which differs from a count of 0:
    // usage(1, 2, 0, 0, 0) does write thinking_tokens 0.
    if (thinking) u.insert("output_tokens_details", QJsonObject{{"thinking_tokens", *thinking}});
    return u;
}

QJsonObject Line::object() const {
    QJsonObject o;
    // An empty member means that its key is absent. To write a key with an empty string, put it in
    // extra.
    if (!type.isEmpty()) o.insert("type", type);
    if (!uuid.isEmpty()) o.insert("uuid", uuid);
    if (!timestamp.isEmpty()) o.insert("timestamp", timestamp);
    // Written even when false, while isMeta appears only when it is true.
    o.insert("isSidechain", sidechain);
    if (meta) o.insert("isMeta", true);
    if (!gitBranch.isEmpty()) o.insert("gitBranch", gitBranch);
    if (!cwd.isEmpty()) o.insert("cwd", cwd);
    o.insert("sessionId", "5b7a1f3e-0000-4000-8000-000000000001");
    // Other types, such as attachment, get no message object, so content, messageID, model,
    // stopReason and usage have no effect on them.
    if (type == u"user" || type == u"assistant") {
        QJsonObject message{{"role", type}};
        if (!content.isUndefined()) message.insert("content", content);
        if (!messageID.isEmpty()) message.insert("id", messageID);
        if (!model.isEmpty()) message.insert("model", model);
        // Undefined leaves the key out, but a JSON null is written as null, so both forms can be
        // tested.
        if (!stopReason.isUndefined()) message.insert("stop_reason", stopReason);
        if (!usage.isEmpty()) message.insert("usage", usage);
        o.insert("message", message);
    }
    if (!toolUseResult.isEmpty()) o.insert("toolUseResult", toolUseResult);
    if (!attachment.isEmpty()) o.insert("attachment", attachment);
    // Runs last because insert replaces an existing value: a key in extra overrides the one built
    // from a member.
    for (auto it = extra.begin(); it != extra.end(); ++it) o.insert(it.key(), it.value());
    return o;
}

// Compact output escapes line feeds inside strings, so the one added here is the only one and a
// record stays on a single line.
QByteArray Line::json() const { return QJsonDocument(object()).toJson(QJsonDocument::Compact) + '\n'; }

Line user(const QString& uuid, const QJsonValue& content) {
    // The type stays at its default, user.
    Line l;
    l.uuid = uuid;
    l.content = content;
    return l;
}

Line assistant(const QString& uuid, const QJsonValue& content, const QString& stopReason) {
    Line l;
    l.type = QStringLiteral("assistant");
    l.uuid = uuid;
    l.content = content;
    // Derived from the uuid, so lines with different uuids are different messages: "a" gives
    // "msg_a". Set messageID afterwards to let several lines share one message.
    l.messageID = QStringLiteral("msg_") + uuid;
    l.model = QStringLiteral("claude-sonnet-4-5");
    l.stopReason = stopReason;
    return l;
}

Line midTurn(const QString& uuid, const QStringList& contents) {
    Line l;
    l.type = QStringLiteral("attachment");
    l.uuid = uuid;
    l.attachment = QJsonObject{{"type", "hook_additional_context"}, {"content", QJsonArray::fromStringList(contents)}};
    return l;
}

QString midTurnText(const QString& message) {
    return QStringLiteral("The user sent a new message while you were working:\n") + message +
           QStringLiteral("\n\nIMPORTANT: After completing your current task, you MUST address the user's message above.");
}

Line queuedCommand(const QString& uuid, const QJsonValue& prompt) {
    Line l;
    l.type = QStringLiteral("attachment");
    l.uuid = uuid;
    l.attachment = QJsonObject{{"type", "queued_command"}, {"prompt", prompt}, {"commandMode", "prompt"}};
    return l;
}

Line answers(const QString& uuid, const QJsonObject& answerMap, const QStringList& questions) {
    Line l;
    l.uuid = uuid;
    // The tool use id is fixed, so a question call that should match this answer has to be built
    // with the id toolu_question.
    l.content = QJsonArray{toolResult(QStringLiteral("toolu_question"), QStringLiteral("User has answered your questions"))};
    QJsonArray list;
    for (const auto& q : questions) list.append(QJsonObject{{"question", q}});
    l.toolUseResult = QJsonObject{{"questions", list}, {"answers", answerMap}};
    return l;
}

QByteArray lines(std::initializer_list<Line> ls) {
    QByteArray out;
    for (const auto& l : ls) out += l.json();
    return out;
}

void append(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    // Append keeps what the file already holds; WriteOnly alone would truncate it.
    if (f.open(QIODevice::WriteOnly | QIODevice::Append)) f.write(bytes);
}

} // namespace pontavo::test::transcript
