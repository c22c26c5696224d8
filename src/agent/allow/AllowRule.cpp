/*
 * Turns a rule into JSON and back and gives it a hash that agrees with its equality, so it can be
 * stored and can key a hash container.
 */
#include "agent/allow/AllowRule.h"

namespace pontavo {

QString AllowRule::id() const {
    return project + u'|' + tool + u'|' + pattern.value_or(QString());
}

QJsonObject AllowRule::toJson() const {
    QJsonObject o{{QStringLiteral("project"), project}, {QStringLiteral("tool"), tool}};
    if (pattern) o.insert(QStringLiteral("pattern"), *pattern);
    return o;
}

std::optional<AllowRule> AllowRule::fromJson(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject o = value.toObject();
    const QJsonValue project = o.value(QStringLiteral("project"));
    const QJsonValue tool = o.value(QStringLiteral("tool"));
    const QJsonValue pattern = o.value(QStringLiteral("pattern"));
    if (!project.isString() || !tool.isString()) return std::nullopt;
    AllowRule rule{project.toString(), tool.toString(), std::nullopt};
    // A null or missing pattern leaves the rule without one; a value of another type rejects the
    // entry, so a damaged pattern can't turn into an absent one.
    if (pattern.isString()) {
        rule.pattern = pattern.toString();
    } else if (!pattern.isNull() && !pattern.isUndefined()) {
        return std::nullopt;
    }
    return rule;
}

size_t qHash(const AllowRule& rule, size_t seed) noexcept {
    QtPrivate::QHashCombine combine;
    seed = combine(seed, rule.project);
    seed = combine(seed, rule.tool);
    // Equality tells an absent pattern from an empty one, and the flag lets the hash do so too.
    seed = combine(seed, rule.pattern.has_value());
    if (rule.pattern) seed = combine(seed, *rule.pattern);
    return seed;
}

} // namespace pontavo
