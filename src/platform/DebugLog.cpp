#include "platform/DebugLog.h"

#include "platform/Paths.h"
#include "platform/PrivateFiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

namespace pontavo {

DebugLog& DebugLog::shared() {
    static DebugLog* instance = new DebugLog(); // never destroyed: any thread may log at exit
    return *instance;
}

QString DebugLog::defaultFile() { return paths::appSupport() + QStringLiteral("/host.log"); }

void DebugLog::enable(std::optional<QString> file) {
    std::lock_guard lock(m_lock);
    m_enabled = true;
    m_file = file;
    if (file) QDir().mkpath(QFileInfo(*file).absolutePath());
}

bool DebugLog::logIfEnabled(const QString& category, const QString& message) {
    {
        std::lock_guard lock(m_lock);
        if (!m_enabled) return false;
    }
    writeLine(timestamp(), category, message);
    return true;
}

void DebugLog::resetForTesting() {
    std::lock_guard lock(m_lock);
    m_enabled = false;
    m_file.reset();
}

QString DebugLog::timestamp() {
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
}

namespace {

// Characters that could end the line or steer a terminal showing the log.
bool needsEscape(char16_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// Outside text (command ids, file names, agent output) stays on its one line: line breaks and
// control characters are written as escapes.
QString oneLine(const QString& text) {
    if (std::none_of(text.cbegin(), text.cend(), [](QChar c) { return needsEscape(c.unicode()); })) return text;
    QString out;
    out.reserve(text.size() + 16);
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!needsEscape(u)) out.append(c);
        else if (u == u'\n') out.append(QLatin1String("\\n"));
        else if (u == u'\r') out.append(QLatin1String("\\r"));
        else if (u == u'\t') out.append(QLatin1String("\\t"));
        else out.append(QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0')));
    }
    return out;
}

} // namespace

void DebugLog::writeLine(const QString& stamp, const QString& category, const QString& message) {
    QByteArray bytes = (stamp + QStringLiteral(" [") + oneLine(category) + QStringLiteral("] ") + oneLine(message)).toUtf8();
    bytes.append('\n');
    std::lock_guard lock(m_lock);
    writeToFile(bytes);
}

void DebugLog::writeToFile(const QByteArray& bytes) {
    if (!m_file) return;
    const QByteArray path = QFile::encodeName(*m_file);

    struct stat st {};
    if (::stat(path.constData(), &st) == 0 && st.st_size > kRotateAbove) {
        const QByteArray rotated = path + ".1";
        ::unlink(rotated.constData());
        ::rename(path.constData(), rotated.constData());
    }

    // The log holds agent output: only the user may read it, also when the file is older. Only
    // a regular file is written: a FIFO or device would block every thread that logs.
    appendPrivate(*m_file, bytes);
}

} // namespace pontavo
