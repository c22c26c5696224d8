#pragma once

#include <QByteArrayView>

namespace pontavo {

// Whether a property list (XML or binary) nests its arrays and dictionaries at most
// `maxDepth` levels deep (a binary one also without cycles). The property-list library
// recurses once per level, so a deeper file must never reach it. Malformed binary structure
// counts as too deep: nothing that cannot be checked is handed on.
bool propertyListNestsWithin(QByteArrayView bytes, int maxDepth);

} // namespace pontavo
