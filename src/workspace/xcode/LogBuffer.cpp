/*
 * Turns raw tool output and ready-made notices into a bounded list of lines. A chunk is decoded
 * and gathered in m_partial until a line feed completes it; the line then takes the same path as
 * an appended notice, where problem lines are picked out before old lines are dropped. Functions
 * ending in Locked expect m_mutex to be held already: it is not recursive, so the public methods
 * lock once and then call those. Readers get copies, not references into the buffer.
 */
#include "workspace/xcode/LogBuffer.h"

#include <algorithm>

namespace pontavo {

LogBuffer::LogBuffer(std::int64_t maxLines) : m_maxLines(std::max<std::int64_t>(maxLines, 0)) {}

bool LogBuffer::isProblemLine(const QString& line) {
    return line.contains(QLatin1String("error:")) || line.contains(QStringLiteral("✘")) ||
           line.contains(QLatin1String("** BUILD FAILED")) || line.contains(QLatin1String("** TEST FAILED")) ||
           line.contains(QLatin1String("Error:")) || line.startsWith(QLatin1String("Fehler"));
}

void LogBuffer::append(const QString& line) {
    std::lock_guard lock(m_mutex);
    appendLocked(line);
}

void LogBuffer::appendLocked(QString line) {
    // Tested before the move below takes the text away. A problem stays listed after its line has
    // left m_lines, and a repeated text is stored once.
    if (isProblemLine(line) && m_problems.size() < kMaxProblems && !m_problems.contains(line))
        m_problems.append(line);
    m_lines.push_back(std::move(line));
    // With m_maxLines at 0 the line just added is dropped at once, though it may still have been
    // kept as a problem.
    while (static_cast<std::uint64_t>(m_lines.size()) > static_cast<std::uint64_t>(m_maxLines))
        m_lines.pop_front();
}

void LogBuffer::addToPartialLocked(QStringView piece) {
    if (m_partialCut || piece.isEmpty()) return;
    // Not negative here: only a line already cut, which has returned above, can exceed the limit,
    // by its ellipsis.
    const qsizetype room = kMaxLineLength - m_partial.size();
    if (piece.size() <= room) {
        m_partial += piece;
        return;
    }
    QStringView kept = piece.first(room);
    // A cut between the halves of a surrogate pair would leave an invalid character, so the first
    // half goes too.
    if (!kept.isEmpty() && kept.back().isHighSurrogate()) kept.chop(1);
    m_partial += kept;
    m_partial += QChar(0x2026);
    m_partialCut = true;
}

void LogBuffer::ingest(QByteArrayView chunk) {
    std::lock_guard lock(m_mutex);
    // The decoder holds an unfinished UTF-8 sequence until the next call, so chunks must arrive in
    // the order they were read.
    const QString text = m_decoder.decode(chunk);
    // Only the new text is searched for line feeds, so a long line that arrives in many small
    // chunks costs no more than the chunks themselves.
    qsizetype start = 0;
    while (true) {
        const qsizetype feed = text.indexOf(u'\n', start);
        if (feed < 0) {
            addToPartialLocked(QStringView(text).mid(start));
            break;
        }
        addToPartialLocked(QStringView(text).mid(start, feed - start));
        QString line = std::move(m_partial);
        m_partial = QString();
        m_partialCut = false;
        appendLocked(std::move(line));
        start = feed + 1;
    }
}

QStringList LogBuffer::tailLocked(qsizetype n) const {
    const bool withPartial = !m_partial.isEmpty();
    const qsizetype total = static_cast<qsizetype>(m_lines.size()) + (withPartial ? 1 : 0);
    const qsizetype take = std::min(std::max<qsizetype>(n, 0), total);
    QStringList out;
    out.reserve(take);
    // With 5 full lines, a partial one and n = 3, take is 3 and fromLines 2; the partial line is
    // the third.
    const qsizetype fromLines = take - (withPartial && take > 0 ? 1 : 0);
    for (auto it = m_lines.end() - fromLines; it != m_lines.end(); ++it) out.append(*it);
    if (withPartial && take > 0) out.append(m_partial);
    return out;
}

QString LogBuffer::tail(qsizetype n) const {
    std::lock_guard lock(m_mutex);
    return tailLocked(n).join(u'\n');
}

QString LogBuffer::text() const {
    std::lock_guard lock(m_mutex);
    QStringList all(m_lines.begin(), m_lines.end());
    all.append(m_partial);
    return all.join(u'\n');
}

QString LogBuffer::report() const {
    std::lock_guard lock(m_mutex);
    const QString tailText = tailLocked(kReportLines).join(u'\n');
    if (m_problems.isEmpty()) return tailText;
    return m_problems.join(u'\n') + QStringLiteral("\n-----\n") + tailText;
}

QStringList LogBuffer::lines() const {
    std::lock_guard lock(m_mutex);
    return QStringList(m_lines.begin(), m_lines.end());
}

QStringList LogBuffer::problems() const {
    std::lock_guard lock(m_mutex);
    return m_problems;
}

qsizetype LogBuffer::problemCount() const {
    std::lock_guard lock(m_mutex);
    return m_problems.size();
}

QString LogBuffer::partial() const {
    std::lock_guard lock(m_mutex);
    return m_partial;
}

} // namespace pontavo
