/*
 * Names a row's role as text and hashes a row from every field that its defaulted equality
 * compares.
 */
#include "workspace/transcripts/TranscriptItem.h"

namespace pontavo {

QString TranscriptItem::roleName(Role role) {
    switch (role) {
    case Role::user: return QStringLiteral("user");
    case Role::assistant: return QStringLiteral("assistant");
    case Role::tool: return QStringLiteral("tool");
    case Role::thinking: return QStringLiteral("thinking");
    case Role::image: return QStringLiteral("image");
    }
    // Reached only by a value outside the enum, since each enumerator returns above.
    return QStringLiteral("user");
}

size_t qHash(const TranscriptItem& item, size_t seed) {
    seed = qHashMulti(seed, item.id, static_cast<int>(item.role), item.text);
    // Presence goes in before the values, so an absent field and a present but empty one feed the
    // hash differently.
    seed = qHashMulti(seed, item.date.has_value(), item.fileChange.has_value(), item.toolUseID.has_value());
    if (item.date) seed = qHashMulti(seed, *item.date);
    if (item.fileChange) seed = qHashMulti(seed, *item.fileChange);
    if (item.toolUseID) seed = qHashMulti(seed, *item.toolUseID);
    return seed;
}

} // namespace pontavo
