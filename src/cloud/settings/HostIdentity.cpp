/*
 * Supplies the host's stable identifier and its display name. The identifier is looked up in
 * memory, then in the user defaults, and made and stored if neither has one. The display name is
 * read afresh on each call, from the machine-info file first and from the system second.
 */
#include "cloud/settings/HostIdentity.h"

#include "cloud/DefaultsKeys.h"
#include "platform/Defaults.h"

#include <QFile>
#include <QSysInfo>
#include <QUuid>

#include <mutex>

namespace pontavo {

namespace {

// Guards g_identifier and is held across the whole look-up, so two threads on a first run cannot
// each make an identifier.
std::mutex g_identifierLock;
QString g_identifier; // empty until read in this run

// A shell-style value: double quotes with backslash escapes, single quotes verbatim, or bare.
QString unquote(const QString& raw) {
    const QString value = raw.trimmed();
    // A lone quote both starts and ends with itself; the length check leaves it as a bare value.
    if (value.size() >= 2 && value.startsWith(QLatin1Char('\'')) && value.endsWith(QLatin1Char('\''))) {
        return value.mid(1, value.size() - 2);
    }
    if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"'))) {
        QString out;
        const QString inner = value.mid(1, value.size() - 2);
        for (qsizetype i = 0; i < inner.size(); ++i) {
            // Skips the backslash and takes the next character as it is, so a\"b becomes a"b. A
            // backslash at the very end has nothing to escape and is kept.
            if (inner[i] == QLatin1Char('\\') && i + 1 < inner.size()) ++i;
            out += inner[i];
        }
        return out;
    }
    return value;
}

} // namespace

QString hostIdentifier() {
    std::lock_guard lock(g_identifierLock);
    if (!g_identifier.isEmpty()) return g_identifier;
    Defaults& defaults = Defaults::shared();
    std::optional<QString> stored = defaults.string(kHostIdentifierKey);
    if (!stored || stored->isEmpty()) {
        stored = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
        defaults.set(kHostIdentifierKey, *stored);
    }
    g_identifier = *stored;
    return g_identifier;
}

// The stored identifier remains in the defaults, so the next call reads that one again unless a
// test has changed it.
void resetHostIdentifierForTesting() {
    std::lock_guard lock(g_identifierLock);
    g_identifier.clear();
}

std::optional<QString> prettyHostName(const QByteArray& machineInfo) {
    const QString text = QString::fromUtf8(machineInfo);
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (!trimmed.startsWith(QLatin1String("PRETTY_HOSTNAME="))) continue;
        const QString value = unquote(trimmed.mid(int(qstrlen("PRETTY_HOSTNAME="))));
        // An empty value does not end the search: the first assignment with a non-empty value
        // wins.
        if (!value.isEmpty()) return value;
    }
    return std::nullopt;
}

QString currentHostName() {
    QFile file(QStringLiteral("/etc/machine-info"));
    if (file.open(QIODevice::ReadOnly)) {
        if (auto pretty = prettyHostName(file.readAll())) return *pretty;
    }
    return QSysInfo::machineHostName();
}

} // namespace pontavo
