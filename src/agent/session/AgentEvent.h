#pragma once

#include "agent/prompts/AgentPrompt.h"

#include <QString>

#include <variant>

namespace pontavo {

// One thing the agent reported. Built on the session's reader thread, consumed on the main thread.
struct AgentEvent {
    enum class Kind { started, text, toolUse, prompt, promptCancelled, finished, exited };

    struct Started { QString sessionID; };
    struct Text { QString text; }; // never empty
    struct ToolUse { QString name; };
    struct Prompt { AgentPrompt prompt; };
    struct PromptCancelled { QString requestID; };
    struct Finished { bool isError = false; QString text; }; // the end of a turn
    struct Exited {}; // standard output ended; always the last event

    // Alternatives in the order of Kind.
    using Payload = std::variant<Started, Text, ToolUse, Prompt, PromptCancelled, Finished, Exited>;
    Payload payload;

    Kind kind() const { return static_cast<Kind>(payload.index()); }
    template<typename T> const T* as() const { return std::get_if<T>(&payload); }

    static AgentEvent started(QString sessionID) { return {Started{std::move(sessionID)}}; }
    static AgentEvent text(QString text) { return {Text{std::move(text)}}; }
    static AgentEvent toolUse(QString name) { return {ToolUse{std::move(name)}}; }
    static AgentEvent prompt(AgentPrompt prompt) { return {Prompt{std::move(prompt)}}; }
    static AgentEvent promptCancelled(QString requestID) { return {PromptCancelled{std::move(requestID)}}; }
    static AgentEvent finished(bool isError, QString text) { return {Finished{isError, std::move(text)}}; }
    static AgentEvent exited() { return {Exited{}}; }
};

} // namespace pontavo
