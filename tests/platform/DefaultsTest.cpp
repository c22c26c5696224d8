/*
 * Exercises a typed key-value store on disk, mostly by writing through one Defaults object and
 * reading through a second one on the same path, which stands for a restart or another process.
 * Small values share one file; a large one moves to a file named after its key in a folder beside
 * it. A write first takes in what others have stored, then replaces the file, or leaves it alone
 * if the value is already there. Damaged files are copied aside and reported in the debug log.
 * Link counts and inode numbers tell the tests whether a file was replaced.
 */
#include "platform/DebugLog.h"
#include "platform/Defaults.h"
#include "support/Hermetic.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <limits>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace pontavo;
using namespace pontavo::test;

namespace {

class DefaultsTest : public HermeticTest {};

TEST_F(DefaultsTest, ValuesKeepTheirTypesAcrossAReopen) {
    const QString file = root() + QStringLiteral("/d/defaults");
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(1'700'000'000'123, Qt::UTC);
    {
        Defaults d(file);
        d.set(QStringLiteral("s"), QStringLiteral("Grüße"));
        // Five bytes with the length given, since the first is zero and would otherwise end the
        // array.
        d.set(QStringLiteral("b"), QByteArray("\x00\x01raw", 5));
        d.set(QStringLiteral("i"), 42);
        d.set(QStringLiteral("r"), 2.5);
        d.set(QStringLiteral("f"), true);
        d.set(QStringLiteral("t"), when);
        d.set(QStringLiteral("a"), QStringList{QStringLiteral("x"), QStringLiteral("y")});
        d.set(QStringLiteral("m"), QVariantMap{{QStringLiteral("k"), 1}, {QStringLiteral("n"), QStringLiteral("v")}});
    }
    // The writing object is gone by now, so the values below can come from the file alone.
    Defaults d(file);
    EXPECT_EQ(d.string(QStringLiteral("s")), QStringLiteral("Grüße"));
    EXPECT_EQ(d.data(QStringLiteral("b")), QByteArray("\x00\x01raw", 5));
    EXPECT_EQ(d.integer(QStringLiteral("i")), 42);
    EXPECT_EQ(d.real(QStringLiteral("r")), 2.5);
    EXPECT_EQ(d.boolean(QStringLiteral("f")), true);
    EXPECT_EQ(d.date(QStringLiteral("t")), when);
    EXPECT_EQ(d.stringArray(QStringLiteral("a")), (QStringList{QStringLiteral("x"), QStringLiteral("y")}));
    const auto m = d.dictionary(QStringLiteral("m"));
    ASSERT_TRUE(m);
    // Stored as an int and read back as a 64-bit integer: integers have one width in the store,
    // inside a dictionary as well.
    EXPECT_EQ(m->value(QStringLiteral("k")).typeId(), QMetaType::LongLong);
    EXPECT_EQ(m->value(QStringLiteral("n")).toString(), QStringLiteral("v"));
    EXPECT_EQ(QFileInfo(file).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions{});
}

// Every write replaces the file: a second name linked to it before tells whether it was rewritten.
TEST_F(DefaultsTest, SettingTheValueAKeyHasWritesNothing) {
    const QString file = root() + QStringLiteral("/d/defaults");
    const QByteArray keep = QFile::encodeName(root() + QStringLiteral("/d/kept"));
    Defaults d(file);
    // Gives the current file a second name, which raises its link count to 2. The old name is
    // removed first, and that fails harmlessly when there is none yet. The file has to exist
    // already.
    const auto mark = [&] {
        ::unlink(keep.constData());
        return ::link(QFile::encodeName(file).constData(), keep.constData()) == 0;
    };
    // A replaced file is a new one with a single name, so a count of 1 means that a write took
    // place, and 2 that the marked file is still in place.
    const auto rewritten = [&] {
        struct stat st {};
        return ::stat(QFile::encodeName(file).constData(), &st) == 0 && st.st_nlink == 1;
    };
    struct Case {
        const char* name;
        QVariant value;
        QVariant other; // of another type with an equal value, or simply different
    };
    // QVariant compares numbers by value, so 1, 1.0 and true count as equal there. The store has
    // to compare types too, down into nested values, or the change from 1 to 1.0 would be lost.
    const std::vector<Case> cases{
        {"text", QStringLiteral("a"), QStringLiteral("b")},
        {"integer and real", 1, 1.0},
        {"integer and boolean", 1, true},
        {"list", QStringList{"x", "y"}, QStringList{"x"}},
        {"dictionary with a nested real", QVariantMap{{"k", 1}}, QVariantMap{{"k", 1.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d.set(QStringLiteral("k"), c.value);
        ASSERT_TRUE(mark());
        d.set(QStringLiteral("k"), c.value);
        // A new object has made no write of its own, so it can skip this one just by comparing
        // with what the file holds.
        Defaults(file).set(QStringLiteral("k"), c.value); // another process's store as well
        EXPECT_FALSE(rewritten());
        d.set(QStringLiteral("k"), c.other);
        EXPECT_TRUE(rewritten());
        // The writer and a fresh reader have to agree on the type, so the change of type has
        // reached the disk.
        EXPECT_EQ(Defaults(file).value(QStringLiteral("k")).typeId(), d.value(QStringLiteral("k")).typeId());
    }
    d.set(QStringLiteral("gone"), 1);
    d.remove(QStringLiteral("gone"));
    ASSERT_TRUE(mark());
    // The key is already gone, so a second removal has nothing to write.
    d.remove(QStringLiteral("gone"));
    EXPECT_FALSE(rewritten());
}

TEST_F(DefaultsTest, AValueOfTheWrongTypeReadsAsAbsent) {
    Defaults d(root() + QStringLiteral("/defaults"));
    d.set(QStringLiteral("text"), QStringLiteral("12"));
    d.set(QStringLiteral("number"), 12);
    d.set(QStringLiteral("flag"), false);
    d.set(QStringLiteral("mixed"), QVariantList{QStringLiteral("a"), 1});

    // These getters check the type and do not convert: the text "12" is no integer and the number
    // 12 no boolean. The one widening allowed is from integer to real.
    EXPECT_FALSE(d.integer(QStringLiteral("text")));
    EXPECT_FALSE(d.boolean(QStringLiteral("number")));
    EXPECT_FALSE(d.string(QStringLiteral("number")));
    EXPECT_FALSE(d.data(QStringLiteral("text")));
    EXPECT_FALSE(d.date(QStringLiteral("text")));
    EXPECT_FALSE(d.array(QStringLiteral("text")));
    EXPECT_FALSE(d.dictionary(QStringLiteral("mixed")));
    // A single element that is not a string makes the whole list read as absent instead of being
    // left out or converted.
    EXPECT_FALSE(d.stringArray(QStringLiteral("mixed")));
    EXPECT_FALSE(d.integer(QStringLiteral("missing")));
    EXPECT_EQ(d.real(QStringLiteral("number")), 12.0) << "an integer is also a number";
    EXPECT_FALSE(d.integer(QStringLiteral("flag")));
}

TEST_F(DefaultsTest, ConvertibleToBool) {
    Defaults d(root() + QStringLiteral("/defaults"));
    // Numbers are true unless zero, and 0.5 counts as true, so it is not cut to an integer first.
    // Text has to be a known word; other text and bytes give no value rather than false.
    const std::vector<std::pair<QVariant, std::optional<bool>>> cases = {
        {true, true},       {false, false},          {1, true},
        {0, false},         {0.5, true},             {QStringLiteral("YES"), true},
        {QStringLiteral("true"), true}, {QStringLiteral("no"), false}, {QStringLiteral("vielleicht"), std::nullopt},
        {QByteArray("1"), std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        d.set(QStringLiteral("k"), value);
        EXPECT_EQ(d.convertibleToBool(QStringLiteral("k")), expected) << value.toString().toStdString();
    }
    d.remove(QStringLiteral("k"));
    EXPECT_EQ(d.convertibleToBool(QStringLiteral("k")), std::nullopt);
}

TEST_F(DefaultsTest, ConvertibleToInteger) {
    Defaults d(root() + QStringLiteral("/defaults"));
    constexpr qint64 max = std::numeric_limits<qint64>::max();
    constexpr qint64 min = std::numeric_limits<qint64>::min();
    // Reals are cut toward zero, so -7.9 gives -7, and clamped at the ends of the range, but
    // infinity and NaN give 0. Text may start with spaces and a sign and is read up to the first
    // character that is not a digit, so "  +25 Sekunden" gives 25; too many digits clamp as well.
    const std::vector<std::pair<QVariant, qint64>> cases = {
        {qint64(-3), -3},
        {-7.9, -7},
        {1e300, max},
        {-1e300, min},
        {std::numeric_limits<double>::infinity(), 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {true, 1},
        {QStringLiteral("  +25 Sekunden"), 25},
        {QStringLiteral("-99999999999999999999"), min},
        {QStringLiteral("bald"), 0},
        {QByteArray("12"), 0},
    };
    for (const auto& [value, expected] : cases) {
        d.set(QStringLiteral("k"), value);
        EXPECT_EQ(d.convertibleToInteger(QStringLiteral("k")), expected) << value.toString().toStdString();
    }
    d.remove(QStringLiteral("k"));
    // Just a missing key gives no value. A value that cannot be read as a number gives 0, unlike
    // in convertibleToBool, where unknown text gives no value.
    EXPECT_EQ(d.convertibleToInteger(QStringLiteral("k")), std::nullopt);
}

TEST_F(DefaultsTest, RemoveAndGarbledFile) {
    const QString file = root() + QStringLiteral("/defaults");
    {
        Defaults d(file);
        d.set(QStringLiteral("a"), 1);
        d.remove(QStringLiteral("a"));
    }
    EXPECT_FALSE(Defaults(file).contains(QStringLiteral("a")));
    writeFile(file, "not a defaults file");
    // An unreadable file acts like an empty store and does not block later writes.
    Defaults garbled(file);
    EXPECT_FALSE(garbled.contains(QStringLiteral("a")));
    garbled.set(QStringLiteral("b"), 2);
    EXPECT_EQ(Defaults(file).integer(QStringLiteral("b")), 2);
}

// A file holding "a" = "kept" and "deep" = a list nested `depth` levels, in the file's own form.
QByteArray nestedFile(int depth) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // The layout of a streamed QVariant depends on the stream version, so the hand-written bytes
    // below fit just this one.
    out.setVersion(QDataStream::Qt_6_4);
    // The third number is the map's entry count, followed by its keys and values. "a" comes before
    // "deep", so it has been read by the time the reader meets the nested value.
    out << quint32(0x50445446) << quint32(1) << quint32(2) << QStringLiteral("a") << QVariant(QStringLiteral("kept"))
        << QStringLiteral("deep");
    // A streamed QVariant is its type id, a null flag and the value, and a list is its count and
    // its elements. Each round opens a list of one element, so a depth of 3 stands for [[[7]]].
    // Writing the bytes directly avoids building and streaming 100,000 nested variants, which
    // would itself recurse that deep.
    for (int i = 0; i < depth; ++i) out << quint32(QMetaType::QVariantList) << qint8(0) << quint32(1);
    out << QVariant(qint64(7));
    return bytes;
}

TEST_F(DefaultsTest, ADamagedFileKeepsWhatCanBeReadAndACopyOfItself) {
    const QString file = configHome() + QStringLiteral("/defaults");
    const QString log = root() + QStringLiteral("/host.log");
    DebugLog::shared().enable(log);
    {
        Defaults d(file);
        // The numbers are padded to two digits so that text order is number order. Maps are
        // written in key order, which puts key51 last.
        for (int i = 0; i < 52; ++i) d.set(QStringLiteral("key%1").arg(i, 2, 10, QChar(u'0')), QStringLiteral("v%1").arg(i));
    }
    QByteArray whole = readFile(file);
    struct Case {
        const char* label;
        QByteArray content;
        QStringList kept;
        QStringList lost;
    };
    // Cutting 10 bytes from the end hits key51 and nothing before it: its text "v51" alone takes 4
    // bytes for the length and 6 for the characters. In the nested file "a" has to survive
    // although "deep" is given up.
    const std::vector<Case> cases = {
        {"cut by 10 bytes", whole.left(whole.size() - 10), {QStringLiteral("key00"), QStringLiteral("key50")},
         {QStringLiteral("key51")}},
        {"nested 100000 deep", nestedFile(100'000), {QStringLiteral("a")}, {QStringLiteral("deep")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Copies from the case before would spoil the count of one below.
        for (const QString& old : QDir(configHome()).entryList({QStringLiteral("defaults.damaged-*")})) QFile::remove(configHome() + u'/' + old);
        writeFile(file, c.content);
        {
            Defaults d(file);
            for (const QString& key : c.kept) EXPECT_TRUE(d.contains(key)) << key.toStdString();
            for (const QString& key : c.lost) EXPECT_FALSE(d.contains(key)) << key.toStdString();
            // This write replaces the damaged file, so it has to carry over the keys that could be
            // read. They are checked again through a new object.
            d.set(QStringLiteral("after"), 1);
        }
        const QStringList copies = QDir(configHome()).entryList({QStringLiteral("defaults.damaged-*")});
        ASSERT_EQ(copies.size(), 1) << copies.join(u' ').toStdString();
        // The copy has to hold the damaged bytes unchanged, since it is the one place where the
        // lost part still exists after the write.
        EXPECT_EQ(readFile(configHome() + u'/' + copies[0]), c.content);
        Defaults reopened(file);
        for (const QString& key : c.kept) EXPECT_TRUE(reopened.contains(key)) << key.toStdString();
        EXPECT_EQ(reopened.integer(QStringLiteral("after")), 1);
    }
    // One report for each of the two cases. The reopened store adds none, because by then the file
    // has been written anew.
    EXPECT_EQ(readFile(log).count("is damaged"), 2) << readFile(log).toStdString();

    // A deep value within reason still reads.
    QVariant nested = QStringLiteral("innen");
    // 50 levels have to pass and 100,000 must not, so the reader's limit on depth has to lie
    // between them.
    for (int i = 0; i < 50; ++i) nested = QVariantList{nested};
    Defaults(file).set(QStringLiteral("nested"), nested);
    EXPECT_EQ(Defaults(file).value(QStringLiteral("nested")), nested);
}

TEST_F(DefaultsTest, WritersOnOneFileKeepEachOthersKeys) {
    const QString file = root() + QStringLiteral("/defaults");
    // Both objects are opened before either writes, so neither has the other's keys in memory. A
    // write that saved just its own view would drop them.
    Defaults a(file);
    Defaults b(file);
    b.set(QStringLiteral("fromB"), 1);
    b.set(QStringLiteral("removedByA"), 1);
    a.set(QStringLiteral("fromA"), 2);
    a.remove(QStringLiteral("removedByA"));
    EXPECT_EQ(a.integer(QStringLiteral("fromB")), 1) << "a write takes in what is on disk";
    Defaults after(file);
    EXPECT_EQ(after.integer(QStringLiteral("fromA")), 2);
    EXPECT_EQ(after.integer(QStringLiteral("fromB")), 1);
    // A key that was removed on purpose must not return when the stores are merged.
    EXPECT_FALSE(after.contains(QStringLiteral("removedByA")));

    // At the same time, as two processes would.
    std::vector<std::thread> writers;
    for (const QString& prefix : {QStringLiteral("x"), QStringLiteral("y")}) {
        // Each thread has a Defaults object of its own, as a process would, so the writers meet at
        // the file and not in shared memory. Path and prefix are copied because the loop variable
        // ends before the threads do.
        writers.emplace_back([file, prefix] {
            Defaults own(file);
            for (int i = 0; i < 40; ++i) own.set(prefix + QString::number(i), i);
        });
    }
    for (auto& w : writers) w.join();
    Defaults both(file);
    for (int i = 0; i < 40; ++i) {
        EXPECT_TRUE(both.contains(QStringLiteral("x%1").arg(i)) && both.contains(QStringLiteral("y%1").arg(i))) << i;
    }
}

// A per-session table as the publisher keeps one: far past the size kept in the shared file.
QVariantMap sessionTable(int sessions, qint64 value) {
    QVariantMap table;
    // The start value shifts each entry. Two tables with the same count but different start values
    // have the same keys and differ in each value, which lets the tests tell versions apart.
    for (int i = 0; i < sessions; ++i) table.insert(QStringLiteral("session-%1").arg(i, 5, 10, QChar(u'0')), value + i);
    return table;
}

// Gives 0 when there is no such file. A write puts a new file in place of the old one, so an
// unchanged number means that the file was left alone.
quint64 inodeOf(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? quint64(st.st_ino) : 0;
}

TEST_F(DefaultsTest, ALargeTableHasAFileOfItsOwnThatSmallWritesLeaveAlone) {
    const QString file = root() + QStringLiteral("/defaults");
    const QString table = file + QStringLiteral(".d/publishedEnds");
    {
        Defaults d(file);
        d.set(QStringLiteral("publishedEnds"), sessionTable(5000, 100));
        d.set(QStringLiteral("hostChangeToken"), QByteArray(70, 't'));
        const quint64 tableFile = inodeOf(table);
        ASSERT_NE(tableFile, 0u);
        EXPECT_LT(QFileInfo(file).size(), Defaults::kApartSize) << "the table is not in the shared file";
        // The last of the three values is 70 times 'c', which the next step writes again as the
        // value already there.
        for (int i = 0; i < 3; ++i) d.set(QStringLiteral("hostChangeToken"), QByteArray(70, char('a' + i)));
        EXPECT_EQ(inodeOf(table), tableFile) << "a small write leaves the table's file as it is";

        // Taken after the small writes, as each of them has replaced the shared file.
        const quint64 sharedFile = inodeOf(file);
        d.set(QStringLiteral("hostChangeToken"), QByteArray(70, 'c'));
        d.set(QStringLiteral("publishedEnds"), sessionTable(5000, 100));
        EXPECT_EQ(inodeOf(file), sharedFile) << "the same value again writes nothing";
        EXPECT_EQ(inodeOf(table), tableFile);
        // Goes through an empty value and a real before the integer, so the last write follows an
        // equal number of another type and must still take effect.
        d.set(QStringLiteral("hostChangeToken"), QVariant());
        d.set(QStringLiteral("hostChangeToken"), 1.0);
        d.set(QStringLiteral("hostChangeToken"), 1);
        EXPECT_EQ(d.integer(QStringLiteral("hostChangeToken")), 1) << "a real 1.0 and an integer 1 are not the same";
    }
    {
        Defaults d(file);
        EXPECT_EQ(d.dictionary(QStringLiteral("publishedEnds")), sessionTable(5000, 100));
        EXPECT_EQ(d.integer(QStringLiteral("hostChangeToken")), 1);
        EXPECT_EQ(QFileInfo(table).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions{});
        // Removing the key has to delete its own file too, not just its entry in the shared one.
        d.remove(QStringLiteral("publishedEnds"));
    }
    EXPECT_FALSE(QFileInfo::exists(table));
    EXPECT_FALSE(Defaults(file).contains(QStringLiteral("publishedEnds")));
}

// The shared file as it was written before large values had files of their own.
TEST_F(DefaultsTest, AStoredFileWithLargeTablesIsReadAndTheyMoveOutOnTheNextWrite) {
    const QString file = root() + QStringLiteral("/defaults");
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_6_4);
        const QVariantMap values{{QStringLiteral("hostModelSettings"), sessionTable(3000, 7)},
                                 {QStringLiteral("publishingPaused"), true}};
        // The older form: the same two leading numbers as in nestedFile, then the whole map in one
        // piece, large table included.
        out << quint32(0x50445446) << quint32(1) << values;
    }
    writeFile(file, bytes);
    Defaults d(file);
    EXPECT_EQ(d.dictionary(QStringLiteral("hostModelSettings")), sessionTable(3000, 7));
    // The write concerns another, small key. It still moves the large table to a file of its own,
    // which brings the shared file below kApartSize.
    d.set(QStringLiteral("hostChangeToken"), QByteArray("t"));
    EXPECT_LT(QFileInfo(file).size(), Defaults::kApartSize);
    EXPECT_TRUE(QFileInfo::exists(file + QStringLiteral(".d/hostModelSettings")));
    Defaults reopened(file);
    EXPECT_EQ(reopened.dictionary(QStringLiteral("hostModelSettings")), sessionTable(3000, 7));
    EXPECT_EQ(reopened.boolean(QStringLiteral("publishingPaused")), true);
    EXPECT_EQ(reopened.data(QStringLiteral("hostChangeToken")), QByteArray("t"));
}

TEST_F(DefaultsTest, WritersOfLargeTablesKeepEachOthersValues) {
    const QString file = root() + QStringLiteral("/defaults");
    Defaults a(file);
    Defaults b(file);
    b.set(QStringLiteral("tableB"), sessionTable(1000, 1));
    // a has never read tableB, and its own small write is what makes it look at the disk again.
    a.set(QStringLiteral("small"), 1);
    EXPECT_EQ(a.dictionary(QStringLiteral("tableB")), sessionTable(1000, 1)) << "a write takes in the others' tables";
    // The same keys with new values: a already holds a version of this table and has to notice
    // that the file has changed since.
    b.set(QStringLiteral("tableB"), sessionTable(1000, 2));
    a.set(QStringLiteral("small"), 2);
    EXPECT_EQ(a.dictionary(QStringLiteral("tableB")), sessionTable(1000, 2)) << "and their newer versions";
    a.set(QStringLiteral("tableA"), sessionTable(1000, 1));
    b.set(QStringLiteral("tableA"), sessionTable(1000, 2));
    a.set(QStringLiteral("tableA"), sessionTable(1000, 1));
    EXPECT_EQ(Defaults(file).dictionary(QStringLiteral("tableA")), sessionTable(1000, 1))
        << "what this writer wrote last is compared with the table on disk, not with its own last write";

    std::vector<std::thread> writers;
    for (const QString& prefix : {QStringLiteral("x"), QStringLiteral("y")}) {
        writers.emplace_back([file, prefix] {
            Defaults own(file);
            for (int i = 0; i < 20; ++i) {
                // Alternates between a large and a small value, so each thread keeps changing both
                // its table's file and the shared one.
                own.set(prefix + QStringLiteral("Table"), sessionTable(500, i));
                own.set(prefix + QString::number(i), i);
            }
        });
    }
    for (auto& w : writers) w.join();
    Defaults both(file);
    for (const QString& prefix : {QStringLiteral("x"), QStringLiteral("y")}) {
        // The last round writes with i = 19, so an earlier version here would mean that a write
        // was lost or undone.
        EXPECT_EQ(both.dictionary(prefix + QStringLiteral("Table")), sessionTable(500, 19));
        for (int i = 0; i < 20; ++i) EXPECT_EQ(both.integer(prefix + QString::number(i)), i);
    }
    EXPECT_EQ(both.dictionary(QStringLiteral("tableB")), sessionTable(1000, 2));
}

TEST_F(DefaultsTest, ADamagedTableFileIsCopiedAsideAndWrittenAnew) {
    const QString file = root() + QStringLiteral("/defaults");
    const QString table = file + QStringLiteral(".d/publishedEnds");
    const QString log = root() + QStringLiteral("/host.log");
    DebugLog::shared().enable(log);
    {
        Defaults d(file);
        d.set(QStringLiteral("publishedEnds"), sessionTable(2000, 5));
        d.set(QStringLiteral("kept"), 1);
    }
    // The first 1000 bytes of a valid file: the beginning is fine and the data ends in the middle.
    const QByteArray cut = readFile(table).left(1000);
    writeFile(table, cut);
    {
        Defaults d(file);
        // The damage stays within the one table. Its key reads as absent, while the values in the
        // shared file are still there.
        EXPECT_FALSE(d.contains(QStringLiteral("publishedEnds")));
        EXPECT_EQ(d.integer(QStringLiteral("kept")), 1);
        d.set(QStringLiteral("publishedEnds"), sessionTable(2000, 6));
    }
    // The copy lies next to the table's file, so the folder of large values holds more than files
    // named after keys.
    const QStringList copies = QDir(file + QStringLiteral(".d")).entryList({QStringLiteral("publishedEnds.damaged-*")});
    ASSERT_EQ(copies.size(), 1) << copies.join(u' ').toStdString();
    EXPECT_EQ(readFile(file + QStringLiteral(".d/") + copies[0]), cut);
    // The store has both read and rewritten the damaged table by now, and it is still reported
    // just once.
    EXPECT_EQ(readFile(log).count("is damaged"), 1) << readFile(log).toStdString();
    EXPECT_EQ(Defaults(file).dictionary(QStringLiteral("publishedEnds")), sessionTable(2000, 6));
}

TEST_F(DefaultsTest, SharedStoreLivesInTheConfigFolder) {
    Defaults::shared().set(QStringLiteral("hostIdentifier"), QStringLiteral("abc"));
    EXPECT_TRUE(QFileInfo::exists(configHome() + QStringLiteral("/CorvessaHost/defaults")));
    // Drops the process-wide object, so the next call of shared has to read the value from the
    // file instead of from memory.
    Defaults::resetShared();
    EXPECT_EQ(Defaults::shared().string(QStringLiteral("hostIdentifier")), QStringLiteral("abc"));
}

} // namespace
