#pragma once

#include <QHashFunctions>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace pontavo {

// One always-allow rule: calls of `tool` in the project `project` that fit `pattern` are
// allowed without asking. For "Bash" the pattern is a command prefix, for "WebFetch" a host,
// for a file tool "im Projekt"; no pattern allows every call of the tool in the project.
struct AllowRule {
    QString project;
    QString tool;
    std::optional<QString> pattern;

    // For list views. An empty and an absent pattern give the same text although the rules
    // differ.
    QString id() const;

    // {"project", "tool", "pattern"}; "pattern" only when present.
    QJsonObject toJson() const;
    // Absent unless "project" and "tool" are strings and "pattern" is a string, null or missing.
    static std::optional<AllowRule> fromJson(const QJsonValue& value);

    friend bool operator==(const AllowRule&, const AllowRule&) = default;
};

size_t qHash(const AllowRule& rule, size_t seed = 0) noexcept;

} // namespace pontavo
