#include "workspace/transcripts/TranscriptItem.h"

namespace pontavo {

QString TranscriptItem::roleName(Role role) {
    switch (role) {
    case Role::User: return QStringLiteral("user");
    case Role::Assistant: return QStringLiteral("assistant");
    case Role::Tool: return QStringLiteral("tool");
    case Role::Thinking: return QStringLiteral("thinking");
    case Role::Image: return QStringLiteral("image");
    }
    return QStringLiteral("user");
}

size_t qHash(const TranscriptItem& item, size_t seed) {
    seed = qHashMulti(seed, item.id, static_cast<int>(item.role), item.text);
    seed = qHashMulti(seed, item.date.has_value(), item.fileChange.has_value(), item.toolUseID.has_value());
    if (item.date) seed = qHashMulti(seed, *item.date);
    if (item.fileChange) seed = qHashMulti(seed, *item.fileChange);
    if (item.toolUseID) seed = qHashMulti(seed, *item.toolUseID);
    return seed;
}

} // namespace pontavo
