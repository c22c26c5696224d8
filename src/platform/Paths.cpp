/*
 * Derives the host's folders from environment variables, with defaults below the home folder.
 * Nothing is cached, so a changed variable takes effect at the next call. The data and config
 * paths are only put together as text, whereas asking for the temporary folder also creates and
 * checks it.
 */
#include "platform/Paths.h"

#include "platform/Error.h"
#include "platform/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <unistd.h>

namespace pontavo::paths {

namespace {
QString env(const char* name) { return qEnvironmentVariable(name); }
} // namespace

QString home() {
    // A variable that is set but empty counts as unset, here and in the functions below.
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
    // The user id keeps users who share /tmp apart: with TMPDIR=/var/tmp/ and uid 1000 this gives
    // /var/tmp/pontavo-1000.
    const QString dir = base + QStringLiteral("/pontavo-") + QString::number(::getuid());
    if (const auto fault = makePrivateFolder(dir)) {
        throw Error(fault->kind == PrivateFolderFault::Kind::NotCreated
                        ? QStringLiteral("Der temporäre Ordner konnte nicht angelegt werden.")
                        : QStringLiteral("Der temporäre Ordner ist nicht sicher."),
                    fault->debug);
    }
    return dir;
}

QString tempFilePath(const QString& prefix, const QString& suffix) {
    return tempDir() + u'/' + prefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + suffix;
}

} // namespace pontavo::paths
