#pragma once

#include <QHash>
#include <QJsonObject>
#include <QString>

#include <optional>
#include <vector>

namespace pontavo {

// One question of a question prompt, as the agent's tool input holds it.
struct AgentQuestion {
    struct Option {
        QString label;
        std::optional<QString> description;

        friend bool operator==(const Option&, const Option&) = default;
    };

    QString question;
    std::optional<QString> header;
    std::vector<Option> options;
    std::optional<bool> multiSelect; // absent is neither true nor false

    friend bool operator==(const AgentQuestion&, const AgentQuestion&) = default;

    // Nothing when a required key is missing or a value has the wrong JSON type.
    static std::optional<AgentQuestion> fromJson(const QJsonObject& object);
};

size_t qHash(const AgentQuestion::Option& option, size_t seed = 0) noexcept;
size_t qHash(const AgentQuestion& question, size_t seed = 0) noexcept;

} // namespace pontavo
