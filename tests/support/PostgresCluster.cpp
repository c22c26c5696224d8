/*
 * Builds and runs a real PostgreSQL server through its command line tools and talks to it with
 * libpq. The constructor works in a fixed order: certificate, ownership, initdb, configuration,
 * start, watcher, database, password file. A failing step throws, and the folder is removed. One
 * instance is shared by the program and torn down by an exit handler, while a detached shell
 * process covers a program that dies before that. The port is chosen once, so the URIs handed out
 * stay valid across stop() and start().
 */
#include "support/PostgresCluster.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>

#include <libpq-fe.h>

#include <csignal>
#include <cstdlib>
#include <memory>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pontavo::test {

namespace {

// The tools are taken from this folder and not from PATH, so the server's major version is fixed
// at 15.
const QString kBin = QStringLiteral("/usr/lib/postgresql/15/bin/");

[[noreturn]] void fail(const QString& why) {
    throw std::runtime_error(("Der PostgreSQL-Testserver lässt sich nicht starten: " + why).toStdString());
}

// A port nobody listens on right now.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // The port stays 0 from the initialisation, which lets the kernel pick a free one; getsockname
    // then reads back which.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        fail(QStringLiteral("kein freier Port auf 127.0.0.1"));
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Two digits per byte: 3 bytes give 6 characters, 16 give 32. Hex digits need no escaping in the
// password file, where ':' and '\' would.
QString randomHex(int bytes) {
    QByteArray raw(bytes, Qt::Uninitialized);
    for (char& c : raw) c = char(QRandomGenerator::global()->bounded(256));
    return QString::fromLatin1(raw.toHex());
}

bool isRoot() { return ::geteuid() == 0; }

// Hands the folder to the server's user, who must own its data and reach its socket.
void giveToServerUser(const QString& dir) {
    // Without root, the tests' own user runs the server and already owns the files.
    if (!isRoot()) return;
    const passwd* pw = ::getpwnam("postgres");
    if (!pw) fail(QStringLiteral("Benutzer postgres fehlt (scripts/setup installiert den Server)"));
    // The iterator lists only what lies inside the folder, so the folder itself is changed first.
    const QByteArray top = QFile::encodeName(dir);
    if (::chown(top.constData(), pw->pw_uid, pw->pw_gid) != 0) fail(QStringLiteral("chown %1").arg(dir));
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QByteArray path = QFile::encodeName(it.next());
        // lchown changes a symbolic link itself and not the file it points to.
        if (::lchown(path.constData(), pw->pw_uid, pw->pw_gid) != 0)
            fail(QStringLiteral("chown %1").arg(it.filePath()));
    }
}

// An empty text is fine: writing 0 bytes is no error, and the constructor creates the empty
// password file this way.
void writeText(const QString& path, const QString& text, QFile::Permissions mode) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text.toUtf8()) < 0)
        fail(QStringLiteral("schreiben %1").arg(path));
    f.setPermissions(mode);
}

// Running, not a zombie nobody reaps (a container's first process may not).
bool isAlive(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray line = stat.readAll();
    // The state letter stands two characters after the ')' that closes the program name, as in "42
    // (postgres) S". The name may itself hold a ')', hence the search from the end.
    const qsizetype end = line.lastIndexOf(')');
    return end > 0 && line.size() > end + 2 && line[end + 2] != 'Z';
}

std::unique_ptr<PostgresCluster> g_cluster;

void removeAtExit() { g_cluster.reset(); }

} // namespace

PostgresCluster& PostgresCluster::shared() { return shared(Options{}); }

// Options count only on the call that starts the cluster; later calls get the existing one
// whatever they pass. If the constructor throws, g_cluster stays empty and the next call tries
// again.
PostgresCluster& PostgresCluster::shared(const Options& options) {
    if (!g_cluster) {
        g_cluster.reset(new PostgresCluster(options));
        std::atexit(removeAtExit);
    }
    return *g_cluster;
}

PostgresCluster::PostgresCluster(const Options& options) : m_options(options) {
    // Under the real /tmp, not the test's private folder: the server's user must reach it.
    QByteArray templ("/tmp/pontavo-pg-XXXXXX");
    // mkdtemp writes the chosen name into the buffer and makes the folder with access for its
    // owner only, so under root it must be handed to the server's user.
    if (!::mkdtemp(templ.data())) fail(QStringLiteral("mkdtemp"));
    m_dir = QString::fromLocal8Bit(templ);
    try {
        run({QStringLiteral("openssl"), QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
             QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"),
             QStringLiteral("-subj"), QStringLiteral("/CN=localhost"), QStringLiteral("-addext"),
             QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost"), QStringLiteral("-keyout"),
             m_dir + QStringLiteral("/server.key"), QStringLiteral("-out"), certificate()},
            QStringLiteral("Zertifikat"));
        // The server refuses a private key that others can read.
        QFile::setPermissions(m_dir + QStringLiteral("/server.key"), QFile::ReadOwner | QFile::WriteOwner);
        // Must come after the key and certificate are made and before initdb, which under root
        // runs as `postgres` and creates the data folder in here.
        giveToServerUser(m_dir);
        const QString initdb = kBin + QStringLiteral("initdb");
        QStringList command{initdb,
                            QStringLiteral("-D"),
                            m_dir + QStringLiteral("/data"),
                            QStringLiteral("-U"),
                            QStringLiteral("postgres"),
                            QStringLiteral("-E"),
                            QStringLiteral("UTF8"),
                            QStringLiteral("--no-locale"),
                            QStringLiteral("--auth-local=trust"),
                            QStringLiteral("--auth-host=scram-sha-256")};
        if (!m_options.durable) command << QStringLiteral("--no-sync");
        run(command, QStringLiteral("initdb"));
        writeConfig();
        start();
        watchOwner();
        // Connects to the `postgres` database, since `pontavo` does not exist yet.
        admin(QStringLiteral("CREATE DATABASE pontavo"), {}, QStringLiteral("postgres"));
        // Created after the folder was handed over, so it belongs to the test program's user.
        // libpq ignores a password file that group or others can access.
        writeText(passwordFile(), QString(), QFile::ReadOwner | QFile::WriteOwner);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the folder is removed here.
        QDir(m_dir).removeRecursively();
        throw;
    }
}

PostgresCluster::~PostgresCluster() {
    // At the program's end no child process is started any more: the server is told to stop
    // at once by a signal, and killed when it takes too long.
    QFile pidFile(m_dir + QStringLiteral("/data/postmaster.pid"));
    // The first line of postmaster.pid is the server's process id; 0 stands for a file that can't
    // be opened.
    const pid_t pid = pidFile.open(QIODevice::ReadOnly) ? pid_t(pidFile.readLine().trimmed().toLongLong()) : 0;
    // SIGQUIT asks for an immediate shutdown without a checkpoint, which is enough as the data is
    // deleted next. After stop(), m_running is false and no signal is sent.
    if (m_running && pid > 0 && ::kill(pid, SIGQUIT) == 0) {
        // Waits at most 200 × 50 ms = 10 seconds.
        for (int i = 0; i < 200 && isAlive(pid); ++i) ::usleep(50'000);
        if (isAlive(pid)) ::kill(pid, SIGKILL);
    }
    QDir(m_dir).removeRecursively();
}

// Runs one tool to its end, within 120 seconds, and throws on a failed start, a crash or a
// non-zero exit code. The message carries the tool's output and the end of the server log.
void PostgresCluster::run(const QStringList& command, const QString& what) {
    QProcess p;
    QStringList args = command;
    // The server refuses to run as root; its tools run as its own user then.
    const bool asServerUser = isRoot() && !command.first().endsWith(QLatin1String("openssl"));
    QString program = args.takeFirst();
    if (asServerUser) {
        args.prepend(program);
        // Under root, `initdb -D x` becomes `runuser -u postgres -- initdb -D x`; the "--" keeps
        // runuser from reading the tool's own options.
        args = QStringList{QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--")} + args;
        program = QStringLiteral("runuser");
    }
    p.setProgram(program);
    p.setArguments(args);
    p.setWorkingDirectory(m_dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start();
    if (!p.waitForFinished(120'000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        fail(QStringLiteral("%1: %2 %3\n%4").arg(what, p.errorString(), QString::fromLocal8Bit(p.readAll()), log()));
    }
}

void PostgresCluster::writeConfig() {
    m_port = freePort();
    const QString data = m_dir + QStringLiteral("/data");
    QFile conf(data + QStringLiteral("/postgresql.conf"));
    // Appended to the file initdb wrote: when a setting occurs twice, the server uses the last
    // one.
    if (!conf.open(QIODevice::Append)) fail(QStringLiteral("postgresql.conf"));
    conf.write(QStringLiteral("listen_addresses = '127.0.0.1'\nport = %1\nunix_socket_directories = '%2'\n"
                              "ssl = on\nssl_cert_file = '%2/server.crt'\nssl_key_file = '%2/server.key'\n"
                              "fsync = %3\nsynchronous_commit = on\nlc_messages = 'C'\nmax_connections = 200\n"
                              "shared_buffers = 64MB\n")
                   .arg(m_port)
                   .arg(m_dir, m_options.durable ? QStringLiteral("on") : QStringLiteral("off"))
                   .toUtf8());
    conf.close();
    // Local connections for set-up; TCP only with TLS and a password.
    writeText(data + QStringLiteral("/pg_hba.conf"),
              QStringLiteral("local all all trust\nhostssl all all 127.0.0.1/32 scram-sha-256\n"
                             "hostnossl all all 127.0.0.1/32 reject\n"),
              QFile::ReadOwner | QFile::WriteOwner);
    giveToServerUser(m_dir);
}

// A test program that dies without its end (a crash, a time limit's kill) leaves no server
// behind: a small watcher stops it and removes the folder once the program is gone.
void PostgresCluster::watchOwner() const {
    // "watch" becomes $0, the program's process id $1 and the folder $2. `kill -0` sends nothing
    // and only tests whether the process exists. After a normal end the folder is already gone, so
    // no process id is found and rm has nothing to do.
    const QString script = QStringLiteral(
        "while kill -0 \"$1\" 2>/dev/null; do sleep 1; done; "
        "pid=$(head -n 1 \"$2/data/postmaster.pid\" 2>/dev/null); "
        "if [ -n \"$pid\" ]; then kill -QUIT \"$pid\" 2>/dev/null; sleep 5; kill -KILL \"$pid\" 2>/dev/null; fi; "
        "rm -rf \"$2\"");
    QProcess::startDetached(QStringLiteral("/bin/sh"),
                            {QStringLiteral("-c"), script, QStringLiteral("watch"), QString::number(::getpid()), m_dir});
}

// Only the last 4000 bytes, to keep error messages short; empty before the server has written a
// log.
QString PostgresCluster::log() const {
    QFile f(m_dir + QStringLiteral("/server.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll().right(4000)) : QString();
}

// -w returns only once the server accepts connections, so callers can connect straight away. Its
// limit of 60 seconds ends before the 120 of run(), so pg_ctl reports the timeout itself.
void PostgresCluster::start() {
    run({kBin + QStringLiteral("pg_ctl"), QStringLiteral("-D"), m_dir + QStringLiteral("/data"), QStringLiteral("-l"),
         m_dir + QStringLiteral("/server.log"), QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("60"),
         QStringLiteral("start")},
        QStringLiteral("pg_ctl start"));
    m_running = true;
}

void PostgresCluster::stop() {
    run({kBin + QStringLiteral("pg_ctl"), QStringLiteral("-D"), m_dir + QStringLiteral("/data"), QStringLiteral("-m"),
         QStringLiteral("fast"), QStringLiteral("-w"), QStringLiteral("stop")},
        QStringLiteral("pg_ctl stop"));
    // Reached only when pg_ctl succeeded; after a failed stop the flag stays true and the
    // destructor still signals the server.
    m_running = false;
}

// A host that is a folder makes libpq use the Unix socket in it, and the port is part of the
// socket's file name. No password is needed, as pg_hba.conf trusts local connections.
QString PostgresCluster::adminUri(const QString& database) const {
    return QStringLiteral("postgresql://postgres@/%1?host=%2&port=%3&connect_timeout=10")
        .arg(database, m_dir)
        .arg(m_port);
}

QStringList PostgresCluster::admin(const QString& sql, const QStringList& values, const QString& database) {
    const QByteArray uri = adminUri(database).toUtf8();
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(uri.constData()), &PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK)
        throw std::runtime_error("admin connection: " + std::string(PQerrorMessage(conn.get())));
    // `bytes` owns the encoded text that `params` points into, so it must outlive the PQexecParams
    // call.
    std::vector<QByteArray> bytes;
    std::vector<const char*> params;
    for (const QString& v : values) bytes.push_back(v.toUtf8());
    for (const QByteArray& b : bytes) params.push_back(b.constData());
    const QByteArray text = sql.toUtf8();
    std::unique_ptr<PGresult, decltype(&PQclear)> r(
        PQexecParams(conn.get(), text.constData(), int(params.size()), nullptr, params.data(), nullptr, nullptr, 0),
        &PQclear);
    const auto status = PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw std::runtime_error("admin statement failed: " + std::string(PQresultErrorMessage(r.get())));
    QStringList out;
    // A statement without rows gives an empty list, and an SQL NULL comes back as an empty string.
    for (int i = 0; i < PQntuples(r.get()); ++i) out << QString::fromUtf8(PQgetvalue(r.get(), i, 0));
    return out;
}

PostgresCluster::User PostgresCluster::createUser(bool withSchema) {
    User user;
    // The counter keeps names distinct within this cluster, giving for example user1_a1b2c3.
    user.name = QStringLiteral("user%1_%2").arg(++m_users).arg(randomHex(3));
    const QString password = user.password = randomHex(16);
    // Role names cannot be parameters; the server quotes them into the statement.
    const QString create =
        admin(QStringLiteral("SELECT format('CREATE ROLE %I LOGIN PASSWORD %L', $1::text, $2::text)"),
              {user.name, password})
            .value(0);
    admin(create);
    // Without a name of its own the schema is called like the role, so the default search_path
    // finds it first.
    if (withSchema)
        admin(admin(QStringLiteral("SELECT format('CREATE SCHEMA AUTHORIZATION %I', $1::text)"), {user.name}).value(0));
    QFile pass(passwordFile());
    if (!pass.open(QIODevice::Append)) fail(QStringLiteral("Passwortdatei"));
    // The fields are host, port, database, user and password. The entry matches tlsUri;
    // connections over the socket need no password.
    pass.write(QStringLiteral("127.0.0.1:%1:pontavo:%2:%3\n").arg(m_port).arg(user.name, password).toUtf8());
    user.socketUri = QStringLiteral("postgresql://%1@/pontavo?host=%2&port=%3").arg(user.name, m_dir).arg(m_port);
    user.tlsUri = QStringLiteral("postgresql://%1@127.0.0.1:%2/pontavo?sslmode=verify-full&sslrootcert=%3")
                      .arg(user.name)
                      .arg(m_port)
                      .arg(certificate());
    return user;
}

} // namespace pontavo::test
