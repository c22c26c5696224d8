#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <variant>

namespace pontavo {

// The answer to a prompt: allow (optionally with a replacement tool input) or deny with a reason.
struct AgentDecision {
    struct Allow {
        std::optional<QByteArray> updatedInput; // a JSON object to run the tool with instead
        friend bool operator==(const Allow&, const Allow&) = default;
    };
    struct Deny {
        QString message; // shown to the agent as the reason
        friend bool operator==(const Deny&, const Deny&) = default;
    };

    std::variant<Allow, Deny> value;

    static AgentDecision allow(std::optional<QByteArray> updatedInput = std::nullopt) {
        return {Allow{std::move(updatedInput)}};
    }
    static AgentDecision deny(QString message) { return {Deny{std::move(message)}}; }

    bool isAllow() const { return std::holds_alternative<Allow>(value); }
    const Allow* asAllow() const { return std::get_if<Allow>(&value); }
    const Deny* asDeny() const { return std::get_if<Deny>(&value); }

    friend bool operator==(const AgentDecision&, const AgentDecision&) = default;
};

} // namespace pontavo
