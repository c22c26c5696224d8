#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>

namespace pontavo::test {

// Points HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and TMPDIR at a fresh folder for the whole
// test program. Called by the test main before the application object exists.
void isolateProcess();

// The whole process environment as it was when made, put back when destroyed: variables set,
// changed or removed in between are undone.
class EnvironmentGuard {
public:
    EnvironmentGuard();
    ~EnvironmentGuard();
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

private:
    std::map<QByteArray, QByteArray> m_saved;
};

// Base fixture: every test gets its own fresh HOME, XDG folders and temporary folder, a
// fresh defaults store and a host log that is off. The environment is put back after each
// test, also when a failed assertion left the test early.
class HermeticTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    QString root() const { return m_dir->path(); }
    QString home() const { return root() + QStringLiteral("/home"); }
    QString dataHome() const { return root() + QStringLiteral("/data"); }
    QString configHome() const { return root() + QStringLiteral("/config"); }
    QString tmpDir() const { return root() + QStringLiteral("/tmp"); }

    // The folder `name` below the root, made with its parents; returns its path.
    QString madeFolder(const QString& name) const;
    // Writes a file (creating its folders) and returns its path.
    QString writeFile(const QString& path, const QByteArray& content) const;
    // A file's bytes; empty when it cannot be read.
    static QByteArray readFile(const QString& path);

private:
    std::optional<EnvironmentGuard> m_environment;
    std::unique_ptr<QTemporaryDir> m_dir;
};

} // namespace pontavo::test
