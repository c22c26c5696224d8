// Rule analysis and matching of the always-allow store, and the helpers they share.
#include "agent/allow/AlwaysAllow.h"

#include "agent/prompts/AgentPrompt.h"
#include "agent/allow/AlwaysAllowStore.h"
#include "platform/Json.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QUrl>

namespace pontavo {

namespace alwaysallow {

// Commands whose second word becomes part of the prefix because it picks the action: "git status"
// and "git diff" need separate rules, while "ls src" gives just "ls".
const QSet<QString>& multiWordTools() {
    static const QSet<QString> set{
        QStringLiteral("git"),    QStringLiteral("swift"), QStringLiteral("xcrun"), QStringLiteral("xcodebuild"),
        QStringLiteral("npm"),    QStringLiteral("yarn"),  QStringLiteral("pnpm"),  QStringLiteral("docker"),
        QStringLiteral("gh"),     QStringLiteral("brew"),  QStringLiteral("pip"),   QStringLiteral("pip3"),
        QStringLiteral("cargo"),  QStringLiteral("go"),
    };
    return set;
}

// Compared with the first word of a prefix, both when a rule is proposed and when stored rules are
// matched, so a stored rule for one of these has no effect. Several, such as env, xargs and sh,
// run whatever their arguments name.
const QSet<QString>& neverAllowedCommands() {
    static const QSet<QString> set{
        QStringLiteral("rm"),       QStringLiteral("rmdir"),   QStringLiteral("sudo"),     QStringLiteral("su"),
        QStringLiteral("doas"),     QStringLiteral("dd"),      QStringLiteral("mkfs"),     QStringLiteral("chmod"),
        QStringLiteral("chown"),    QStringLiteral("kill"),    QStringLiteral("killall"),  QStringLiteral("pkill"),
        QStringLiteral("shutdown"), QStringLiteral("reboot"),  QStringLiteral("launchctl"), QStringLiteral("diskutil"),
        QStringLiteral("security"), QStringLiteral("osascript"), QStringLiteral("defaults"), QStringLiteral("bash"),
        QStringLiteral("sh"),       QStringLiteral("zsh"),     QStringLiteral("fish"),     QStringLiteral("python"),
        QStringLiteral("python3"),  QStringLiteral("node"),    QStringLiteral("ruby"),     QStringLiteral("perl"),
        QStringLiteral("php"),      QStringLiteral("eval"),    QStringLiteral("exec"),     QStringLiteral("source"),
        QStringLiteral("."),        QStringLiteral("curl"),    QStringLiteral("wget"),     QStringLiteral("ssh"),
        QStringLiteral("scp"),      QStringLiteral("sftp"),    QStringLiteral("nc"),       QStringLiteral("ncat"),
        QStringLiteral("env"),      QStringLiteral("xargs"),   QStringLiteral("find"),     QStringLiteral("time"),
        QStringLiteral("nohup"),    QStringLiteral("nice"),    QStringLiteral("command"),  QStringLiteral("watch"),
        QStringLiteral("timeout"),  QStringLiteral("open"),
    };
    return set;
}

// Compared with the whole two-word prefix. A new pair works only if its first word is also in
// multiWordTools(); otherwise commandPrefixes() yields one word and the pair is never found.
const QSet<QString>& neverAllowedPrefixes() {
    static const QSet<QString> set{
        QStringLiteral("git push"),     QStringLiteral("git reset"),   QStringLiteral("git clean"),
        QStringLiteral("git rebase"),   QStringLiteral("git checkout"), QStringLiteral("git restore"),
        QStringLiteral("git branch"),   QStringLiteral("git rm"),      QStringLiteral("git stash"),
        QStringLiteral("docker run"),   QStringLiteral("docker rm"),   QStringLiteral("docker exec"),
        QStringLiteral("brew uninstall"), QStringLiteral("npm publish"), QStringLiteral("gh pr"),
        QStringLiteral("gh repo"),
    };
    return set;
}

bool isPromptTool(const QString& toolName) {
    return toolName == QLatin1String("AskUserQuestion") || toolName == QLatin1String("ExitPlanMode");
}

QString shortToolName(const QString& toolName) {
    // Left-to-right split, as the name was joined: "a__b__c" gives "c", "a__" gives "".
    return toolName.split(QStringLiteral("__")).last();
}

// "rm" is caught by its first word and "git push" by the pair, while "git status" is in neither
// set.
bool isForbiddenPrefix(const QString& prefix) {
    const QString word = prefix.section(u' ', 0, 0);
    return neverAllowedCommands().contains(word) || neverAllowedPrefixes().contains(prefix);
}

// Scheme, port and path are dropped, so a rule covers the host alone. Proposing and matching both
// come through here and therefore compare the same form.
std::optional<QString> webHost(const QJsonValue& url) {
    if (!url.isString()) return std::nullopt;
    // Strict parsing: an address the tolerant parser would repair (stray back-slashes, blanks)
    // could name a different host to the fetching tool than to us.
    const QUrl parsed(url.toString(), QUrl::StrictMode);
    if (!parsed.isValid()) return std::nullopt;
    // The ASCII form of an international name, so a look-alike host cannot pass for another.
    const QString host = parsed.host(QUrl::FullyEncoded);
    // A relative address can be valid and still have no host.
    if (host.isEmpty()) return std::nullopt;
    return host;
}

} // namespace alwaysallow

using namespace alwaysallow;

namespace {

const QString kBash = QStringLiteral("Bash");
const QString kWebFetch = QStringLiteral("WebFetch");
// This text is the pattern saved in rules for file tools as well as the one looked up, so changing
// it would leave rules already saved without a match.
const QString kInProject = QStringLiteral("im Projekt");

// Splits the pieces of an earlier pass again, so that several separators can be applied in turn.
// Neighbouring separators leave empty pieces in the result.
QStringList splitEach(const QStringList& pieces, const QString& separator) {
    QStringList out;
    for (const QString& piece : pieces) out += piece.split(separator);
    return out;
}

// Splits at any white space and interprets no quotes: a quoted argument with a blank in it becomes
// two words.
QStringList words(const QString& piece) {
    QStringList out;
    qsizetype start = -1;
    // Runs one step past the end, where the end counts as a space, so that a word reaching the end
    // is still closed.
    for (qsizetype i = 0; i <= piece.size(); ++i) {
        const bool space = i == piece.size() || piece.at(i).isSpace();
        if (space && start >= 0) {
            out.push_back(piece.mid(start, i - start));
            start = -1;
        } else if (!space && start < 0) {
            start = i;
        }
    }
    return out;
}

} // namespace

// Reduces each part of a compound command to its prefix, in order and with repeats: "git status &&
// ls -la | grep x" gives "git status", "ls", "grep". Absent means the command can't be judged, and
// both callers then refuse it.
std::optional<QStringList> AlwaysAllowStore::commandPrefixes(const QString& command) {
    // Redirection and substitution can do anything the command words don't show.
    for (const char* shellSyntax : {"$(", "`", ">", "<", "\n"}) {
        if (command.contains(QLatin1String(shellSyntax))) return std::nullopt;
    }
    QStringList pieces{command};
    // "&&" has to be split away before the check below, which takes any "&" still left as a reason
    // to refuse.
    for (const char* separator : {"&&", "||", ";", "|"}) pieces = splitEach(pieces, QLatin1String(separator));
    for (const QString& piece : pieces) {
        if (piece.contains(u'&')) return std::nullopt; // runs in the background
    }
    QStringList prefixes;
    for (const QString& piece : pieces) {
        const QStringList w = words(piece);
        // A trailing separator leaves a blank piece: "ls;" still gives just "ls".
        if (w.isEmpty()) continue;
        const QString& first = w.front();
        // Assignments can change what a later word runs; "(" and "{" open a subshell or group.
        if (first.contains(u'=') || first.startsWith(u'(') || first.startsWith(u'{')) return std::nullopt;
        if (multiWordTools().contains(first) && w.size() >= 2 && !w.at(1).startsWith(u'-')) {
            prefixes.push_back(first + u' ' + w.at(1));
        } else {
            prefixes.push_back(first);
        }
    }
    // An empty list must not get out: matches() looks for a prefix without a rule and would allow
    // a command that has none, such as ";".
    if (prefixes.isEmpty()) return std::nullopt;
    return prefixes;
}

std::optional<QString> AlwaysAllowStore::filePath(const QJsonObject& input) {
    // The order ranks the keys: if "file_path" and "notebook_path" are both there, the former is
    // used.
    for (const char* key : {"file_path", "filePath", "notebook_path"}) {
        const auto it = input.constFind(QLatin1String(key));
        if (it == input.constEnd()) continue;
        // The first key present decides, even when its value is no path.
        if (!it->isString()) return std::nullopt;
        return it->toString();
    }
    return std::nullopt;
}

// Compares text only and doesn't look at the file system. `projectPath` must not end in a slash,
// since one is appended below.
bool AlwaysAllowStore::isInsideProject(const QString& path, const QString& projectPath) {
    const QStringList components = path.split(u'/', Qt::SkipEmptyParts);
    // Whole components are compared, so "a..b" passes, while "src/../a" is refused although it
    // would stay inside.
    if (components.contains(QStringLiteral(".."))) return false;
    // A tool expands "~" to the home folder, which is not below the project.
    if (!components.isEmpty() && components.front().startsWith(u'~')) return false;
    // The added slash keeps siblings out: for the project "/work/app", "/work/app/a.txt" is inside
    // and "/work/apple/a.txt" is not. Other paths count as relative to the project.
    if (path.startsWith(u'/')) return path.startsWith(projectPath + u'/');
    return true;
}

// Builds the rules that would let this same call through matches() later, so the two must treat
// each kind of tool alike. Absent means that no rule can be offered.
std::optional<AlwaysAllowStore::Proposal> AlwaysAllowStore::proposedRules(const QString& toolName,
                                                                         const QJsonObject& input,
                                                                         const QString& projectPath) {
    if (isPromptTool(toolName)) return std::nullopt;

    if (toolName == kBash) {
        const QJsonValue command = input.value(QStringLiteral("command"));
        if (!command.isString()) return std::nullopt;
        const std::optional<QStringList> prefixes = commandPrefixes(command.toString());
        if (!prefixes) return std::nullopt;
        QStringList kept;
        for (const QString& prefix : *prefixes) {
            // One forbidden part drops the whole proposal: a rule for "ls" would not get "ls && rm
            // x" allowed anyway.
            if (isForbiddenPrefix(prefix)) return std::nullopt;
            // "ls a; ls b" needs just one rule.
            if (!kept.contains(prefix)) kept.push_back(prefix);
        }
        Proposal proposal;
        for (const QString& prefix : kept) proposal.rules.push_back(AllowRule{projectPath, toolName, prefix});
        proposal.description = QStringLiteral("Bash: ") + kept.join(QStringLiteral(", "));
        return proposal;
    }

    if (toolName == kWebFetch) {
        const std::optional<QString> host = webHost(input.value(QStringLiteral("url")));
        if (!host) return std::nullopt;
        return Proposal{{AllowRule{projectPath, toolName, *host}}, QStringLiteral("Abruf von ") + *host};
    }

    // For the description only; the rule keeps the full name, which matches() compares.
    const QString shortName = shortToolName(toolName);
    const std::optional<QString> path = filePath(input);
    // Without a path there is nothing to narrow the rule by, so it gets no pattern and is found by
    // the last line of matches().
    if (!path) return Proposal{{AllowRule{projectPath, toolName, std::nullopt}}, shortName};
    if (!isInsideProject(*path, projectPath)) return std::nullopt;
    return Proposal{{AllowRule{projectPath, toolName, kInProject}}, shortName + QStringLiteral(" in diesem Projekt")};
}

// Decides whether the rules cover a call. Whatever can't be read or judged gives false.
bool AlwaysAllowStore::matches(const QList<AllowRule>& rules, const QString& toolName, const QJsonObject& input,
                               const QString& projectPath) {
    if (isPromptTool(toolName)) return false;
    // The patterns stay optional so that a rule without a pattern remains distinct from one with
    // an empty pattern.
    QList<std::optional<QString>> patterns;
    for (const AllowRule& rule : rules) {
        // The project has to be equal: a rule for a parent folder doesn't reach the projects below
        // it.
        if (rule.project == projectPath && rule.tool == toolName) patterns.push_back(rule.pattern);
    }
    if (patterns.isEmpty()) return false;

    if (toolName == kBash) {
        const QJsonValue command = input.value(QStringLiteral("command"));
        if (!command.isString()) return false;
        const std::optional<QStringList> prefixes = commandPrefixes(command.toString());
        if (!prefixes) return false;
        // Checked again here because the rules passed in may hold a prefix that would not be
        // proposed.
        for (const QString& prefix : *prefixes) {
            if (isForbiddenPrefix(prefix)) return false;
        }
        // Each prefix needs a rule equal to it, though different rules may supply them: "git
        // status" and "ls" together cover "git status | ls". A rule without a pattern equals no
        // prefix and so covers no command.
        for (const QString& prefix : *prefixes) {
            if (!patterns.contains(std::optional<QString>(prefix))) return false;
        }
        return true;
    }

    if (toolName == kWebFetch) {
        const std::optional<QString> host = webHost(input.value(QStringLiteral("url")));
        // The host is tested first because an absent one would equal the pattern of a rule that
        // has none.
        return host && patterns.contains(host);
    }

    // A call with a path needs the in-project pattern; a rule without a pattern doesn't cover it.
    if (const std::optional<QString> path = filePath(input)) {
        return isInsideProject(*path, projectPath) && patterns.contains(std::optional<QString>(kInProject));
    }
    return patterns.contains(std::optional<QString>());
}

// Applies the stored rules to a prompt. Input that isn't a JSON object counts as not allowed, as
// does any prompt that doesn't ask for permission.
bool AlwaysAllowStore::isAllowed(const AgentPrompt& prompt, const QString& projectPath) const {
    if (prompt.kind() != AgentPrompt::Kind::permission) return false;
    const std::optional<QJsonDocument> doc = tryParseJsonDocument(prompt.inputJSON);
    if (!doc || !doc->isObject()) return false;
    return matches(m_rules, prompt.toolName, doc->object(), projectPath);
}

} // namespace pontavo
