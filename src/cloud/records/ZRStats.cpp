/*
 * Copies the statistics of one conversation into a record that the caller owns and has already
 * made. All keys begin with "stat", which keeps them apart from the record's other fields, and
 * zero counts are passed on like any other number.
 */
#include "cloud/records/ZRStats.h"

#include "cloud/records/RecordFields.h"

namespace pontavo {

using namespace recordfields;

void ZRStats::writeFields(clouddb::Record& record) const {
    setText(record, QStringLiteral("statModel"), model);
    setInteger(record, QStringLiteral("statContext"), contextTokens);
    setInteger(record, QStringLiteral("statInput"), inputTokens);
    setInteger(record, QStringLiteral("statOutput"), outputTokens);
    setInteger(record, QStringLiteral("statCacheRead"), cacheReadTokens);
    setInteger(record, QStringLiteral("statCacheWrite"), cacheWriteTokens);
    setInteger(record, QStringLiteral("statThinking"), thinkingTokens);
    setInteger(record, QStringLiteral("statTurns"), turns);
    setInteger(record, QStringLiteral("statToolCalls"), toolCalls);
    setInteger(record, QStringLiteral("statFiles"), filesChanged);
    setInteger(record, QStringLiteral("statLinesAdded"), linesAdded);
    setInteger(record, QStringLiteral("statLinesRemoved"), linesRemoved);
    setText(record, QStringLiteral("statBranch"), branch);
    // Without a start time the key is not touched, so a value already in the record stays.
    if (startedAt) setDate(record, QStringLiteral("statStartedAt"), *startedAt);
}

} // namespace pontavo
