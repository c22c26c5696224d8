#pragma once

#include "cloud/records/ZRSkill.h"

#include <QHash>
#include <QList>
#include <QString>

#include <optional>

namespace pontavo {

// The skills and slash commands the agent offers in a project: the project's own first, then
// the user's, each group in the Finder's name order. A name found earlier (project before
// user, skill before command) hides later ones. Blocking file reads; never fails.
QList<ZRSkill> discoverSkills(const QString& projectFolder);
// The same with the user's skills and commands already found by `userSkills`: a look over
// many projects reads the user's folders once.
QList<ZRSkill> discoverSkills(const QString& projectFolder, const QList<ZRSkill>& user);
// The user's skills, then the user's commands, each in listing order.
QList<ZRSkill> userSkills();

// One skill per entry of `folder` that holds a readable "SKILL.md", in listing order.
QList<ZRSkill> scanSkillsFolder(const QString& folder, ZRSkill::Source source);
// One command per ".md" file of `folder` (not its sub-folders), in listing order.
QList<ZRSkill> scanCommandsFolder(const QString& folder, ZRSkill::Source source);

// Absent when the file cannot be read as UTF-8 or says "user-invocable: false".
std::optional<ZRSkill> parseSkillFile(const QString& file, const QString& defaultName, ZRSkill::Source source);

// The key lines between a first line "---" and the next "---".
QHash<QString, QString> parseFrontMatter(const QString& text);

// Project before user; then by name, ignoring case and comparing digit runs by value.
bool skillOrder(const ZRSkill& a, const ZRSkill& b);

} // namespace pontavo
