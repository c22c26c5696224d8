#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace pontavo {

namespace clouddb { class Record; }

// Statistics of one conversation, as the transcript reader computes them.
struct ZRStats {
    QString model;
    qint64 contextTokens = 0;
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;
    qint64 cacheReadTokens = 0;
    qint64 cacheWriteTokens = 0;
    qint64 thinkingTokens = 0;
    qint64 turns = 0;
    qint64 toolCalls = 0;
    qint64 filesChanged = 0;
    qint64 linesAdded = 0;
    qint64 linesRemoved = 0;
    QString branch;
    std::optional<QDateTime> startedAt;

    // Sets the fourteen statistics keys of a conversation record, and nothing else.
    void writeFields(clouddb::Record& record) const;

    friend bool operator==(const ZRStats&, const ZRStats&) = default;
};

} // namespace pontavo
