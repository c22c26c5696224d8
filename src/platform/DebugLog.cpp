#include "platform/DebugLog.h"

#include "platform/Paths.h"
#include "platform/PrivateFiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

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

void DebugLog::writeLine(const QString& stamp, const QString& category, const QString& message) {
    QByteArray bytes = (stamp + QStringLiteral(" [") + category + QStringLiteral("] ") + message).toUtf8();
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
