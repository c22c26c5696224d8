#pragma once

#include <QFile>
#include <QString>
#include <QStringList>

namespace pontavo::test {

// The messages of the host log's lines of `category` in `file`, in order; none when the file
// cannot be read.
inline QStringList hostLogMessages(const QString& file, const QString& category) {
    QFile log(file);
    if (!log.open(QIODevice::ReadOnly)) return {};
    QStringList messages;
    const QString marker = QStringLiteral(" [") + category + QStringLiteral("] ");
    for (const QString& line : QString::fromUtf8(log.readAll()).split(u'\n', Qt::SkipEmptyParts)) {
        const qsizetype at = line.indexOf(marker);
        if (at >= 0) messages << line.mid(at + marker.size());
    }
    return messages;
}

} // namespace pontavo::test
