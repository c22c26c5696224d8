#pragma once

#include "platform/clouddb/CloudRecord.h"

#include <QByteArray>

#include <functional>
#include <optional>

namespace pontavo::clouddb {

// Where a listing stands: every change up to `seq` has been handed over, and no deletion
// up to `keptSince` concerns the holder. For a token of a listing since a token the two are
// equal; a listing from no token hands over no deleted records, so deletions up to its
// start concern it as little as forgotten ones do. Dropping tombstones up to `keptSince`
// loses nothing the holder needs.
//
// `mark` is the random mark of the write transaction that took the sequence to `keptSince`
// (empty where none is known). A database restored from an older copy counts on from an
// earlier sequence, so the same positions come back with other marks, and the holder of a
// token from the lost history is told to start over instead of silently skipping the new
// changes.
struct TokenPosition {
    qint64 zone = 0;
    qint64 seq = 0;
    qint64 keptSince = 0;
    QByteArray mark;
};

inline constexpr int kHistoryMarkSize = 8;

// Token: magic, database id, zone, the position, its history mark, and a keyed hash over them
// with the database's own secret, so that a garbled token or one of another database is
// recognised.
ChangeToken makeToken(const QByteArray& dbID, const QByteArray& secret, const TokenPosition& at);
std::optional<TokenPosition> readToken(const ChangeToken& token, const QByteArray& dbID, const QByteArray& secret);

// Where a listing starts: after `from`, with deletions up to `keptSince` of no concern.
struct ListingStart {
    qint64 from = 0;
    qint64 keptSince = 0;
};

// Where a listing of zone `zoneID` (tombstones dropped up to `zoneHorizon`, the database's
// counter at `counter`) since `since` starts. A foreign, garbled, too old or lost-history token
// throws ChangeTokenExpired. `historyMark(seq)` is the mark of the write transaction that took
// the sequence to `seq`, empty where the database no longer knows.
ListingStart listingStart(const std::optional<ChangeToken>& since, const QByteArray& dbID, const QByteArray& secret,
                          qint64 zoneID, qint64 zoneHorizon, qint64 counter,
                          const std::function<QByteArray(qint64)>& historyMark);

// A fresh random history mark for one write transaction.
QByteArray newHistoryMark();

// `n` random bytes (a multiple of 4) from the system's source: database marks and secrets.
QByteArray randomBytes(int n);

} // namespace pontavo::clouddb
