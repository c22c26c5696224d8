/*
 * Interprets a permission request from its tool name and its raw JSON input. The input is parsed
 * anew on each call and no parsed form is kept. planText, summary and decode treat unreadable
 * input as missing, whereas answeredInput throws, because it needs an object to put the answers
 * into.
 */
#include "agent/prompts/AgentPrompt.h"

#include "agent/session/AgentSessionError.h"
#include "platform/Json.h"
#include "platform/Text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace pontavo {

namespace {

// The text of a member that is not a string: its compact JSON form.
QString jsonText(const QJsonValue& value) {
    if (value.isString()) return value.toString();
    if (value.isObject()) return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray()) return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    // A scalar: serialise it inside an array and drop the brackets.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // The number 5 is serialised as "[5]"; cutting one character at each end leaves "5".
    return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

} // namespace

AgentPrompt::Kind AgentPrompt::kind() const {
    if (toolName == QLatin1String("AskUserQuestion")) return Kind::question;
    if (toolName == QLatin1String("ExitPlanMode")) return Kind::plan;
    return Kind::permission;
}

std::optional<QString> AgentPrompt::planText() const {
    const auto doc = tryParseJsonDocument(inputJSON);
    if (!doc || !doc->isObject()) return std::nullopt;
    const QJsonValue plan = doc->object().value(QStringLiteral("plan"));
    if (!plan.isString()) return std::nullopt;
    return plan.toString();
}

QString AgentPrompt::summary() const {
    QJsonObject input;
    if (const auto doc = tryParseJsonDocument(inputJSON); doc && doc->isObject()) input = doc->object();
    QString detail;
    // The order ranks the keys: the first one present wins, whatever its type or content, so an
    // input with "url" and "description" shows the description. With none of them the detail stays
    // empty, and the trim below removes the blank after the tool name.
    for (const char* key : {"command", "file_path", "description", "url"}) {
        const auto it = input.constFind(QLatin1String(key));
        if (it != input.constEnd()) {
            detail = jsonText(it.value());
            break;
        }
    }
    return trimSpacesAndTabs(toolName + u' ' + detail);
}

QByteArray AgentPrompt::answeredInput(const QMap<QString, QString>& answers) const {
    const QJsonDocument doc = parseJsonDocument(inputJSON);
    if (!doc.isObject()) throw AgentSessionError(AgentSessionError::Code::invalidPromptInput);
    QJsonObject object = doc.object();
    QJsonObject answerObject;
    for (auto it = answers.constBegin(); it != answers.constEnd(); ++it) answerObject.insert(it.key(), it.value());
    // An "answers" member already in the input is replaced; the other members are carried over.
    object.insert(QStringLiteral("answers"), answerObject);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<AgentPrompt::Input> AgentPrompt::Input::decode(const QByteArray& json) {
    const auto doc = tryParseJsonDocument(json);
    if (!doc || !doc->isObject()) return std::nullopt;
    const QJsonValue questions = doc->object().value(QStringLiteral("questions"));
    if (!questions.isArray()) return std::nullopt;
    Input input;
    // One unreadable question rejects the whole input instead of dropping that question. An empty
    // array is accepted and gives an input without questions.
    for (const QJsonValue& entry : questions.toArray()) {
        if (!entry.isObject()) return std::nullopt;
        auto question = AgentQuestion::fromJson(entry.toObject());
        if (!question) return std::nullopt;
        input.questions.push_back(std::move(*question));
    }
    return input;
}

// The qHash declared in this namespace hides Qt's overloads from an unqualified call, hence the
// leading "::" and the cast to int.
size_t qHash(AgentPrompt::Kind kind, size_t seed) noexcept { return ::qHash(static_cast<int>(kind), seed); }

} // namespace pontavo
