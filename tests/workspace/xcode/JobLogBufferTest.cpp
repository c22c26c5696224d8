/*
 * Feeds build output into a log buffer and checks what comes back. Bytes go in through ingest,
 * which cuts them at line feeds and keeps the unfinished rest as the partial line, while append
 * adds one whole entry. Lines, tail, text and report are views of that one state; problem lines
 * are collected beside it and so survive when the line limit drops old lines. Each buffer is made
 * with its limit, and each test uses its own.
 */
#include "workspace/xcode/LogBuffer.h"

#include <gtest/gtest.h>

using namespace pontavo;

namespace {

// Both ends are included and there is no line feed at the end. Callers add one when the last line
// should count as finished.
QString numbered(int from, int to) {
    QStringList lines;
    for (int i = from; i <= to; ++i) lines.append(QStringLiteral("Zeile %1").arg(i));
    return lines.join(u'\n');
}

TEST(JobLogBufferTest, JobLogKeepsTheLast400Lines) {
    LogBuffer log(LogBuffer::kJobLines);
    // 401 finished lines against a limit of 400, so exactly the oldest one goes.
    log.ingest((numbered(1, 401) + u'\n').toUtf8());
    const QStringList lines = log.lines();
    ASSERT_EQ(lines.size(), 400);
    EXPECT_EQ(lines.first(), QStringLiteral("Zeile 2"));
    EXPECT_EQ(log.tail(20), numbered(382, 401));

    LogBuffer unbounded(LogBuffer::kUnbounded);
    unbounded.ingest((numbered(1, 1000) + u'\n').toUtf8());
    EXPECT_EQ(unbounded.lines().size(), 1000);
}

// The same output fed whole, byte by byte and in odd slices must give the same buffer.
TEST(JobLogBufferTest, UnfinishedLineAndSnapshotsWhateverTheChunking) {
    struct Case {
        const char* output;
        QStringList lines;
        QString partial;
        QString tail1;
    };
    // An unfinished line counts as the last one for tail, but an empty one does not: after
    // "eins\nzwei\n" the tail is still "zwei". A carriage return stays part of its line.
    const std::vector<Case> cases{
        {"eins\nzwei", {"eins"}, "zwei", "zwei"},
        {"eins\nzwei\n", {"eins", "zwei"}, "", "zwei"},
        {"\n\n", {"", ""}, "", ""},
        {"Grüße ✘\r\nä", {"Grüße ✘\r"}, "ä", "ä"},
        {"", {}, "", ""},
    };
    for (const auto& c : cases) {
        const QByteArray bytes(c.output);
        // Zero means the whole output at once. Slices of one byte cut "ü" and "✘" apart, so bytes
        // have to be joined before they are decoded.
        for (qsizetype slice : {qsizetype(0), qsizetype(1), qsizetype(3)}) {
            LogBuffer log(LogBuffer::kUnbounded);
            if (slice == 0) log.ingest(bytes);
            else
                for (qsizetype at = 0; at < bytes.size(); at += slice) log.ingest(bytes.mid(at, slice));
            SCOPED_TRACE(std::string(c.output) + " / slice " + std::to_string(slice));
            EXPECT_EQ(log.lines(), c.lines);
            EXPECT_EQ(log.partial(), c.partial);
            EXPECT_EQ(log.tail(1), c.tail1);
            EXPECT_EQ(log.text(), QString::fromUtf8(bytes));
        }
    }
}

TEST(JobLogBufferTest, InvalidUtf8BecomesReplacementCharacters) {
    LogBuffer log(LogBuffer::kUnbounded);
    // The literal is split because "b" is a hex digit and would otherwise become part of the
    // escape.
    log.ingest(QByteArray("a\xff" "b\n"));
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("a\uFFFDb")});
}

TEST(JobLogBufferTest, ProblemLines) {
    // Case matters, and so does the colon: "errors: 0" is no problem. "Fehler" counts only at the
    // very start of a line.
    const std::vector<std::pair<QString, bool>> cases{
        {"/src/A.swift:3:1: error: cannot find 'x' in scope", true},
        {"✘ Test failed", true},
        {"** BUILD FAILED **", true},
        {"** TEST FAILED **", true},
        {"xcodebuild: Error: no such scheme", true},
        {"Fehler beim Signieren", true},
        {"  Fehler eingerückt", false},
        {"warning: unused variable", false},
        {"ERROR: upper case", false},
        {"errors: 0", false},
    };
    for (const auto& [line, problem] : cases) EXPECT_EQ(LogBuffer::isProblemLine(line), problem) << line.toStdString();

    LogBuffer log(LogBuffer::kJobLines);
    // "error:" is split between two calls, so a line can be judged only once it is complete.
    log.ingest("ok\nA.swift:1: err");
    log.ingest("or: kaputt\nnoch ok\n");
    EXPECT_EQ(log.problems(), QStringList{QStringLiteral("A.swift:1: error: kaputt")});
}

TEST(JobLogBufferTest, ProblemsAreDistinctFirstFortyAndOutliveTheLineCap) {
    LogBuffer log(LogBuffer::kJobLines);
    for (int i = 0; i < 100; ++i) log.append(QStringLiteral("x.swift:1: error: gleich"));
    EXPECT_EQ(log.problemCount(), 1);
    // One distinct problem is already there, so of these 45 only the first 39 fit into the 40
    // places.
    for (int i = 1; i <= 45; ++i) log.append(QStringLiteral("error: nummer %1").arg(i));
    // More lines than the buffer keeps, which pushes every problem out of lines().
    for (int i = 0; i < 500; ++i) log.append(QStringLiteral("füllt"));
    const QStringList problems = log.problems();
    ASSERT_EQ(problems.size(), 40);
    EXPECT_EQ(problems.first(), QStringLiteral("x.swift:1: error: gleich"));
    EXPECT_EQ(problems.last(), QStringLiteral("error: nummer 39"));
}

TEST(JobLogBufferTest, ReportFormat) {
    LogBuffer empty(LogBuffer::kJobLines);
    EXPECT_EQ(empty.report(), QString());

    LogBuffer clean(LogBuffer::kJobLines);
    clean.ingest((numbered(1, 200) + QStringLiteral("\nhalb")).toUtf8());
    EXPECT_EQ(clean.report(), numbered(82, 200) + QStringLiteral("\nhalb"));
    EXPECT_FALSE(clean.report().contains(QLatin1String("\n-----\n")));

    LogBuffer failing(LogBuffer::kJobLines);
    // The problems come first, then the divider, then the end of the log, where the same lines
    // appear again in context.
    failing.ingest("Compile\nA.swift:1: error: eins\nB.swift:2: error: zwei\n** BUILD FAILED **\n");
    EXPECT_EQ(failing.report(), QStringLiteral("A.swift:1: error: eins\nB.swift:2: error: zwei\n** BUILD FAILED **"
                                               "\n-----\n"
                                               "Compile\nA.swift:1: error: eins\nB.swift:2: error: zwei\n** BUILD FAILED **"));
    EXPECT_EQ(failing.report().count(QLatin1String("\n-----\n")), 1);
}

TEST(JobLogBufferTest, HeadingWithLineFeedIsOneEntry) {
    LogBuffer log(LogBuffer::kJobLines);
    log.ingest("** BUILD SUCCEEDED **\n");
    // append does not split at line feeds, so the heading stays one entry and its leading line
    // feed shows up as an empty line in text().
    log.append(QStringLiteral("\n— Starten —"));
    EXPECT_EQ(log.lines().size(), 2);
    EXPECT_EQ(log.text(), QStringLiteral("** BUILD SUCCEEDED **\n\n— Starten —\n"));
}

// A tool that never prints a line feed must not grow the unfinished line without end.
TEST(JobLogBufferTest, UnfinishedLineIsBounded) {
    LogBuffer log(LogBuffer::kJobLines);
    const QByteArray kilobyte(1024, 'x');
    for (int i = 0; i < 200; ++i) log.ingest(kilobyte);
    const QString partial = log.partial();
    // The one extra character is the ellipsis that marks the cut.
    EXPECT_EQ(partial.size(), LogBuffer::kMaxLineLength + 1);
    EXPECT_TRUE(partial.endsWith(QChar(0x2026)));

    // The first line feed ends the overlong line and with it the dropping, so the next line is
    // read normally.
    log.ingest("yyy\nnächste\n");
    const QStringList lines = log.lines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], partial) << "the rest of the long line is dropped";
    EXPECT_EQ(lines[1], QStringLiteral("nächste"));
    EXPECT_EQ(log.partial(), QString());
}

} // namespace
