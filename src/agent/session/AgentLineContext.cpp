/*
 * Keeps two small lists of keyed entries for one agent's line parser: tool inputs by call id and
 * descriptions of open changes by request id. Both are capped, so entries nobody collects cannot
 * pile up. Only the open changes are guarded by a lock; the tool inputs rely on staying on one
 * thread.
 */
#include "agent/session/AgentLineContext.h"

#include <algorithm>

namespace pontavo {

namespace {

template<typename Value>
auto findKey(std::vector<std::pair<QString, Value>>& entries, const QString& key) {
    return std::find_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.first == key; });
}

// Appends, replacing an entry of the same key and dropping the oldest beyond `cap`.
template<typename Value>
void putBounded(std::vector<std::pair<QString, Value>>& entries, QString key, Value value, size_t cap) {
    // Erasing first moves a repeated key to the newest place. With a cap of 16, a seventeenth key
    // pushes out the oldest entry.
    if (auto it = findKey(entries, key); it != entries.end()) entries.erase(it);
    entries.emplace_back(std::move(key), std::move(value));
    if (entries.size() > cap) entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(cap));
}

} // namespace

void AgentLineContext::rememberToolInput(QString toolUseID, QByteArray inputJSON) {
    putBounded(m_toolInputs, std::move(toolUseID), std::move(inputJSON), kToolInputCap);
}

std::optional<QByteArray> AgentLineContext::toolInput(const QString& toolUseID) const {
    // putBounded keeps keys unique, so starting at the newest entry affects only the speed.
    for (auto it = m_toolInputs.rbegin(); it != m_toolInputs.rend(); ++it)
        if (it->first == toolUseID) return it->second;
    return std::nullopt;
}

void AgentLineContext::awaitReply(QString requestID, QString what) {
    std::lock_guard lock(m_awaitedLock);
    putBounded(m_awaited, std::move(requestID), std::move(what), kAwaitedCap);
}

std::optional<QString> AgentLineContext::takeAwaited(const QString& requestID) {
    std::lock_guard lock(m_awaitedLock);
    auto it = findKey(m_awaited, requestID);
    if (it == m_awaited.end()) return std::nullopt;
    // The text is moved out before erase destroys the entry. A second call with the same id finds
    // nothing.
    QString what = std::move(it->second);
    m_awaited.erase(it);
    return what;
}

} // namespace pontavo
