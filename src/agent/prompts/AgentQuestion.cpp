/*
 * Decodes one question of the agent's tool input and hashes it. Decoding is strict: a mistyped
 * value or a single bad option makes fromJson return nothing, so a caller never gets a half-read
 * question. Keys it does not know are ignored. The hashes cover the same fields as the defaulted
 * comparisons, so equal questions hash alike.
 */
#include "agent/prompts/AgentQuestion.h"

#include <QJsonArray>
#include <QJsonValue>

namespace pontavo {

namespace {

// An optional member: absent or null reads as absent, any other type spoils the whole value.
template<typename T, typename Read>
bool readOptional(const QJsonObject& object, const QString& key, std::optional<T>& into, Read read) {
    // A missing key reads as undefined. In both accepted cases into is left untouched, which means
    // empty for a freshly built result.
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull()) return true;
    return read(value, into);
}

bool readString(const QJsonValue& value, std::optional<QString>& into) {
    if (!value.isString()) return false;
    into = value.toString();
    return true;
}

bool readBool(const QJsonValue& value, std::optional<bool>& into) {
    // The type has to be tested first, because toBool gives false for a value of another type, and
    // the string "true" would then pass as a real false.
    if (!value.isBool()) return false;
    into = value.toBool();
    return true;
}

std::optional<AgentQuestion::Option> optionFromJson(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject object = value.toObject();
    const QJsonValue label = object.value(QStringLiteral("label"));
    if (!label.isString()) return std::nullopt;
    AgentQuestion::Option option{.label = label.toString()};
    if (!readOptional(object, QStringLiteral("description"), option.description, readString)) return std::nullopt;
    return option;
}

} // namespace

std::optional<AgentQuestion> AgentQuestion::fromJson(const QJsonObject& object) {
    const QJsonValue question = object.value(QStringLiteral("question"));
    const QJsonValue options = object.value(QStringLiteral("options"));
    // Only the types are checked here: an empty question text and an empty options array both
    // pass.
    if (!question.isString() || !options.isArray()) return std::nullopt;
    AgentQuestion result{.question = question.toString()};
    if (!readOptional(object, QStringLiteral("header"), result.header, readString)) return std::nullopt;
    if (!readOptional(object, QStringLiteral("multiSelect"), result.multiSelect, readBool)) return std::nullopt;
    for (const QJsonValue& entry : options.toArray()) {
        auto option = optionFromJson(entry);
        if (!option) return std::nullopt;
        result.options.push_back(std::move(*option));
    }
    return result;
}

namespace {
template<typename T>
size_t hashOptional(const std::optional<T>& value, size_t seed) {
    // Absent and every present value hash apart (seeded differently).
    return value ? ::qHash(*value, seed ^ 0x9e3779b9u) : seed;
}
} // namespace

size_t qHash(const AgentQuestion::Option& option, size_t seed) noexcept {
    return qHashMulti(seed, option.label, hashOptional(option.description, 1));
}

size_t qHash(const AgentQuestion& question, size_t seed) noexcept {
    // An absent field contributes its bare seed, 2 for the header and 3 for multiSelect, so the
    // two do not look the same when both are missing.
    size_t h = qHashMulti(seed, question.question, hashOptional(question.header, 2), hashOptional(question.multiSelect, 3));
    // Folding each option into the running hash makes their order count, as it does when the
    // vectors are compared.
    for (const auto& option : question.options) h = qHashMulti(h, qHash(option, 0));
    return h;
}

} // namespace pontavo
