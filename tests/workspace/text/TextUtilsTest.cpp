/*
 * Checks four functions that turn raw values into text for display: Markdown to plain lines,
 * counts to short German numbers, model identifiers to names, and a time to hours, minutes and
 * seconds. The first three run through tables of inputs and expected texts within this process.
 * The time test starts a child process for each locale and changes LC_ALL on the way, which it
 * puts back at the end.
 */
#include "workspace/text/TextUtils.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

using namespace pontavo;

namespace {

struct TextCase {
    const char* name;
    QString input;
    QString expected;
};

TEST(TextUtilsTest, CondenseMarkdownTurnsAnAnswerIntoPlainLines) {
    // A marker needs a space after it, so "-e", "3.f" and "#hashtag" stay. Inside a code fence
    // lines lose their indentation and inline marks but keep a leading #, and an unclosed fence
    // runs to the end. Rules need three marks, so "--" is text. A lone * is dropped, leaving two
    // spaces in "5  3", while a single ~ or the _ in snake_case remains. Runs of blank lines
    // shrink to one and vanish at both ends.
    const std::vector<TextCase> cases = {
        {"block markers", QStringLiteral("# Titel\n\n- eins\n2) zwei\n> Zitat"),
         QStringLiteral("Titel\n\n• eins\n• zwei\nZitat")},
        {"bullets and numbers", QStringLiteral("* a\n+ b\n1. c\n10) d\n-e\n3.f"),
         QStringLiteral("• a\n• b\n• c\n• d\n-e\n3.f")},
        {"code fence", QStringLiteral("Text\n```swift\n    let *x* = `y`\n  # kein Titel\n```\nEnde"),
         QStringLiteral("Text\nlet x = y\n# kein Titel\nEnde")},
        {"unclosed code block", QStringLiteral("```\n# bleibt\n- bleibt auch"),
         QStringLiteral("# bleibt\n- bleibt auch")},
        {"rules and tables", QStringLiteral("a\n---\n***\n| a | b |\n|---|:-:|\n--\n_ _ _\nb"),
         QStringLiteral("a\n| a | b |\n--\nb")},
        {"blank runs", QStringLiteral("\n\n  eins\n\n\n\n\nzwei\n \n\t\n"), QStringLiteral("eins\n\nzwei")},
        {"underscores", QStringLiteral("Nutze __init__ und snake_case"), QStringLiteral("Nutze init und snake_case")},
        {"inline markup",
         QStringLiteral("**fett** und *kursiv*, `code`, [Link](https://example.org), ~~weg~~, \\[x\\] und &amp;"),
         QStringLiteral("fett und kursiv, code, Link, weg, [x] und &")},
        {"emphasis over lines", QStringLiteral("**fett\nüber Zeilen** ok"), QStringLiteral("fett\nüber Zeilen ok")},
        {"one quote level", QStringLiteral("> > doppelt"), QStringLiteral("> doppelt")},
        {"lone markers stay text", QStringLiteral("Preis: 5 * 3 ~ 15\n#hashtag"),
         QStringLiteral("Preis: 5  3 ~ 15\n#hashtag")},
        {"indent and spaces", QStringLiteral("   eingerückt  \n\u00a0geschützt\u00a0"),
         QStringLiteral("eingerückt\ngeschützt")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(condenseMarkdown(c.input), c.expected) << c.name;
    }
}

TEST(TextUtilsTest, CompactCountInGerman) {
    const QLocale german(QLocale::German);
    // Below 10000 the number is written in full, and so is -12345. Thousands are cut, not rounded:
    // 999999 gives 999, so "1.000 Tsd." cannot arise. Millions are rounded to one decimal with an
    // exact tie going to the even digit: 1.25 gives 1,2, but 1.250001 gives 1,3.
    const std::vector<std::pair<qint64, QString>> cases = {
        {0, QStringLiteral("0")},
        {950, QStringLiteral("950")},
        {9999, QStringLiteral("9.999")},
        {-12345, QStringLiteral("-12.345")},
        {10000, QStringLiteral("10 Tsd.")},
        {10999, QStringLiteral("10 Tsd.")},
        {999999, QStringLiteral("999 Tsd.")},
        {1000000, QStringLiteral("1,0 Mio.")},
        {1250000, QStringLiteral("1,2 Mio.")},
        {1350000, QStringLiteral("1,4 Mio.")},
        {1250001, QStringLiteral("1,3 Mio.")},
        {1234567890, QStringLiteral("1.234,6 Mio.")},
    };
    for (const auto& [n, expected] : cases) {
        EXPECT_EQ(compactCount(n, german), expected) << n;
    }
}

TEST(TextUtilsTest, ModelDisplayNames) {
    // Parts are split at hyphens and empty ones skipped. Numbers after the first number join it
    // with a dot, and words after it are dropped: in 4, 5[1m], 7 the middle part is no number,
    // which leaves 4.7. "4\n" and a number too large to convert count as words, so the number
    // behind them follows after a space. Empty input gives a dash, but a bare "claude-" gives
    // empty text.
    const std::vector<TextCase> cases = {
        {"empty", QString(), QStringLiteral("–")},
        {"plan mode", QStringLiteral("opusplan"), QStringLiteral("Opus + Sonnet")},
        {"versioned", QStringLiteral("claude-opus-4-1"), QStringLiteral("Opus 4.1")},
        {"dated", QStringLiteral("claude-sonnet-4-5-20250929"), QStringLiteral("Sonnet 4.5.20250929")},
        {"prefix only", QStringLiteral("claude-"), QString()},
        {"no version", QStringLiteral("sonnet"), QStringLiteral("Sonnet")},
        {"case and empty parts", QStringLiteral("OPUS-x--4"), QStringLiteral("Opus X 4")},
        {"words after version dropped", QStringLiteral("claude-haiku-4-5[1m]-7"), QStringLiteral("Haiku 4.7")},
        {"signed part", QStringLiteral("claude-opus-+4"), QStringLiteral("Opus +4")},
        {"line feed is no number", QStringLiteral("opus-4\n-5"), QStringLiteral("Opus 4\n 5")},
        {"overflow is a word", QStringLiteral("opus-99999999999999999999-1"),
         QStringLiteral("Opus 99999999999999999999 1")},
        {"case-sensitive plan", QStringLiteral("OpusPlan"), QStringLiteral("Opusplan")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(modelDisplayName(c.input), c.expected) << c.name;
    }
}

// The system's locale is read once per process, so each one is tried in a process of its own.
TEST(TextUtilsTest, TimesOfDayAreHoursMinutesAndSecondsInEveryLocale) {
    // This style runs the test program anew for each EXPECT_EXIT, where a plain fork would inherit
    // a locale this process may have read already.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QByteArray saved = qgetenv("LC_ALL");
    for (const char* locale : {"de_DE.UTF-8", "es_ES.UTF-8", "en_US.UTF-8", "ar_EG.UTF-8", "C"}) {
        SCOPED_TRACE(locale);
        // Has to come before EXPECT_EXIT, as the child takes over the environment at its start.
        qputenv("LC_ALL", locale);
        // The block runs in the child. Its text goes to stderr because that is what the pattern is
        // matched against, and the exit code reports the exact comparison. The single-digit values
        // require leading zeros.
        EXPECT_EXIT(
            {
                const QString text = timeOfDay(QDateTime(QDate(2026, 1, 5), QTime(9, 5, 3)));
                std::fprintf(stderr, "[%s]", text.toUtf8().constData());
                std::exit(text == u"09:05:03" ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "\\[09:05:03\\]");
    }
    // A variable that was not set is removed again, since an empty LC_ALL would be a different
    // state for later tests.
    if (saved.isNull()) qunsetenv("LC_ALL");
    else qputenv("LC_ALL", saved);
}

} // namespace
