#pragma once

#include <QString>

namespace pontavo {

// One skill or slash command of a project.
struct ZRSkill {
    enum class Source { Project, User };

    QString name;
    QString description;
    Source source = Source::Project;

    friend bool operator==(const ZRSkill&, const ZRSkill&) = default;
};

// The raw values "project" and "user".
QString rawValue(ZRSkill::Source source);

} // namespace pontavo
