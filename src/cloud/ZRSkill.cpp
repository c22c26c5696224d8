/*
 * Maps a skill's source to its raw text, "user" or "project".
 */
#include "cloud/ZRSkill.h"

namespace pontavo {

QString rawValue(ZRSkill::Source source) {
    return source == ZRSkill::Source::User ? QStringLiteral("user") : QStringLiteral("project");
}

} // namespace pontavo
