#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>
#include <QStringList>

#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>

namespace pontavo {

// The output of a job's tools as lines, with the distinct problem lines collected apart and
// the unfinished last line kept on its own. Safe to use from any thread: the reading thread
// ingests while others append notices and take snapshots.
class LogBuffer {
public:
    static constexpr std::int64_t kJobLines = 400;
    static constexpr std::int64_t kUnbounded = std::numeric_limits<std::int64_t>::max();
    static constexpr qsizetype kMaxProblems = 40;
    static constexpr qsizetype kReportLines = 120;
    // A tool that prints megabytes without a line feed must not grow one line without end;
    // the rest of such a line is dropped and the kept part ends with "…".
    static constexpr qsizetype kMaxLineLength = 64 * 1024;

    explicit LogBuffer(std::int64_t maxLines);

    LogBuffer(const LogBuffer&) = delete;
    LogBuffer& operator=(const LogBuffer&) = delete;

    std::int64_t maxLines() const { return m_maxLines; }

    // Adds one complete line (which may itself hold line feeds, as the section headings do).
    void append(const QString& line);
    // Adds a chunk of raw tool output; UTF-8 sequences split between chunks are decoded whole.
    void ingest(QByteArrayView chunk);

    // The last n lines, the unfinished line counted when it is not empty, joined with "\n".
    QString tail(qsizetype n) const;
    // Every kept line and the unfinished line (even when empty), joined with "\n".
    QString text() const;
    // The problem lines, a "-----" separator and the last 120 lines; only the lines when
    // there are no problems.
    QString report() const;

    QStringList lines() const;
    QStringList problems() const;
    qsizetype problemCount() const;
    QString partial() const;

    static bool isProblemLine(const QString& line);

private:
    void appendLocked(QString line);
    void addToPartialLocked(QStringView piece);
    QStringList tailLocked(qsizetype n) const;

    const std::int64_t m_maxLines;
    mutable std::mutex m_mutex;
    std::deque<QString> m_lines;
    QStringList m_problems;
    QString m_partial;
    bool m_partialCut = false;
    QStringDecoder m_decoder{QStringDecoder::Utf8};
};

} // namespace pontavo
