#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <stdexcept>

namespace pontavo::test {

// A throwaway PostgreSQL cluster for one test program: initdb into a fresh folder under /tmp
// (as the `postgres` user when the tests run as root), a Unix socket in that folder and a
// loopback port with a self-signed certificate made for the run. Stopped and removed when the
// program ends. Every test user is a role of its own with a password (kept in the cluster's
// password file) and its own schema in the database `pontavo`.
class PostgresCluster {
public:
    struct Options {
        bool durable = false; // fsync off unless a benchmark measures durable commits
    };

    // The program's cluster, started on first use. Throws std::runtime_error with the reason
    // (and the server's log) when it cannot be started: callers fail, never skip.
    static PostgresCluster& shared();
    static PostgresCluster& shared(const Options& options);
    ~PostgresCluster();

    struct User {
        QString name;
        QString password;  // also in passwordFile()
        QString socketUri; // over the Unix socket
        QString tlsUri;    // over TCP to 127.0.0.1 with TLS, the certificate verified
    };
    // A new role with its schema (unless not asked for); its password goes into passwordFile().
    User createUser(bool withSchema = true);
    // libpq's password file with every user's entry (point PGPASSFILE at it).
    QString passwordFile() const { return m_dir + QStringLiteral("/pgpass"); }
    QString socketDir() const { return m_dir; }
    int port() const { return m_port; }
    QString certificate() const { return m_dir + QStringLiteral("/server.crt"); }
    // The superuser's URI over the socket, for set-up and for looking behind a test's back.
    QString adminUri(const QString& database = QStringLiteral("pontavo")) const;

    // Runs one statement as the superuser in `database`; values as $1, $2, ...; the first
    // column of every row comes back as text.
    QStringList admin(const QString& sql, const QStringList& values = {},
                      const QString& database = QStringLiteral("pontavo"));

    // Stops the server ("fast": open connections are ended) and starts it again.
    void stop();
    void start();
    bool isRunning() const { return m_running; }

private:
    explicit PostgresCluster(const Options& options);
    void run(const QStringList& command, const QString& what);
    void writeConfig();
    void watchOwner() const;
    QString log() const;

    Options m_options;
    QString m_dir;
    int m_port = 0;
    int m_users = 0;
    bool m_running = false;
};

} // namespace pontavo::test
