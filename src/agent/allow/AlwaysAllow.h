#pragma once

#include <QJsonValue>
#include <QSet>
#include <QString>

#include <optional>

// The fixed word sets and small helpers behind the always-allow rules. The sets are built once,
// on first use, and only read afterwards, so they may be read from any thread.
namespace pontavo::alwaysallow {

// Tools whose first argument belongs to the rule ("git status", "npm test").
const QSet<QString>& multiWordTools();
// Command words that never get a rule and make every command using them unmatchable.
const QSet<QString>& neverAllowedCommands();
// Two-word prefixes that never get a rule.
const QSet<QString>& neverAllowedPrefixes();

// "AskUserQuestion" and "ExitPlanMode": answered by the user, never by a rule.
bool isPromptTool(const QString& toolName);
// The part after the last "__" of a server-qualified name; the whole name without one.
QString shortToolName(const QString& toolName);
// A prefix whose command word, or which as a whole, is never allowed.
bool isForbiddenPrefix(const QString& prefix);
// The host of a web address given as a JSON string; absent for anything else, for an address
// that does not parse and for one without a host. Proposal and matching both go through here
// so that a proposed host always matches its own request again.
std::optional<QString> webHost(const QJsonValue& url);

} // namespace pontavo::alwaysallow
