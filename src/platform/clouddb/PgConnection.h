#pragma once

#include "platform/clouddb/CloudError.h"
#include "platform/clouddb/ServerAddress.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

struct pg_conn;
struct pg_result;

namespace pontavo::clouddb {

// The parameters of one statement, every value bound and sent in binary: nothing a caller
// passes ever becomes part of the statement's text.
class PgParams {
public:
    PgParams& add(const QString& value);
    PgParams& add(qint64 value);
    PgParams& add(const QByteArray& value); // bytea
    PgParams& add(bool value);
    // One-dimensional arrays of text, bigint and bytea.
    PgParams& addArray(const QStringList& values);
    PgParams& addArray(const std::vector<qint64>& values);
    PgParams& addArray(const std::vector<QByteArray>& values);

    int count() const { return int(m_values.size()); }
    const char* const* values() const;
    const int* lengths() const { return m_lengths.data(); }
    const int* formats() const { return m_formats.data(); }
    const unsigned int* types() const { return m_types.data(); }

private:
    PgParams& push(QByteArray bytes, unsigned int type);
    std::vector<QByteArray> m_values;
    mutable std::vector<const char*> m_pointers;
    std::vector<int> m_lengths;
    std::vector<int> m_formats;
    std::vector<unsigned int> m_types;
};

// A statement's rows in binary form; the getters expect the column types they are named after
// (cast in the statement: `::bigint`, `::text`, `::bytea`, `::boolean`).
class PgResult {
public:
    explicit PgResult(pg_result* result);
    int rows() const;
    bool isNull(int row, int column) const;
    QString text(int row, int column) const;
    qint64 int64(int row, int column) const;
    QByteArray bytes(int row, int column) const;
    bool boolean(int row, int column) const;

private:
    struct Free {
        void operator()(pg_result* r) const;
    };
    std::unique_ptr<pg_result, Free> m_result;
};

// One blocking libpq connection. Not thread-safe: the owner serialises its use. Failures
// throw CloudError with a German text naming the server without any password.
class PgConnection {
public:
    // Connects and checks TLS where the host is not local; throws CloudError.
    static std::unique_ptr<PgConnection> open(const ServerAddress& address);
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    PgResult exec(const char* sql, const PgParams& params = {});
    // Several statements of fixed text, without parameters (the schema).
    void execScript(const char* sql);
    // False once the server has gone away.
    bool isOpen() const;
    // True inside a transaction block (also a failed one).
    bool inTransaction() const;
    pg_conn* raw() const { return m_conn; }
    const QString& server() const { return m_server; }

    // The error for a failed statement or a lost connection.
    CloudError failure(pg_result* result, const char* sql) const;

private:
    PgConnection(pg_conn* conn, QString server) : m_conn(conn), m_server(std::move(server)) {}
    pg_conn* m_conn;
    QString m_server;
};

// Whether a CloudError means the connection is gone (so a new one is worth a try).
bool isConnectionLoss(const CloudError& error);

} // namespace pontavo::clouddb
