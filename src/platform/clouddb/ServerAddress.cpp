/*
 * Turns a connection string into parameters for libpq and a text fit for display. libpq's own
 * parser splits the string into options; from these and the environment, parse() first settles
 * whether the address is local, then builds the display text, then applies the TLS rule, whose
 * error message needs that text. The parameter list comes last and carries the original string
 * whole.
 */
#include "platform/clouddb/ServerAddress.h"

#include "platform/clouddb/CloudError.h"

#include <QHostAddress>
#include <QMap>

#include <libpq-fe.h>

namespace pontavo::clouddb {

namespace {

QMap<QString, QString> parseOptions(const QString& uri) {
    char* error = nullptr;
    const QByteArray bytes = uri.toUtf8();
    PQconninfoOption* options = PQconninfoParse(bytes.constData(), &error);
    if (!options) {
        const QString why = error ? QString::fromUtf8(error).trimmed() : QStringLiteral("out of memory");
        PQfreemem(error);
        // The libpq message may quote the URI, password included: only its kind is kept.
        throw CloudError(
            CloudErrorCode::InvalidArguments, QStringLiteral("Die Adresse des Cloud-Servers ist ungültig."),
            QStringLiteral("unreadable server URI (%1 characters): %2")
                .arg(uri.size())
                .arg(why.contains(QLatin1String("password")) ? QStringLiteral("invalid") : why.section(u':', 0, 0)));
    }
    QMap<QString, QString> out;
    // PQconninfoParse leaves options the string doesn't name null and fills in no defaults, so the
    // map holds only what was given. The environment has to be asked separately.
    for (PQconninfoOption* o = options; o->keyword; ++o)
        if (o->val) out.insert(QString::fromUtf8(o->keyword), QString::fromUtf8(o->val));
    PQconninfoFree(options);
    return out;
}

QString fromEnvironment(const char* name) { return qEnvironmentVariable(name); }

} // namespace

bool ServerAddress::isLocalHost(const QString& host) {
    // Without a host libpq uses its default; a leading slash means a socket directory, a leading @
    // an abstract socket.
    if (host.isEmpty() || host.startsWith(u'/') || host.startsWith(u'@')) return true;
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

ServerAddress ServerAddress::parse(const QString& uri) {
    const QMap<QString, QString> given = parseOptions(uri);
    ServerAddress out;

    // The hosts libpq will reach: the URI's, else the environment's; a service file may name
    // others, so a service without hosts counts as remote.
    QString hosts = given.value(QStringLiteral("hostaddr"), given.value(QStringLiteral("host")));
    if (hosts.isEmpty()) hosts = fromEnvironment("PGHOSTADDR");
    if (hosts.isEmpty()) hosts = fromEnvironment("PGHOST");
    const bool viaService = given.contains(QStringLiteral("service")) || qEnvironmentVariableIsSet("PGSERVICE");
    if (hosts.isEmpty() && viaService) out.m_local = false;
    // libpq accepts a comma-separated list, and one remote entry is enough: "localhost,db1" is
    // remote. The loop only ever clears m_local; an empty list yields at most an empty entry,
    // which counts as local and leaves the service decision above standing.
    for (const QString& h : hosts.split(u','))
        if (!isLocalHost(h.trimmed())) out.m_local = false;

    const QString sslmode = given.value(QStringLiteral("sslmode"));
    // Empty parts are left out with their separators, and the password option is never looked up.
    // User ann, host db1, port 5432 and database app give "ann@db1:5432/app".
    const QString display = [&] {
        const QString user = given.value(QStringLiteral("user"), fromEnvironment("PGUSER"));
        const QString host = given.value(QStringLiteral("host"), hosts);
        const QString port = given.value(QStringLiteral("port"), fromEnvironment("PGPORT"));
        const QString db = given.value(QStringLiteral("dbname"), fromEnvironment("PGDATABASE"));
        QString text = user.isEmpty() ? QString() : user + u'@';
        text += host.isEmpty() ? (viaService ? QStringLiteral("Dienst ") + given.value(QStringLiteral("service"))
                                             : QStringLiteral("lokaler Socket"))
                               : host;
        if (!port.isEmpty()) text += u':' + port;
        if (!db.isEmpty()) text += u'/' + db;
        return text;
    }();
    out.m_display = display;
    if (!out.m_local) {
        static const QStringList weak{QStringLiteral("disable"), QStringLiteral("allow"), QStringLiteral("prefer")};
        // A missing sslmode is empty, so it passes this test and is filled in below.
        if (weak.contains(sslmode)) {
            throw CloudError(CloudErrorCode::InvalidArguments,
                             QStringLiteral("Für den Cloud-Server %1 ist eine verschlüsselte Verbindung nötig "
                                            "(sslmode=require, verify-ca oder verify-full statt %2).")
                                 .arg(display, sslmode),
                             QStringLiteral("sslmode=%1 refused for the non-local server %2").arg(sslmode, display));
        }
    }

    // Defaults first: the URI's own values come later and win.
    auto& p = out.m_parameters;
    // The timeouts are in seconds except tcp_user_timeout, which is in milliseconds: 30000 is 30
    // s.
    p = {{"connect_timeout", "10"},      {"keepalives", "1"},       {"keepalives_idle", "10"},
         {"keepalives_interval", "5"},   {"keepalives_count", "3"}, {"tcp_user_timeout", "30000"},
         {"application_name", "pontavo"}};
    // Given as an explicit parameter, this takes precedence over PGSSLMODE in the environment.
    if (!out.m_local && sslmode.isEmpty()) p.emplace_back("sslmode", "verify-full");
    // PQconnectdbParams can expand a connection string passed as dbname, and a later value
    // replaces an earlier one. An entry added after this would override the URI.
    p.emplace_back("dbname", uri.toStdString());
    return out;
}

} // namespace pontavo::clouddb
