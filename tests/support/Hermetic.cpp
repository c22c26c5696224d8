/*
 * Keeps tests off the user's real folders by redirecting environment variables in two layers.
 * isolateProcess makes one root for the program and points the variables at it; each test then
 * gets a case folder below that root. SetUp saves the environment before redirecting it, and
 * TearDown puts it back, so between tests the variables name the process root again. The root
 * itself is deleted at exit.
 */
#include "support/Hermetic.h"

#include "platform/DebugLog.h"
#include "platform/Defaults.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>

#include <unistd.h>

namespace pontavo::test {

namespace {
// With root /tmp/a, HOME becomes /tmp/a/home and TMPDIR /tmp/a/tmp; the folders exist before the
// variables name them.
void pointAt(const QString& root) {
    for (const auto& [var, sub] : {std::pair{"HOME", "home"}, std::pair{"XDG_CONFIG_HOME", "config"},
                                   std::pair{"XDG_DATA_HOME", "data"}, std::pair{"TMPDIR", "tmp"}}) {
        const QString dir = root + u'/' + QString::fromLatin1(sub);
        QDir().mkpath(dir);
        qputenv(var, QFile::encodeName(dir));
    }
}
// Empty until isolateProcess has run, which also serves as the "not yet isolated" mark.
QString g_processRoot;

std::map<QByteArray, QByteArray> currentEnvironment() {
    std::map<QByteArray, QByteArray> out;
    for (char** entry = environ; *entry; ++entry) {
        const QByteArray line(*entry);
        const qsizetype eq = line.indexOf('=');
        // Splits at the first '=', so A=b=c gives A with the value b=c; entries without a name are
        // skipped.
        if (eq > 0) out.emplace(line.first(eq), line.sliced(eq + 1));
    }
    return out;
}

// At exit, after the test run: a test may have left folders without write permission behind.
void removeProcessRoot() {
    if (g_processRoot.isEmpty()) return;
    QDirIterator folders(g_processRoot, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
                         QDirIterator::Subdirectories);
    while (folders.hasNext()) {
        QFile::setPermissions(folders.next(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    QDir(g_processRoot).removeRecursively();
}
} // namespace

EnvironmentGuard::EnvironmentGuard() : m_saved(currentEnvironment()) {}

EnvironmentGuard::~EnvironmentGuard() {
    // Walks a copy, because unsetenv changes `environ` during the loop.
    for (const auto& [name, value] : currentEnvironment()) {
        if (!m_saved.contains(name)) ::unsetenv(name.constData());
    }
    for (const auto& [name, value] : m_saved) {
        // qgetenv gives an empty value for an unset variable too, so the second check restores one
        // that was saved as empty and then removed.
        if (qgetenv(name.constData()) != value || !qEnvironmentVariableIsSet(name.constData())) {
            ::setenv(name.constData(), value.constData(), 1);
        }
    }
}

void isolateProcess() {
    if (g_processRoot.isEmpty()) {
        QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/pontavo-test-XXXXXX"));
        // `dir` ends with this block and would take the folder with it; removeProcessRoot deletes
        // it instead.
        dir.setAutoRemove(false);
        g_processRoot = dir.path();
        std::atexit(removeProcessRoot);
    }
    pointAt(g_processRoot);
}

void HermeticTest::SetUp() {
    if (g_processRoot.isEmpty()) isolateProcess();
    // Saved after isolateProcess, so the restore leads back to the process root and not to the
    // user's folders.
    m_environment.emplace();
    m_dir = std::make_unique<QTemporaryDir>(g_processRoot + QStringLiteral("/case-XXXXXX"));
    ASSERT_TRUE(m_dir->isValid());
    pointAt(m_dir->path());
    Defaults::resetShared();
    DebugLog::shared().resetForTesting();
}

void HermeticTest::TearDown() {
    DebugLog::shared().resetForTesting();
    Defaults::resetShared();
    m_environment.reset();
}

QString HermeticTest::madeFolder(const QString& name) const {
    const QString path = root() + u'/' + name;
    QDir().mkpath(path);
    return path;
}

// `path` is used as given, not placed below root() as in madeFolder. A file that can't be opened
// marks the test as failed, but the path is still returned.
QString HermeticTest::writeFile(const QString& path, const QByteArray& content) const {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(content);
    return path;
}

QByteArray HermeticTest::readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace pontavo::test
