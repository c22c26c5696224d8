// The reader under input a well-behaved agent does not write: numbers past 64 bits, usage at
// the limit, a byte-order mark, FIFOs and devices at the path, a long line arriving in pieces.
#include "support/Hermetic.h"
#include "support/SpecialFiles.h"
#include "support/TranscriptFixture.h"
#include "workspace/transcripts/TranscriptReader.h"

#include <QFile>
#include <QJsonArray>

#include <gtest/gtest.h>

#include <limits>

using namespace pontavo;
using namespace pontavo::test;
namespace t = pontavo::test::transcript;

namespace {

// Drives a reader over real files in a temporary directory with input that could stall it,
// overflow its sums or cost it lines. Most tests write or append to a file, call readNew and
// compare item ids, since an id shows both which line and which block came through. Some also look
// at the state kept between reads: open tools, token sums, the remainder and the count of scanned
// bytes. FIFO and device reads run through helpers that return even if the reader hangs.
QStringList ids(const QList<TranscriptItem>& items) {
    QStringList out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
}

// The line with every `placeholder` replaced by `number` as written.
QByteArray withNumber(const t::Line& line, const QByteArray& placeholder, const QByteArray& number) {
    // The number goes in as text because a QJsonValue could not hold it: it would be rounded or
    // lost before the reader saw it.
    QByteArray json = line.json();
    json.replace(placeholder, number);
    return json;
}

constexpr qint64 kMax = std::numeric_limits<qint64>::max();

t::Line withUsageOf(const QString& uuid, const QString& messageID, const QJsonObject& usage) {
    // The content does not matter here; the message id does, since usage is counted once per
    // message and a later line with the same id replaces the earlier figures.
    t::Line l = t::assistant(uuid, "x");
    l.messageID = messageID;
    l.usage = usage;
    l.model = "claude-opus-4-1";
    return l;
}

class TranscriptOddInputTest : public HermeticTest {
protected:
    QString path() const { return tmpDir() + QStringLiteral("/session.jsonl"); }
};

TEST_F(TranscriptOddInputTest, ANumberBeyondSixtyFourBitsStillGivesTheLineItsItems) {
    const t::Line call = t::assistant("a1", QJsonArray{t::toolUse("t1", "Bash", QJsonObject{{"command", "wc -c"}})}, "tool_use");
    t::Line result = t::user("u1", QJsonArray{t::toolResult("t1", "777000777"), t::text("Größe 777000777")});
    // The placeholder stands in fields nobody reads for items and also in the text block, so one
    // replacement tests both the parsing and the text kept as written.
    result.toolUseResult = QJsonObject{{"bytes", 777000777}, {"list", QJsonArray{777000777, 1.5}}};
    // Among these, 18446744073709551615 fits only an unsigned 64-bit integer, the number after it
    // in size fits none, 1e400 is too large for a double and 1e-400 too small.
    for (const char* number : {"18446744073709551616", "-9223372036854775809", "123456789012345678901234567890",
                               "1e400", "-1e400", "1.5e999", "18446744073709551615", "1e-400"}) {
        SCOPED_TRACE(number);
        writeFile(path(), call.json() + withNumber(result, "777000777", number));
        TranscriptReader reader(path());
        const auto items = reader.readNew();
        EXPECT_EQ(ids(items), QStringList({"a1-0", "u1-1"}));
        EXPECT_TRUE(reader.openTools().isEmpty()) << "the result closed its call";
        ASSERT_EQ(items.size(), 2);
        EXPECT_EQ(items[1].text, QStringLiteral("Größe ") + QString::fromLatin1(number)) << "text keeps the number as written";
    }
}

TEST_F(TranscriptOddInputTest, TokenSumsHoldAtTheLimit) {
    // One such value still fits, but two add up to nearly twice the maximum, so a plain sum would
    // overflow; each total must stop at the maximum.
    const QByteArray nearMax = QByteArray::number(kMax - 1);
    const QJsonObject usage = t::usage(111111, 111111, 111111, 111111, 111111);
    writeFile(path(), withNumber(withUsageOf("a1", "m1", usage), "111111", nearMax) +
                          withNumber(withUsageOf("a2", "m2", usage), "111111", nearMax));
    TranscriptReader reader(path());
    reader.readNew();
    const ZRStats& s = reader.stats();
    for (qint64 sum : {s.inputTokens, s.outputTokens, s.cacheReadTokens, s.cacheWriteTokens, s.thinkingTokens, s.contextTokens})
        EXPECT_EQ(sum, kMax);

    // A later usage of the same message replaces its own: the sum stays a count, never negative.
    t::append(path(), withUsageOf("a3", "m2", t::usage(5, 5, 5, 5, 5)).json());
    reader.readNew();
    EXPECT_GE(reader.stats().inputTokens, 0);
    // Each figure of the latest usage is 5, so 15 means three of them make up the context, and
    // that the earlier huge context was replaced, not added to.
    EXPECT_EQ(reader.stats().contextTokens, 15);
}

TEST_F(TranscriptOddInputTest, AByteOrderMarkDoesNotCostTheFirstLine) {
    writeFile(path(), "\xEF\xBB\xBF" + t::lines({t::user("u1", "eins"), t::user("u2", "zwei")}));
    TranscriptReader reader(path());
    EXPECT_EQ(ids(reader.readNew()), QStringList({"u1", "u2"}));

    // Arriving a byte at a time, too; a mark later in the file is no mark.
    writeFile(path(), "");
    TranscriptReader slow(path());
    for (char c : QByteArray("\xEF\xBB\xBF")) {
        t::append(path(), QByteArray(1, c));
        // A mark that has arrived only in part must be neither an item nor an error; the reader
        // has to remember how much of it came before.
        EXPECT_TRUE(slow.readNew().isEmpty());
    }
    t::append(path(), t::user("u1", "eins").json());
    EXPECT_EQ(ids(slow.readNew()), QStringList({"u1"}));
    t::append(path(), "\xEF\xBB\xBF" + t::user("u2", "zwei").json());
    EXPECT_TRUE(slow.readNew().isEmpty());

    // The length is given because the data is binary: eight signature bytes and four more make 12.
    const QByteArray png("\x89PNG\r\n\x1a\nbild", 12);
    const t::Line image = t::user("img", QJsonArray{t::toolResult("t1", QJsonArray{t::imageElement(png)})});
    writeFile(path(), "\xEF\xBB\xBF" + image.json());
    const auto items = TranscriptReader::parseLine(image.json().toStdString());
    ASSERT_EQ(items.size(), 1);
    // The id comes from the line without a mark, while the file starts with one, so the image
    // lookup has to skip the mark by itself.
    EXPECT_EQ(TranscriptReader::imageData(items[0].id, path()), png);
}

TEST_F(TranscriptOddInputTest, AFifoOrADeviceAtThePathGivesNothingAtOnce) {
    ASSERT_TRUE(makeFifo(path()));
    // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would
    // leave the reader waiting for good.
    EXPECT_TRUE(returnsDespiteFifo(path(), [&] { EXPECT_TRUE(TranscriptReader(path()).readNew().isEmpty()); }));
    EXPECT_TRUE(returnsDespiteFifo(path(), [&] { EXPECT_FALSE(TranscriptReader::imageData("u1-0-img0", path())); }));

    const QString device = tmpDir() + QStringLiteral("/zero.jsonl");
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), device));
    // /dev/zero never ends and holds no line break, so reading to the end would use up memory; the
    // bounded child keeps that from taking the test run down.
    EXPECT_TRUE(trueInBoundedChild([&] { return TranscriptReader(device).readNew().isEmpty(); }));
    EXPECT_TRUE(trueInBoundedChild([&] { return !TranscriptReader::imageData("u1-0-img0", device); }));
}

TEST_F(TranscriptOddInputTest, ALongLineAppendedInPiecesIsScannedOnce) {
    const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(3 << 20, 'x');
    struct Case {
        const char* label;
        t::Line line;
    };
    const std::vector<Case> cases = {
        {"image payload", t::user("img", QJsonArray{t::toolResult("t1", QJsonArray{t::imageElement(png)}), t::text("danach")})},
        {"long text", t::user("txt", QString(2 << 20, u'a'))},
    };
    constexpr qsizetype kPiece = 64 * 1024;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        writeFile(path(), t::user("u0", "davor").json());
        TranscriptReader reader(path());
        EXPECT_EQ(ids(reader.readNew()), QStringList({"u0"}));
        const QByteArray line = c.line.json();
        QList<TranscriptItem> items;
        for (qsizetype at = 0; at < line.size(); at += kPiece) {
            t::append(path(), line.mid(at, kPiece));
            // Until the last piece brings the line break there is no complete line, so the items
            // must all come from the final read.
            items += reader.readNew();
        }
        const auto whole = TranscriptReader::parseLine(line.toStdString());
        ASSERT_FALSE(whole.isEmpty());
        EXPECT_EQ(ids(items), ids(whole));
        EXPECT_TRUE(reader.remainder().isEmpty());
        const quint64 size = static_cast<quint64>(QFile(path()).size());
        // Scanning the line again from its start for each piece would add up to over 30 MiB for
        // the 2 MiB text; the limit allows one pass over the file and 64 KiB more.
        EXPECT_LE(reader.scannedBytes(), size + 64 * 1024) << "scanned " << reader.scannedBytes() << " of " << size;
    }
}

} // namespace
