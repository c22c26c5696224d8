#pragma once

#include "agent/allow/AllowRule.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace pontavo {

struct AgentPrompt;

// The user's always-allow rules, kept in the user defaults under "alwaysAllowRules" as the
// UTF-8 JSON array of the rules. A main-thread model: `rulesChanged` fires only when the list
// really changed. Assigning does not save; add and remove do.
class AlwaysAllowStore : public QObject {
    Q_OBJECT
public:
    // What allowing a request from now on would add, and how the phone shows it.
    struct Proposal {
        QList<AllowRule> rules;
        QString description;
        friend bool operator==(const Proposal&, const Proposal&) = default;
    };

    // Starts with the stored rules; an unreadable stored value gives no rules and stays as it
    // is until the next save.
    explicit AlwaysAllowStore(QObject* parent = nullptr);

    const QList<AllowRule>& rules() const { return m_rules; }
    void setRules(QList<AllowRule> rules);

    // Appends the rules not yet present, then saves (also when nothing was new).
    void add(const QList<AllowRule>& rules);
    // Removes every equal rule, then saves (also when nothing was removed).
    void remove(const AllowRule& rule);
    void save();

    // "Bash: git status", "Abruf von example.com", "Edit im Projekt", "Grep".
    static QString ruleText(const QString& tool, const std::optional<QString>& pattern);

    // Whether a stored rule already allows the request. Question and plan prompts never are.
    bool isAllowed(const AgentPrompt& prompt, const QString& projectPath) const;

    // Rule analysis. `input` is the prompt's tool input object; the callers leave out the
    // question and plan tools and inputs that are not JSON objects.
    static std::optional<Proposal> proposedRules(const QString& toolName, const QJsonObject& input,
                                                 const QString& projectPath);
    static bool matches(const QList<AllowRule>& rules, const QString& toolName, const QJsonObject& input,
                        const QString& projectPath);
    // The command words a shell command runs, one or two words per piece, in order. Absent when
    // the command must never get or match a rule.
    static std::optional<QStringList> commandPrefixes(const QString& command);
    static std::optional<QString> filePath(const QJsonObject& input);
    static bool isInsideProject(const QString& path, const QString& projectPath);

signals:
    void rulesChanged();

private:
    QList<AllowRule> m_rules;
};

} // namespace pontavo
