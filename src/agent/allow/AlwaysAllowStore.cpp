/*
 * Holds the allow rules in memory and mirrors them to the user defaults as one compact JSON array.
 * The constructor loads the list; add and remove change it, signal the change and then write the
 * whole list back. setRules changes memory and signals without writing, so a caller that wants the
 * change kept has to call save afterwards.
 */
#include "agent/allow/AlwaysAllowStore.h"

#include "agent/allow/AlwaysAllow.h"
#include "agent/DefaultsKeys.h"
#include "platform/Defaults.h"
#include "platform/Json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace pontavo {

namespace {

QList<AllowRule> loadRules() {
    const std::optional<QByteArray> data = Defaults::shared().data(kAlwaysAllowRulesKey);
    if (!data) return {};
    const std::optional<QJsonDocument> doc = tryParseJsonDocument(*data);
    if (!doc || !doc->isArray()) return {};
    QList<AllowRule> rules;
    for (const QJsonValue& element : doc->array()) {
        std::optional<AllowRule> rule = AllowRule::fromJson(element);
        // One bad element makes the whole value unreadable rather than silently shorter.
        if (!rule) return {};
        rules.push_back(std::move(*rule));
    }
    return rules;
}

} // namespace

AlwaysAllowStore::AlwaysAllowStore(QObject* parent) : QObject(parent), m_rules(loadRules()) {}

void AlwaysAllowStore::setRules(QList<AllowRule> rules) {
    if (rules == m_rules) return;
    m_rules = std::move(rules);
    emit rulesChanged();
}

// Each rule is checked against the growing list, so a duplicate within the argument is dropped
// too. The signal fires once per appended rule and before the save, so a listener can see a list
// that is still being extended.
void AlwaysAllowStore::add(const QList<AllowRule>& rules) {
    for (const AllowRule& rule : rules) {
        if (m_rules.contains(rule)) continue;
        m_rules.push_back(rule);
        emit rulesChanged();
    }
    save();
}

void AlwaysAllowStore::remove(const AllowRule& rule) {
    QList<AllowRule> kept;
    for (const AllowRule& r : m_rules) {
        if (r != rule) kept.push_back(r);
    }
    // setRules compares first, so removing a rule that is not in the list emits nothing.
    setRules(std::move(kept));
    save();
}

void AlwaysAllowStore::save() {
    QJsonArray array;
    for (const AllowRule& rule : m_rules) array.push_back(rule.toJson());
    Defaults::shared().set(kAlwaysAllowRulesKey, QJsonDocument(array).toJson(QJsonDocument::Compact));
}

QString AlwaysAllowStore::ruleText(const QString& tool, const std::optional<QString>& pattern) {
    const QString shortName = alwaysallow::shortToolName(tool);
    if (!pattern) return shortName;
    // The full tool name is compared, so a server-qualified name ending in "__Bash" gets the plain
    // form without the colon.
    if (tool == QLatin1String("Bash")) return QStringLiteral("Bash: ") + *pattern;
    if (tool == QLatin1String("WebFetch")) return QStringLiteral("Abruf von ") + *pattern;
    return shortName + u' ' + *pattern;
}

} // namespace pontavo
