/*
 * Finds the skills and slash commands on offer in a project by reading Markdown files from the
 * project's and the user's folders. `discoverSkills` gathers the project's finds before the
 * user's, drops repeated names and sorts what is left; the folder scans pass each candidate to
 * `parseSkillFile`, which takes its fields from `parseFrontMatter`. The order in which the lists
 * are joined decides which of two equal names survives, so it must not change lightly. An
 * unreadable file just drops out of the list.
 */
#include "workspace/projects/Skills.h"

#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "workspace/text/ClusterText.h"

#include <QCollator>
#include <QSet>
#include <QStringList>

#include <algorithm>

namespace pontavo {

namespace {

constexpr qsizetype descriptionLimit = 240;

QString trimHashesAndSpaces(QStringView s) {
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && (s[begin] == u' ' || s[begin] == u'#')) ++begin;
    while (end > begin && (s[end - 1] == u' ' || s[end - 1] == u'#')) --end;
    return s.mid(begin, end - begin).toString();
}

bool isBlockScalar(const QString& value) {
    return value == QStringLiteral(">") || value == QStringLiteral("|") || value == QStringLiteral(">-") ||
           value == QStringLiteral("|-");
}

} // namespace

QHash<QString, QString> parseFrontMatter(const QString& text) {
    QHash<QString, QString> front;
    const QStringList lines = text.split(u'\n');
    // Splitting gives at least one item even for an empty text, so first() has a line to look at.
    if (trimSpacesAndTabs(lines.first()) != QStringLiteral("---")) return front;
    qsizetype close = -1;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        if (trimSpacesAndTabs(lines[i]) == QStringLiteral("---")) {
            close = i;
            break;
        }
    }
    // A block that is never closed counts as no front matter at all.
    if (close < 0) return front;

    qsizetype i = 1;
    while (i < close) {
        const QString& line = lines[i];
        const qsizetype colon = line.indexOf(u':');
        // Skips nested keys and lines without a colon, so only keys at the left margin count.
        if (line.startsWith(u' ') || colon < 0) {
            ++i;
            continue;
        }
        // Splits at the first colon only: "description: Use: now" gives the value "Use: now".
        const QString key = trimSpacesAndTabs(QStringView(line).left(colon));
        QString value = trimSpacesAndTabs(QStringView(line).mid(colon + 1));
        ++i;
        if (isBlockScalar(value)) {
            QStringList parts;
            // Indented and empty lines belong to the block. The index is shared with the outer
            // loop, which goes on at the first line that does not belong. Both scalar styles are
            // joined with spaces, so line breaks are lost even after "|".
            while (i < close && (lines[i].startsWith(u' ') || lines[i].isEmpty())) {
                const QString part = trimSpacesAndTabs(lines[i]);
                if (!part.isEmpty()) parts << part;
                ++i;
            }
            value = parts.join(u' ');
        }
        // The length test keeps a lone quote from being matched with itself.
        if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front()) {
            value = value.mid(1, value.size() - 2);
        }
        // A repeated key replaces the earlier value.
        front.insert(key, value);
    }
    return front;
}

std::optional<ZRSkill> parseSkillFile(const QString& file, const QString& defaultName, ZRSkill::Source source) {
    const auto text = readUtf8File(file);
    if (!text) return std::nullopt;
    const QHash<QString, QString> front = parseFrontMatter(*text);

    // Without this key the skill is offered; the value's case does not matter, so "False" hides it
    // too.
    const auto invocable = front.constFind(QStringLiteral("user-invocable"));
    if (invocable != front.cend() && invocable->toLower() == QStringLiteral("false")) return std::nullopt;

    const QString name = front.value(QStringLiteral("name"));
    QString description = front.value(QStringLiteral("description"));
    if (description.isEmpty()) {
        // The first text line; front-matter lines count too, the "---" lines do not.
        for (const QString& line : text->split(u'\n', Qt::SkipEmptyParts)) {
            if (line.startsWith(QStringLiteral("---")) || trimSpacesAndTabs(line).isEmpty()) continue;
            // A line "## Build the app" becomes "Build the app".
            description = trimHashesAndSpaces(line);
            break;
        }
    }
    return ZRSkill{name.isEmpty() ? defaultName : name, firstCharacters(description, descriptionLimit), source};
}

QList<ZRSkill> scanSkillsFolder(const QString& folder, ZRSkill::Source source) {
    QList<ZRSkill> skills;
    for (const QString& name : folderEntryNames(folder)) {
        // The entry's own name serves when the front matter gives none.
        if (auto skill = parseSkillFile(folder + u'/' + name + QStringLiteral("/SKILL.md"), name, source)) {
            skills << *skill;
        }
    }
    return skills;
}

QList<ZRSkill> scanCommandsFolder(const QString& folder, ZRSkill::Source source) {
    QList<ZRSkill> commands;
    for (const QString& name : folderEntryNames(folder)) {
        const auto [stem, extension] = splitExtension(name);
        if (extension != QStringLiteral("md")) continue;
        if (auto command = parseSkillFile(folder + u'/' + name, stem, source)) commands << *command;
    }
    return commands;
}

bool skillOrder(const ZRSkill& a, const ZRSkill& b) {
    if (a.source != b.source) return a.source == ZRSkill::Source::project;
    // One collator per thread: building one costs more than a comparison.
    // The C locale's collator compares plain code points; the root order stands in for it.
    thread_local const QCollator collator = [] {
        const QLocale user;
        QCollator c{user.language() == QLocale::C ? QLocale(QLocale::English) : user};
        c.setCaseSensitivity(Qt::CaseInsensitive);
        c.setNumericMode(true);
        return c;
    }();
    // "step 2" sorts before "step 10". "Build" and "build" compare equal, so the caller needs a
    // stable sort to keep them in found order.
    return collator.compare(a.name, b.name) < 0;
}

QList<ZRSkill> userSkills() {
    const QString home = paths::home();
    QList<ZRSkill> all;
    // Skills come before commands because `discoverSkills` keeps the first holder of a name.
    all << scanSkillsFolder(home + QStringLiteral("/Library/Developer/Xcode/CodingAssistant/ClaudeAgentConfig/skills"),
                            ZRSkill::Source::user);
    all << scanSkillsFolder(home + QStringLiteral("/.claude/skills"), ZRSkill::Source::user);
    all << scanCommandsFolder(home + QStringLiteral("/.claude/commands"), ZRSkill::Source::user);
    return all;
}

QList<ZRSkill> discoverSkills(const QString& projectFolder) { return discoverSkills(projectFolder, userSkills()); }

QList<ZRSkill> discoverSkills(const QString& projectFolder, const QList<ZRSkill>& user) {
    const QString project = projectFolder + QStringLiteral("/.claude/");
    QList<ZRSkill> all;
    all << scanSkillsFolder(project + QStringLiteral("skills"), ZRSkill::Source::project);
    all << scanCommandsFolder(project + QStringLiteral("commands"), ZRSkill::Source::project);
    all << user;

    QList<ZRSkill> kept;
    QSet<QString> names;
    for (const ZRSkill& skill : all) {
        // Names are compared exactly here, unlike in the sort: "Build" and "build" are both kept.
        if (names.contains(skill.name)) continue;
        names.insert(skill.name);
        kept << skill;
    }
    std::stable_sort(kept.begin(), kept.end(), skillOrder);
    return kept;
}

} // namespace pontavo
