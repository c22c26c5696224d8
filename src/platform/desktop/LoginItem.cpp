/*
 * Switches autostart by writing or removing one desktop entry, and reads the state back from that
 * file each time instead of caching it. The Exec line is built in two layers, first the quoting of
 * each argument, then the escapes of the whole value.
 */
#include "platform/desktop/LoginItem.h"

#include "platform/Error.h"
#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace pontavo {

LoginItem::~LoginItem() = default;

namespace {

// Characters that make an Exec argument need quotes.
bool needsQuotes(const QString& argument) {
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    // Without quotes an empty argument would vanish from the joined command line.
    if (argument.isEmpty()) return true;
    for (QChar c : argument) {
        if (reserved.contains(c)) return true;
    }
    return false;
}

// For example, /opt/my app becomes "/opt/my app", and a$b becomes "a\$b" because the dollar sign
// stays special inside quotes.
QString quoteArgument(const QString& argument) {
    if (!needsQuotes(argument)) return argument;
    QString quoted = QStringLiteral("\"");
    for (QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
        quoted += c;
    }
    return quoted + u'"';
}

// The escapes of a desktop entry's string values, and "%" doubled so no field code appears.
QString escapeValue(const QString& value) {
    QString escaped;
    for (QChar c : value) {
        switch (c.unicode()) {
        case '\\': escaped += QStringLiteral("\\\\"); break;
        case '\n': escaped += QStringLiteral("\\n"); break;
        case '\t': escaped += QStringLiteral("\\t"); break;
        case '\r': escaped += QStringLiteral("\\r"); break;
        case '%': escaped += QStringLiteral("%%"); break;
        default: escaped += c;
        }
    }
    return escaped;
}

} // namespace

QString desktopEntryExec(const QStringList& arguments) {
    QStringList quoted;
    for (const QString& argument : arguments) quoted << quoteArgument(argument);
    // A reader undoes the value escapes before it splits the arguments, so they go on last: a$b is
    // quoted as "a\$b" and then written as "a\\$b".
    return escapeValue(quoted.join(u' '));
}

XdgLoginItem::XdgLoginItem(QString program, QString entryName)
    : m_program(std::move(program)), m_entryName(std::move(entryName)) {}

QString XdgLoginItem::entryPath() const {
    return paths::configHome() + QStringLiteral("/autostart/") + m_entryName + QStringLiteral(".desktop");
}

bool XdgLoginItem::isEnabled() const {
    QFile file(entryPath());
    // A missing entry and an unreadable one both count as switched off.
    if (!file.open(QIODevice::ReadOnly)) return false;
    // A hidden or switched-off entry does not start anything.
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    }
    return true;
}

void XdgLoginItem::setEnabled(bool enabled) {
    const QString path = entryPath();
    if (!enabled) {
        // Switching off twice is no error: a file that is already gone needs no removal.
        if (QFileInfo::exists(path) && !QFile::remove(path)) {
            throw Error(QStringLiteral("Der Start beim Anmelden ließ sich nicht abschalten."),
                        QStringLiteral("cannot remove %1").arg(path));
        }
        return;
    }
    // The result is not checked here, because a directory that is still missing makes the open
    // below fail and throw.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    const QByteArray entry = QStringLiteral("[Desktop Entry]\n"
                                            "Type=Application\n"
                                            "Name=Pontavo\n"
                                            "Exec=%1\n"
                                            "Terminal=false\n"
                                            "X-GNOME-Autostart-enabled=true\n")
                                 .arg(desktopEntryExec({m_program}))
                                 .toUtf8();
    // The checks run in this order and stop at the first failure. Until commit() succeeds, the
    // text is only in a temporary file, so a failed write leaves an earlier entry as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(entry) != entry.size() || !file.commit()) {
        throw Error(QStringLiteral("Der Start beim Anmelden ließ sich nicht einschalten."),
                    QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    }
}

} // namespace pontavo
