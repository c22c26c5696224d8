#pragma once

#include "cloud/records/RawValue.h"

#include <QString>

#include <vector>

namespace pontavo {

// One skill or slash command of a project.
struct ZRSkill {
    enum class Source { project, user };

    QString name;
    QString description;
    Source source = Source::project;

    friend bool operator==(const ZRSkill&, const ZRSkill&) = default;
};

template<>
struct EnumRawValues<ZRSkill::Source> {
    static constexpr std::array names{"project", "user"};
};

// The raw values "project" and "user".
QString rawValue(ZRSkill::Source source);

// The skills as a compact JSON array of {"name","description","source"} objects, keys in this
// order, every "/" written as "\/". "[]" for an empty list or a text that cannot be encoded.
QString skillsJSON(const std::vector<ZRSkill>& skills);

} // namespace pontavo
