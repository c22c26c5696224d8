#pragma once

#include "agent/prompts/AgentQuestion.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <optional>
#include <vector>

namespace pontavo {

// One open permission request of the agent. Identity is the request id; there is no equality.
struct AgentPrompt {
    enum class Kind { question, plan, permission };

    // The tool input of a question prompt.
    struct Input {
        std::vector<AgentQuestion> questions;

        friend bool operator==(const Input&, const Input&) = default;

        // Nothing when the bytes are not JSON, or a required key is missing or mistyped.
        static std::optional<Input> decode(const QByteArray& json);
    };

    QString requestID;
    QString toolUseID; // empty when the request had none
    QString toolName;
    QByteArray inputJSON; // the request's input, compact JSON

    const QString& id() const { return requestID; }

    // From the tool name alone, compared exactly.
    Kind kind() const;

    // The plan of a plan-mode exit request: the input's "plan" string, else nothing.
    std::optional<QString> planText() const;

    // One line for lists and notifications: the tool name and the input's most telling member.
    QString summary() const;

    // The input with "answers" set to `answers`. Throws JsonError for input that is not JSON,
    // AgentSessionError for JSON that is not an object.
    QByteArray answeredInput(const QMap<QString, QString>& answers) const;
};

size_t qHash(AgentPrompt::Kind kind, size_t seed = 0) noexcept;

} // namespace pontavo
