#pragma once

#include "platform/clouddb/PgConnection.h"
#include "platform/clouddb/ServerAddress.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace pontavo::clouddb {

// The server's schema for one user: the tables live in the schema named after the user's
// role, which that role owns and no other role may use. Made and migrated on first use.
class PgSchema {
public:
    static constexpr int kVersion = 1;

    // A connection with the user's schema as its only search path, the tables made ready.
    // Throws CloudError.
    static std::unique_ptr<PgConnection> connect(const ServerAddress& address);

    // What tokens and pushes of this database are told apart by: the server's system
    // identifier (where the role may read it), the database's name and the schema's own
    // random mark; the secret that signs tokens; the channel of the user's pushes.
    struct Identity {
        QByteArray databaseID;
        QByteArray tokenSecret;
        QString channel;
    };
    static Identity identity(PgConnection& db);

    // Starts listening on the user's channel.
    static void listen(PgConnection& db);
};

// One connection of a client, opened when first needed and again after it was lost. Not
// thread-safe: the owner serialises its use.
class PgLink {
public:
    explicit PgLink(ServerAddress address) : m_address(std::move(address)) {}

    const ServerAddress& address() const { return m_address; }
    // The open connection; throws CloudError when the server cannot be reached.
    PgConnection& connection();
    // Forgets the connection (after a loss, or to test a new one).
    void drop() { m_db.reset(); }
    // Whether the last `connection()` made a new connection.
    bool isFresh() const { return m_fresh; }

    // Runs `work(connection)` in a transaction (`begin` is its BEGIN statement), rolled back
    // unless the work commits it. A connection
    // found lost at the BEGIN, before any of the work was sent, is opened again once and the
    // work run on the new one; a loss later is thrown (the transaction was not applied, or
    // for the commit, ServerResponseLost).
    template<typename Work>
    auto transaction(const char* begin, Work&& work) {
        for (int attempt = 0;; ++attempt) {
            PgConnection& db = connection();
            try {
                db.exec(begin);
            } catch (const CloudError& e) {
                drop();
                if (attempt == 0 && !m_fresh && isConnectionLoss(e)) continue;
                throw;
            }
            try {
                auto result = work(db); // commits with PgLink::commit where it keeps its changes
                rollback(db);           // a no-op after a commit
                return result;
            } catch (const CloudError& e) {
                if (isConnectionLoss(e) || e.code() == CloudErrorCode::ServerResponseLost)
                    drop();
                else
                    rollback(db);
                throw;
            } catch (...) {
                rollback(db);
                throw;
            }
        }
    }

    static void commit(PgConnection& db);

private:
    void rollback(PgConnection& db);
    ServerAddress m_address;
    std::unique_ptr<PgConnection> m_db;
    bool m_fresh = false;
};

} // namespace pontavo::clouddb
