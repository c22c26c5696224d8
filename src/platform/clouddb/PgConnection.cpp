/*
 * Talks to a PostgreSQL server through libpq, with parameters and results in binary form, and
 * turns failures into CloudError. PgConnection::open connects, insists on TLS for a host that is
 * not local, and fixes the text encoding that the QString conversions rely on. A caller then fills
 * a PgParams, passes it to exec and reads the returned PgResult, which owns the libpq result.
 * Failed connects are sorted by message text, failed statements by SQLSTATE, and isConnectionLoss
 * picks out the errors after which a new connection is worth a try.
 */
#include "platform/clouddb/PgConnection.h"

#include <QtEndian>

#include <libpq-fe.h>

namespace pontavo::clouddb {

namespace {

// The server's ids for its built-in types. Each parameter is sent with its id, since binary bytes
// only make sense read as the type they were encoded for; an array needs both its own id and that
// of its elements.
constexpr unsigned int kBoolOid = 16;
constexpr unsigned int kByteaOid = 17;
constexpr unsigned int kInt8Oid = 20;
constexpr unsigned int kTextOid = 25;
constexpr unsigned int kByteaArrayOid = 1001;
constexpr unsigned int kTextArrayOid = 1009;
constexpr unsigned int kInt8ArrayOid = 1016;

// Integers travel in network byte order: 25 is appended as 00 00 00 19.
void put32(QByteArray& out, quint32 v) {
    char b[4];
    qToBigEndian(v, b);
    out.append(b, 4);
}

// Serves a single bigint parameter as well as the elements of a bigint array.
QByteArray be64(qint64 v) {
    QByteArray out(8, Qt::Uninitialized);
    qToBigEndian(v, out.data());
    return out;
}

// The binary form of a one-dimensional array without nulls.
template<typename List, typename Encode>
QByteArray binaryArray(const List& values, unsigned int elementType, Encode encode) {
    // Header first (dimensions, null flag, element type), then the one dimension's length and
    // lower bound, then each element after its own byte count. The bigint array {7} takes 12 + 8 +
    // 4 + 8 = 32 bytes.
    QByteArray out;
    put32(out, values.empty() ? 0 : 1); // dimensions
    put32(out, 0);                      // no nulls
    put32(out, elementType);
    // An empty array has no dimensions, so no length or lower bound may follow the 12 header
    // bytes.
    if (values.empty()) return out;
    put32(out, quint32(values.size()));
    put32(out, 1); // lower bound
    for (const auto& v : values) {
        const QByteArray bytes = encode(v);
        put32(out, quint32(bytes.size()));
        out.append(bytes);
    }
    return out;
}

QString serverMessage(const pg_conn* conn, const pg_result* result) {
    const char* text = result ? PQresultErrorMessage(result) : nullptr;
    // Without a result, or with one that carries no text, only the connection knows what went
    // wrong.
    if (!text || !*text) text = PQerrorMessage(conn);
    return QString::fromUtf8(text).trimmed();
}

CloudError unreachable(const QString& server, const QString& debug) {
    return CloudError(CloudErrorCode::NetworkUnavailable, QStringLiteral("Server nicht erreichbar (%1).").arg(server),
                      debug);
}

CloudError connectFailure(pg_conn* conn, const QString& server) {
    const QString message = serverMessage(conn, nullptr);
    const QString debug = QStringLiteral("connecting to %1: %2").arg(server, message);
    // A failed connect leaves no result to take an SQLSTATE from, so the message text decides. The
    // order of the tests matters: a message about a missing pg_hba.conf entry can also mention
    // SSL, and would count as a certificate problem if that test came first.
    const auto has = [&](const char* part) { return message.contains(QLatin1String(part), Qt::CaseInsensitive); };
    if (PQconnectionNeedsPassword(conn) || has("authentication failed") || has("password")) {
        return CloudError(CloudErrorCode::NotAuthenticated,
                          QStringLiteral("Der Cloud-Server %1 hat die Anmeldung abgelehnt.").arg(server), debug);
    }
    if (has("pg_hba.conf") || has("permission denied") || has("not permitted")) {
        return CloudError(CloudErrorCode::PermissionFailure,
                          QStringLiteral("Keine Berechtigung auf dem Cloud-Server %1.").arg(server), debug);
    }
    if (has("does not exist")) {
        return CloudError(CloudErrorCode::BadContainer,
                          QStringLiteral("Die Datenbank oder der Benutzer fehlt auf dem Cloud-Server %1.").arg(server),
                          debug);
    }
    if (has("certificate") || has("SSL")) {
        return CloudError(CloudErrorCode::NetworkFailure,
                          QStringLiteral("Keine sichere Verbindung zum Cloud-Server %1 möglich.").arg(server), debug);
    }
    return unreachable(server, debug);
}

} // namespace

// The four vectors run in parallel, one entry per parameter, and libpq gets them as separate
// arrays. The length is taken before `bytes` is moved from; format 1 means binary.
PgParams& PgParams::push(QByteArray bytes, unsigned int type) {
    m_lengths.push_back(int(bytes.size()));
    m_values.push_back(std::move(bytes));
    m_formats.push_back(1);
    m_types.push_back(type);
    return *this;
}

PgParams& PgParams::add(const QString& value) { return push(value.toUtf8(), kTextOid); }
PgParams& PgParams::add(qint64 value) { return push(be64(value), kInt8Oid); }
// A null array is sent as zero bytes, not as SQL NULL, so it can go into a NOT NULL column.
PgParams& PgParams::add(const QByteArray& value) { return push(value.isNull() ? QByteArray("") : value, kByteaOid); }
PgParams& PgParams::add(bool value) { return push(QByteArray(1, value ? 1 : 0), kBoolOid); }

PgParams& PgParams::addArray(const QStringList& values) {
    return push(binaryArray(values, kTextOid, [](const QString& s) { return s.toUtf8(); }), kTextArrayOid);
}
PgParams& PgParams::addArray(const std::vector<qint64>& values) {
    return push(binaryArray(values, kInt8Oid, be64), kInt8ArrayOid);
}
PgParams& PgParams::addArray(const std::vector<QByteArray>& values) {
    return push(binaryArray(values, kByteaOid, [](const QByteArray& b) { return b; }), kByteaArrayOid);
}

const char* const* PgParams::values() const {
    // Built anew at each call, because the pointers borrow from m_values. They hold until the next
    // parameter is added or values() is called again.
    m_pointers.clear();
    for (const QByteArray& v : m_values) m_pointers.push_back(v.constData());
    return m_pointers.data();
}

void PgResult::Free::operator()(pg_result* r) const { PQclear(r); }

PgResult::PgResult(pg_result* result) : m_result(result) {}
int PgResult::rows() const { return PQntuples(m_result.get()); }
bool PgResult::isNull(int row, int column) const { return PQgetisnull(m_result.get(), row, column) != 0; }
// SQL NULL comes out as an empty string; where the difference counts, ask isNull first.
QString PgResult::text(int row, int column) const {
    return QString::fromUtf8(PQgetvalue(m_result.get(), row, column), PQgetlength(m_result.get(), row, column));
}
qint64 PgResult::int64(int row, int column) const {
    // A bigint has exactly 8 bytes. NULL, such as max() over no rows, and a column left as a
    // 4-byte integer both read as 0, which is why statements cast to ::bigint.
    if (isNull(row, column) || PQgetlength(m_result.get(), row, column) != 8) return 0;
    return qFromBigEndian<qint64>(PQgetvalue(m_result.get(), row, column));
}
QByteArray PgResult::bytes(int row, int column) const {
    if (isNull(row, column)) return {};
    return QByteArray(PQgetvalue(m_result.get(), row, column), PQgetlength(m_result.get(), row, column));
}
bool PgResult::boolean(int row, int column) const {
    // NULL has length 0 and so reads as false.
    return PQgetlength(m_result.get(), row, column) == 1 && *PQgetvalue(m_result.get(), row, column) != 0;
}

std::unique_ptr<PgConnection> PgConnection::open(const ServerAddress& address) {
    std::vector<const char*> keys;
    std::vector<const char*> values;
    for (const auto& [key, value] : address.parameters()) {
        keys.push_back(key.c_str());
        values.push_back(value.c_str());
    }
    // libpq reads both arrays up to the null key.
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // The final 1 lets a `dbname` value that is itself a connection string be taken apart into its
    // settings.
    pg_conn* conn = PQconnectdbParams(keys.data(), values.data(), 1);
    if (!conn) throw unreachable(address.display(), QStringLiteral("libpq: out of memory"));
    // Owned from here on, so that each throw below closes the connection. libpq hands out an
    // object even for a failed connect, and its message is read before that object is finished.
    std::unique_ptr<PgConnection> out(new PgConnection(conn, address.display()));
    if (PQstatus(conn) != CONNECTION_OK) throw connectFailure(conn, address.display());
    // However the connection was configured (service file, environment): no clear text off
    // this machine.
    const QString host = QString::fromUtf8(PQhost(conn));
    if (!ServerAddress::isLocalHost(host) && !PQsslInUse(conn)) {
        throw CloudError(
            CloudErrorCode::InvalidArguments,
            QStringLiteral("Für den Cloud-Server %1 ist eine verschlüsselte Verbindung nötig.").arg(address.display()),
            QStringLiteral("connection to %1 without TLS refused").arg(address.display()));
    }
    // QString values are sent and read as UTF-8, so the session must not follow another default of
    // the server or the environment.
    out->exec("SET client_encoding = 'UTF8'");
    return out;
}

PgConnection::~PgConnection() { PQfinish(m_conn); }

// Asks libpq's own state without a round trip: a server that went away is noticed only after a
// call on the connection has failed.
bool PgConnection::isOpen() const { return PQstatus(m_conn) == CONNECTION_OK; }

PgResult PgConnection::exec(const char* sql, const PgParams& params) {
    // The last argument asks for binary results, which the getters of PgResult depend on. This
    // call takes a single command; several go through execScript.
    pg_result* r = PQexecParams(m_conn, sql, params.count(), params.types(), params.values(), params.lengths(),
                                params.formats(), 1);
    const ExecStatusType status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        // The error copies its texts out of the result, so it is made before the result is
        // cleared.
        const CloudError error = failure(r, sql);
        PQclear(r);
        throw error;
    }
    return PgResult(r);
}

void PgConnection::execScript(const char* sql) {
    // The simple protocol accepts several commands in one string, stops at the first that fails
    // and returns the last result only, so one status check covers the script.
    pg_result* r = PQexec(m_conn, sql);
    const ExecStatusType status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        const CloudError error = failure(r, sql);
        PQclear(r);
        throw error;
    }
    PQclear(r);
}

CloudError PgConnection::failure(pg_result* result, const char* sql) const {
    const QString message = serverMessage(m_conn, result);
    // A connection that broke off may give no result at all; the code then stays empty and the
    // connection's status decides below.
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const QString code = state ? QString::fromLatin1(state) : QString();
    const QString debug =
        QStringLiteral("%1 [%2] in \"%3\" on %4").arg(message, code, QString::fromUtf8(sql).left(80), m_server);
    // Tested first, as a lost connection matters more than whatever the statement reported. The
    // codes cover connection errors and a server that is shutting down or starting, where the link
    // may still look open.
    if (PQstatus(m_conn) != CONNECTION_OK || code.startsWith(QLatin1String("08")) ||
        code.startsWith(QLatin1String("57P"))) {
        return CloudError(
            CloudErrorCode::NetworkFailure,
            QStringLiteral("Server nicht erreichbar: die Verbindung zu %1 ist abgebrochen.").arg(m_server), debug);
    }
    if (code == QLatin1String("42501")) {
        return CloudError(CloudErrorCode::PermissionFailure,
                          QStringLiteral("Keine Berechtigung auf dem Cloud-Server %1.").arg(m_server), debug);
    }
    // Serialization failure, deadlock and a lock not available: another transaction was in the
    // way, and the same work can succeed when run again.
    if (code == QLatin1String("40001") || code == QLatin1String("40P01") || code == QLatin1String("55P03")) {
        return CloudError(CloudErrorCode::ZoneBusy, CloudError::defaultDescription(CloudErrorCode::ZoneBusy), debug,
                          1.0);
    }
    // A full disk belongs to class 53 too, so it has to be picked out before the test for the
    // whole class.
    if (code == QLatin1String("53100")) {
        return CloudError(CloudErrorCode::QuotaExceeded, CloudError::defaultDescription(CloudErrorCode::QuotaExceeded),
                          debug);
    }
    if (code.startsWith(QLatin1String("53"))) {
        return CloudError(CloudErrorCode::ServiceUnavailable,
                          QStringLiteral("Der Cloud-Server %1 ist überlastet.").arg(m_server), debug, 5.0);
    }
    return CloudError(CloudErrorCode::InternalError, QStringLiteral("Fehler auf dem Cloud-Server %1.").arg(m_server),
                      debug);
}

// A broken connection has an unknown status, which is not idle either, so this is true for it as
// well. Callers that mean to roll back ask isOpen first.
bool PgConnection::inTransaction() const { return PQtransactionStatus(m_conn) != PQTRANS_IDLE; }

// connectFailure and failure produce these two codes; a certificate problem while connecting
// counts too.
bool isConnectionLoss(const CloudError& error) {
    return error.code() == CloudErrorCode::NetworkFailure || error.code() == CloudErrorCode::NetworkUnavailable;
}

} // namespace pontavo::clouddb
