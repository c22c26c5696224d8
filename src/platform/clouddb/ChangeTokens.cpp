/*
 * Builds and checks the tokens that tell a client where its next listing of changes begins.
 * makeToken packs a position and appends a truncated HMAC; readToken undoes this and yields
 * nothing for a token that does not fit the database and secret. listingStart then compares the
 * position with the zone, counter and history, and throws ChangeTokenExpired when it cannot be
 * continued.
 */
#include "platform/clouddb/ChangeTokens.h"

#include "platform/clouddb/CloudError.h"

#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QtEndian>

namespace pontavo::clouddb {

namespace {

const QByteArray kTokenMagic = QByteArrayLiteral("PCT3");
const QByteArray kMarklessTokenMagic = QByteArrayLiteral("PCT2"); // tokens handed out before history marks
constexpr int kTokenMacSize = 16;

QByteArray be64(qint64 v) {
    QByteArray out(8, Qt::Uninitialized);
    qToBigEndian(v, out.data());
    return out;
}

QByteArray tokenMac(const QByteArray& payload, const QByteArray& secret) {
    return QMessageAuthenticationCode::hash(payload, secret, QCryptographicHash::Sha256).left(kTokenMacSize);
}

} // namespace

ChangeToken makeToken(const QByteArray& dbID, const QByteArray& secret, const TokenPosition& at) {
    // A mark of another size is stored as zeros, which readToken turns back into an empty mark.
    const QByteArray mark = at.mark.size() == kHistoryMarkSize ? at.mark : QByteArray(kHistoryMarkSize, '\0');
    const QByteArray payload = kTokenMagic + dbID + be64(at.zone) + be64(at.seq) + be64(at.keptSince) + mark;
    return ChangeToken{payload + tokenMac(payload, secret)};
}

std::optional<TokenPosition> readToken(const ChangeToken& token, const QByteArray& dbID, const QByteArray& secret) {
    const QByteArray& d = token.data;
    const bool marked = d.startsWith(kTokenMagic);
    if (!marked && !d.startsWith(kMarklessTokenMagic)) return std::nullopt;
    // Both magics are four bytes long, so the offsets hold for either kind. The 24 bytes are three
    // 64-bit numbers: a markless token with a 16-byte dbID has 44 bytes of payload and 60 in all.
    const qsizetype payloadSize = kTokenMagic.size() + dbID.size() + 24 + (marked ? kHistoryMarkSize : 0);
    if (d.size() != payloadSize + kTokenMacSize) return std::nullopt;
    const QByteArray payload = d.left(payloadSize);
    if (d.mid(payloadSize) != tokenMac(payload, secret)) return std::nullopt;
    if (d.mid(kTokenMagic.size(), dbID.size()) != dbID) return std::nullopt;
    const char* p = d.constData() + kTokenMagic.size() + dbID.size();
    TokenPosition at{qFromBigEndian<qint64>(p), qFromBigEndian<qint64>(p + 8), qFromBigEndian<qint64>(p + 16), {}};
    if (marked) {
        at.mark = QByteArray(p + 24, kHistoryMarkSize);
        if (at.mark == QByteArray(kHistoryMarkSize, '\0')) at.mark.clear();
    }
    return at;
}

ListingStart listingStart(const std::optional<ChangeToken>& since, const QByteArray& dbID, const QByteArray& secret,
                          qint64 zoneID, qint64 zoneHorizon, qint64 counter,
                          const std::function<QByteArray(qint64)>& historyMark) {
    // Without a token the listing starts at 0 and counts deletions as kept from the current
    // counter on.
    if (!since) return ListingStart{0, counter};
    const auto expired = [](const char* why) {
        return CloudError::make(CloudErrorCode::ChangeTokenExpired, QString::fromLatin1(why));
    };
    const auto position = readToken(*since, dbID, secret);
    if (!position) throw expired("change token is garbled or of another database");
    if (position->zone != zoneID) throw expired("change token of another zone");
    // With a counter of 100, a position of 100 passes and 101 is refused.
    if (std::max(position->seq, position->keptSince) > counter)
        throw expired("change token from the future of this database");
    // With a horizon of 40, a keptSince of 39 is expired and 40 is still accepted.
    if (position->keptSince < zoneHorizon) throw expired("change token older than the kept deletions");
    // The history is compared only when both sides have a mark; markless tokens skip the check.
    if (!position->mark.isEmpty()) {
        const QByteArray mark = historyMark(position->keptSince);
        if (!mark.isEmpty() && mark != position->mark)
            throw expired("change token of a history this database no longer has (restored copy)");
    }
    return ListingStart{position->seq, position->keptSince};
}

QByteArray randomBytes(int n) {
    QByteArray out(n, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(out.data()), n / 4);
    return out;
}

QByteArray newHistoryMark() { return randomBytes(kHistoryMarkSize); }

} // namespace pontavo::clouddb
