#include "platform/Paths.h"

#include "platform/Error.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace pontavo::paths {

namespace {
QString env(const char* name) { return qEnvironmentVariable(name); }
} // namespace

QString home() {
    const QString h = env("HOME");
    return h.isEmpty() ? QDir::homePath() : h;
}

QString dataHome() {
    const QString v = env("XDG_DATA_HOME");
    return v.isEmpty() ? home() + QStringLiteral("/.local/share") : v;
}

QString configHome() {
    const QString v = env("XDG_CONFIG_HOME");
    return v.isEmpty() ? home() + QStringLiteral("/.config") : v;
}

QString appSupport() { return dataHome() + QStringLiteral("/CorvessaHost"); }

QString appConfig() { return configHome() + QStringLiteral("/CorvessaHost"); }

QString tempDir() {
    QString base = env("TMPDIR");
    if (base.isEmpty()) base = QStringLiteral("/tmp");
    while (base.size() > 1 && base.endsWith(u'/')) base.chop(1);
    const QString dir = base + QStringLiteral("/pontavo-") + QString::number(::getuid());
    const QByteArray native = QFile::encodeName(dir);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        throw Error(QStringLiteral("Der temporäre Ordner konnte nicht angelegt werden."),
                    QStringLiteral("mkdir %1 failed: errno %2").arg(dir, QString::number(errno)));
    }
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        throw Error(QStringLiteral("Der temporäre Ordner ist nicht sicher."),
                    QStringLiteral("%1 is not a folder owned by this user").arg(dir));
    }
    if ((st.st_mode & 0777) != 0700) ::chmod(native.constData(), 0700);
    return dir;
}

QString tempFilePath(const QString& prefix, const QString& suffix) {
    return tempDir() + u'/' + prefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + suffix;
}

} // namespace pontavo::paths
