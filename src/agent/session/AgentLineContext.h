#pragma once

#include <QByteArray>
#include <QString>

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace pontavo {

// What one agent's line parser carries from line to line. The agent may send a permission
// request with an empty input when the input stands only in the tool_use block it printed just
// before, so the inputs of the running turn's tool calls are kept until the turn ends. And a
// reply to the host's model or mode change names only its request id, so the host keeps what
// each open change asked for.
class AgentLineContext {
public:
    static constexpr size_t kToolInputCap = 64; // most recent tool calls of a turn
    static constexpr size_t kAwaitedCap = 16;   // open changes waiting for their reply

    // Reader thread only.
    void rememberToolInput(QString toolUseID, QByteArray inputJSON);
    std::optional<QByteArray> toolInput(const QString& toolUseID) const;
    void endTurn() { m_toolInputs.clear(); }

    // Any thread: `what` describes the change for the log line of a refusal.
    void awaitReply(QString requestID, QString what);
    std::optional<QString> takeAwaited(const QString& requestID);

private:
    std::vector<std::pair<QString, QByteArray>> m_toolInputs; // oldest first

    std::mutex m_awaitedLock; // guards m_awaited only
    std::vector<std::pair<QString, QString>> m_awaited; // oldest first
};

} // namespace pontavo
