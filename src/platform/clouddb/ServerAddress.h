#pragma once

#include <QString>

#include <string>
#include <utility>
#include <vector>

namespace pontavo::clouddb {

// A server's connection URI (or key=value string), checked before any connection is made:
// TLS is required for every host that is not a Unix socket or loopback, so a weak `sslmode`
// there is refused and a missing one becomes verify-full. Passwords come from libpq's own
// password and service files; `display()` never shows one, even when the URI carries it.
class ServerAddress {
public:
    // Throws CloudError (InvalidArguments) for an unreadable URI or a host without TLS.
    static ServerAddress parse(const QString& uri);

    // user@host:port/database, without any password: for logs, errors and the panel.
    const QString& display() const { return m_display; }
    // Keywords and values for PQconnectdbParams: the house defaults first (connection and
    // keep-alive timeouts, so a vanished server fails instead of hanging), then the URI.
    const std::vector<std::pair<std::string, std::string>>& parameters() const { return m_parameters; }
    // True when every host is a Unix socket or loopback.
    bool isLocal() const { return m_local; }

    // Whether libpq's connection to `host` (as PQhost reports it) may go without TLS.
    static bool isLocalHost(const QString& host);

private:
    QString m_display;
    std::vector<std::pair<std::string, std::string>> m_parameters;
    bool m_local = true;
};

} // namespace pontavo::clouddb
