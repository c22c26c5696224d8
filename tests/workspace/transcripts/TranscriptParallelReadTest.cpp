// A large read parses its lines on several threads and applies them in file order, and a lazy
// read builds only the items asked for: both must give exactly what the serial read gives,
// item for item and in every piece of state.
#include "platform/async/Clock.h"
#include "support/Hermetic.h"
#include "support/TranscriptFixture.h"
#include "workspace/transcripts/TranscriptReader.h"

#include <QFile>
#include <QJsonArray>

#include <gtest/gtest.h>

#include <random>

using namespace pontavo;
namespace t = pontavo::test::transcript;

namespace {

// Transcript lines of every kind whose outcome depends on earlier lines: turns that end and
// clear open calls, prompts answered later, edits of one file and a later "created" result,
// repeated mid-turn messages, usage of one message counted again, branch and model changes,
// screenshots long enough for the long-line scan, sidechain lines, broken and empty lines, and
// texts that a lazy read must judge empty or the machine's own on their bytes as the full read
// does on the converted text.
class Generator {
public:
    Generator(unsigned seed, QString sourceFile) : m_rng(seed), m_source(std::move(sourceFile)) {}

    QByteArray line() {
        const int n = m_n++;
        const QString id = QStringLiteral("t%1").arg(n);
        const QString uuid = QStringLiteral("u%1").arg(n);
        switch (pick(15)) {
        case 0: return t::user(uuid, QStringLiteral("Bitte baue Schritt %1").arg(n)).json();
        case 1: {
            auto l = t::assistant(uuid, QJsonArray{t::text(QStringLiteral("Ich prüfe %1").arg(n)),
                                                   t::toolUse(id, QStringLiteral("Bash"), {{"command", command()}})},
                                  QStringLiteral("tool_use"));
            return usage(l).json();
        }
        case 2: return t::user(uuid, QJsonArray{t::toolResult(earlier(), QStringLiteral("fertig"))}).json();
        case 3: {
            QJsonObject input{{"file_path", m_source},
                              {"old_string", QStringLiteral("    let value = compute()")},
                              {"new_string", QStringLiteral("    let value = compute()\n    log(value)")}};
            auto l = t::assistant(uuid, QJsonArray{t::toolUse(id, QStringLiteral("Edit"), input)}, QStringLiteral("tool_use"));
            return usage(l).json();
        }
        case 4: {
            QJsonObject input{{"file_path", m_source + QStringLiteral(".neu")}, {"content", QStringLiteral("a\nb\n")}};
            return t::assistant(uuid, QJsonArray{t::toolUse(id, QStringLiteral("Write"), input)}, QStringLiteral("tool_use")).json();
        }
        case 5: return t::user(uuid, QJsonArray{t::toolResult(earlier(), QStringLiteral("File created successfully at: x"))}).json();
        case 6:
            return t::assistant(uuid, QJsonArray{t::askUserQuestion(id, {{QStringLiteral("Welche Farbe?"), {"Rot", "Blau"}}})},
                                QStringLiteral("tool_use"))
                .json();
        case 7: return t::assistant(uuid, QJsonArray{t::toolUse(id, QStringLiteral("ExitPlanMode"))}, QStringLiteral("tool_use")).json();
        case 8: return t::midTurn(uuid, {t::midTurnText(QStringLiteral("Auch Doku %1").arg(pick(2)))}).json();
        case 9: {
            // A screenshot: past the long-line size, so its payload is scanned apart.
            const QByteArray png(13'000 + int(pick(8'000)), char('A' + pick(26)));
            return t::user(uuid, QJsonArray{t::toolResult(earlier(), QJsonArray{t::textElement("Bild"), t::imageElement(png)})}).json();
        }
        case 10: {
            auto l = t::assistant(uuid, QJsonArray{t::text(QStringLiteral("Fertig"))});
            l.gitBranch = pick(2) ? QStringLiteral("main") : QStringLiteral("feature/%1").arg(n);
            return usage(l).json();
        }
        case 11: {
            auto l = t::assistant(uuid, QJsonArray{t::toolUse(id, QStringLiteral("Read"))}, QStringLiteral("tool_use"));
            l.sidechain = true;
            l.timestamp.clear(); // the call's start comes from the clock
            return l.json();
        }
        case 12: return pick(2) ? QByteArray("{\"type\":\"user\",\"message\":\n") : QByteArray("\n");
        case 13: {
            // Blank in other scripts' spaces, machine texts behind spaces, text behind spaces.
            static const QString texts[] = {QStringLiteral(" \u3000\u00A0\t\n"), QStringLiteral("\u2028\u2029"), QStringLiteral("\u3000<command-name>"),
                                            QStringLiteral(" [Image: source: a.png]"), QStringLiteral("\u00A0Hallo\u00A0"), QStringLiteral("\u200B"),
                                            QStringLiteral("\u0085x")};
            const QString& t = texts[pick(std::size(texts))];
            switch (pick(3)) {
            case 0: return t::user(uuid, t).json();
            case 1: return t::user(uuid, QJsonArray{t::text(t)}).json();
            default: return t::assistant(uuid, QJsonArray{t::thinking(t), t::text(t)}, QStringLiteral("tool_use")).json();
            }
        }
        default: return t::user(uuid, QStringLiteral("[Request interrupted by user]")).json();
        }
    }

private:
    unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(m_rng); }
    QString earlier() { return QStringLiteral("t%1").arg(m_n > 1 ? pick(unsigned(m_n - 1)) : 0); }
    QString command() { return pick(3) ? QStringLiteral("swift build") : QStringLiteral("git commit -m x"); }
    t::Line usage(t::Line l) {
        // Messages spread over several lines: the latest usage of a message counts.
        l.messageID = QStringLiteral("msg_%1").arg(pick(40));
        l.model = pick(4) ? QStringLiteral("claude-sonnet-4-5") : QStringLiteral("claude-opus-4-1");
        l.usage = t::usage(pick(1000), pick(1000), pick(50'000), pick(900));
        return l;
    }

    std::mt19937 m_rng;
    QString m_source;
    int m_n = 0;
};

void expectSameState(const TranscriptReader& parallel, const TranscriptReader& serial) {
    EXPECT_EQ(parallel.stats(), serial.stats());
    EXPECT_EQ(parallel.usageMessageCount(), serial.usageMessageCount());
    EXPECT_EQ(parallel.openPrompts(), serial.openPrompts());
    EXPECT_EQ(parallel.openTools(), serial.openTools());
    EXPECT_EQ(parallel.hasOpenChanges(), serial.hasOpenChanges());
    EXPECT_EQ(parallel.turnInProgress(), serial.turnInProgress());
    EXPECT_EQ(parallel.lastMidTurnText(), serial.lastMidTurnText());
    EXPECT_EQ(parallel.offset(), serial.offset());
    EXPECT_EQ(parallel.remainder(), serial.remainder());
    EXPECT_EQ(parallel.scannedBytes(), serial.scannedBytes());
}

class TranscriptParallelReadTest : public pontavo::test::HermeticTest {};

TEST_F(TranscriptParallelReadTest, GivesTheSerialReadsItemsAndState) {
    struct Case {
        const char* name;
        size_t window;
        int threads;
        bool byteOrderMark;
    };
    // Windows far smaller than a screenshot line make lines cross window and piece borders.
    const Case cases[] = {{"small windows", 4096, 3, false},
                          {"windows of several lines", 64 * 1024, 4, true},
                          {"one window for all", 16u << 20, 8, false}};
    const QString source = writeFile(tmpDir() + QStringLiteral("/Model.swift"),
                                     "struct A {\n    let value = compute()\n    log(value)\n    return value\n}\n");
    const ManualClock clock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = tmpDir() + QStringLiteral("/%1.jsonl").arg(c.threads);
        Generator lines(unsigned(c.threads), source);
        QByteArray start = c.byteOrderMark ? QByteArray("\xEF\xBB\xBF") : QByteArray();
        while (start.size() < 2'000'000) start += lines.line();
        // The read ends inside a line, a screenshot's.
        const QByteArray screenshot = t::user("shot", QJsonArray{t::toolResult("t1", QJsonArray{t::imageElement(QByteArray(50'000, 'x'))})}).json();
        writeFile(path, start + screenshot.left(30'000));

        TranscriptReader parallel(path);
        parallel.setParallelism({.from = 0, .window = c.window, .threads = c.threads});
        TranscriptReader lazy = parallel;
        TranscriptReader serial(path);
        serial.setParallelism({.threads = 1});
        const auto items = parallel.readNew(clock);
        ASSERT_GT(items.size(), 500);
        const auto serialItems = serial.readNew(clock);
        EXPECT_EQ(items, serialItems);
        expectSameState(parallel, serial);
        const TranscriptReader::LazyItems counted = lazy.readNewLazily(clock);
        ASSERT_EQ(counted.size(), serialItems.size());
        EXPECT_EQ(counted.build(counted.size() - 40, counted.size()), serialItems.mid(serialItems.size() - 40));
        EXPECT_EQ(counted.build(0, counted.size()), serialItems);
        expectSameState(lazy, serial);

        // All carry on alike from the unfinished line.
        QByteArray more = screenshot.mid(30'000);
        for (int i = 0; i < 50; ++i) more += lines.line();
        t::append(path, more);
        const auto moreItems = serial.readNew(clock);
        EXPECT_EQ(parallel.readNew(clock), moreItems);
        expectSameState(parallel, serial);
        EXPECT_EQ(lazy.readNewLazily(clock).build(0, moreItems.size()), moreItems);
        expectSameState(lazy, serial);
    }
}

// The items are built from the lines read again: a file rewritten in place since then gives
// fewer of them, never others.
TEST_F(TranscriptParallelReadTest, ALazyReadOfAFileRewrittenSinceBuildsOnlyWhatItStillFinds) {
    const QString path = tmpDir() + QStringLiteral("/session.jsonl");
    const QByteArray first = t::user("u1", "eins").json(), second = t::assistant("a1", QJsonArray{t::text("zwei")}).json();
    writeFile(path, first + second);
    TranscriptReader reader(path);
    const TranscriptReader::LazyItems items = reader.readNewLazily();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(reader.stats().turns, 1);
    EXPECT_TRUE(reader.readNewLazily().size() == 0);

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.seek(first.size()));
    file.write(QByteArray(second.size() - 1, ' ') + "\n");
    file.close();
    const auto built = items.build(0, 2);
    ASSERT_EQ(built.size(), 1);
    EXPECT_EQ(built.first().id, "u1");
    EXPECT_EQ(built.first().text, "eins");
    EXPECT_TRUE(items.build(1, 2).isEmpty());
}

} // namespace
