#pragma once

// The two backends of the cloud database, for the tests that hold for both: the local file
// and the PostgreSQL server (a throwaway cluster of the test program, a user of its own per
// test).

#include "CloudDbNames.h"
#include "platform/clouddb/LocalCloudDatabase.h"
#include "platform/clouddb/LocalKeyValueStore.h"
#include "platform/clouddb/PostgresCloudDatabase.h"
#include "platform/clouddb/PostgresKeyValueStore.h"
#include "support/PostgresCluster.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace pontavo::test {

// One test's database on one backend.
class CloudBackend {
public:
    virtual ~CloudBackend() = default;
    // The test's database; a second call opens it again (a restart of the program).
    virtual std::unique_ptr<clouddb::CloudDatabase> open(const clouddb::DatabaseOptions& options = {}) = 0;
    // Another user's or container's database.
    virtual std::unique_ptr<clouddb::CloudDatabase> openForeign() = 0;
    virtual std::unique_ptr<clouddb::KeyValueStore> openKeyValue() = 0;
    // Where fetched assets are handed out.
    virtual QString assetFolder() = 0;
    // How many asset contents the store keeps.
    virtual int storedAssets() = 0;
};

class LocalBackend : public CloudBackend {
public:
    std::unique_ptr<clouddb::CloudDatabase> open(const clouddb::DatabaseOptions& options = {}) override {
        return clouddb::LocalCloudDatabase::open(kContainer, options);
    }
    std::unique_ptr<clouddb::CloudDatabase> openForeign() override {
        return clouddb::LocalCloudDatabase::open(QStringLiteral("iCloud.Other"));
    }
    std::unique_ptr<clouddb::KeyValueStore> openKeyValue() override {
        return clouddb::LocalKeyValueStore::open(kContainer);
    }
    QString assetFolder() override { return clouddb::LocalCloudDatabase::open(kContainer)->assetFolder(); }
    int storedAssets() override { return int(QDir(assetFolder()).entryList(QDir::Files).size()); }
};

class PostgresBackend : public CloudBackend {
public:
    // Throws std::runtime_error when the cluster cannot be started.
    PostgresBackend() : m_cluster(PostgresCluster::shared()), m_user(m_cluster.createUser()) {
        qputenv("PGPASSFILE", QFile::encodeName(m_cluster.passwordFile()));
    }
    std::unique_ptr<clouddb::CloudDatabase> open(const clouddb::DatabaseOptions& options = {}) override {
        return clouddb::PostgresCloudDatabase::open(m_user.tlsUri, options);
    }
    std::unique_ptr<clouddb::CloudDatabase> openForeign() override {
        if (!m_foreign) m_foreign = m_cluster.createUser();
        return clouddb::PostgresCloudDatabase::open(m_foreign->socketUri);
    }
    std::unique_ptr<clouddb::KeyValueStore> openKeyValue() override {
        return clouddb::PostgresKeyValueStore::open(m_user.tlsUri);
    }
    QString assetFolder() override { return clouddb::PostgresCloudDatabase::open(m_user.tlsUri)->assetFolder(); }
    int storedAssets() override {
        const QString count =
            m_cluster
                .admin(QStringLiteral("SELECT format('SELECT count(DISTINCT name) FROM %I.assets', $1::text)"),
                       {m_user.name})
                .value(0);
        return m_cluster.admin(count).value(0).toInt();
    }
    const PostgresCluster::User& user() const { return m_user; }
    const std::optional<PostgresCluster::User>& foreignUser() const { return m_foreign; }
    PostgresCluster& cluster() { return m_cluster; }

private:
    PostgresCluster& m_cluster;
    PostgresCluster::User m_user;
    std::optional<PostgresCluster::User> m_foreign;
};

struct BackendKind {
    const char* name;
    std::function<std::unique_ptr<CloudBackend>()> make;
};

inline const BackendKind kLocalBackend{"local", [] { return std::make_unique<LocalBackend>(); }};
inline const BackendKind kPostgresBackend{"postgres", [] { return std::make_unique<PostgresBackend>(); }};

inline void PrintTo(const BackendKind& kind, std::ostream* out) { *out << kind.name; }

inline std::string backendName(const ::testing::TestParamInfo<BackendKind>& info) { return info.param.name; }

} // namespace pontavo::test
