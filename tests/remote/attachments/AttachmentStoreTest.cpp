/*
 * Checks how source files are copied into private label folders under dated names, and how the
 * copies are counted, summed up and deleted. Copying is static and takes the time as an argument,
 * so a test can predict a name to the second. Counting and deleting need a store object, whose
 * ManualClock decides what is old. The two halves meet only in the folder on disk, so files a test
 * writes there by hand count just like stored copies.
 */
#include "remote/attachments/AttachmentStore.h"

#include "support/QtPrinters.h"
#include "platform/Error.h"
#include "platform/Text.h"
#include "support/Async.h"
#include "support/Hermetic.h"
#include "support/SpecialFiles.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <sys/stat.h>

using namespace pontavo;
using namespace pontavo::test;

namespace {

class AttachmentStoreTest : public HermeticTest {
protected:
    // 2026-03-04 05:06:07 local time.
    const QDateTime now{QDate(2026, 3, 4), QTime(5, 6, 7), Qt::LocalTime};
    // The text form of `now`, 17 characters long. With the "_" after it, the sanitised name begins
    // at index 18, which is why the tests cut with mid(18); a counter such as "-2" moves that to
    // 20.
    const QString stamp = QStringLiteral("2026-03-04_050607");
    // Writes the same five-byte file again on each call, so every copy made from it adds exactly 5
    // to the byte totals.
    QString source() { return writeFile(root() + QStringLiteral("/source.bin"), "12345"); }
};

TEST_F(AttachmentStoreTest, FolderIsBelowTheDataFolderAndPrivate) {
    EXPECT_EQ(AttachmentStore::folderURL(), dataHome() + QStringLiteral("/CorvessaHost/Anhänge"));
    EXPECT_FALSE(QFileInfo::exists(AttachmentStore::folderURL())) << "not made before it is needed";
    const QString copy = AttachmentStore::store(source(), "a.txt", "Projekt", now);
    // Both levels are checked because the store creates both on the first copy: the common folder
    // and the label folder in it. The mask 0777 drops the file type bits, leaving 0700, access for
    // the owner alone.
    for (const QString& folder : {AttachmentStore::folderURL(), QFileInfo(copy).absolutePath()}) {
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder.toStdString();
    }
}

TEST_F(AttachmentStoreTest, NamesAreSanitisedAndFitOnePathComponent) {
    const QString hundred = QString(100, u'x');
    QString thumbs;
    for (int i = 0; i < 100; ++i) thumbs += QStringLiteral("👍🏽"); // 8 bytes, one character each
    struct Case {
        const char* name;
        QString fileName;
        QString expected; // after the stamp and "_"
    };
    // The control character case is built in pieces for two reasons: "\x01" must end its literal,
    // or the following "b" would be read as another hex digit, and the NUL is added as a QChar
    // because fromUtf8 stops at the first zero byte. An empty `expected` means that only the
    // limits are checked in the loop.
    const std::vector<Case> cases{
        {"slash and colon", "Bericht 1/2: Teil.pdf", "Bericht 1-2- Teil.pdf"},
        {"trimmed", "  \n Foto.jpg \t", "Foto.jpg"},
        {"only spaces", "   ", "Datei"},
        {"empty", "", "Datei"},
        {"dot", ".", "Datei"},
        {"dot dot", "..", "Datei"},
        {"dots after trimming", " .. ", "Datei"},
        {"control characters and NUL dropped", QString::fromUtf8("a\x01" "b") + QChar(0) + QStringLiteral("c\x7f.txt"),
         "abc.txt"},
        {"cut to 80 characters after the stamp", hundred, QString(80, u'x')},
        {"cut to 255 bytes between characters", thumbs, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name serves as the label, so each case gets its own folder. In a shared folder
        // the repeated "Datei" would clash under the same stamp and get a counter, and the check
        // for stamp and "_" would fail.
        const QString copy = AttachmentStore::store(source(), c.fileName, QString::fromUtf8(c.name), now);
        const QString name = QFileInfo(copy).fileName();
        EXPECT_TRUE(name.startsWith(stamp + u'_'));
        if (!c.expected.isEmpty()) {
            EXPECT_EQ(name.mid(18), c.expected);
        }
        // Two limits hold at once: 80 characters for the part after the stamp, and 255 UTF-8 bytes
        // for the whole name. ASCII names meet the first one, the emoji name the second.
        EXPECT_LE(characterCount(name.mid(18)), 80);
        EXPECT_LE(name.toUtf8().size(), 255);
        EXPECT_TRUE(QFileInfo(copy).isFile());
    }
    // The emoji name keeps whole characters: (255 - 18) / 8 of them.
    const QString emoji = QFileInfo(AttachmentStore::store(source(), thumbs, "Emoji", now)).fileName();
    // Worked out: 255 - 18 leaves 237 bytes, and 29 emoji take 232 of them, giving a name of 250
    // bytes. A thirtieth would make it 258. Cutting by bytes or code points could split the thumb
    // from its skin tone.
    EXPECT_EQ(emoji.mid(18), firstCharacters(thumbs, 29));
}

TEST_F(AttachmentStoreTest, LabelFolderAndClashes) {
    // Same name, label and time three times: the counter goes between the stamp and the "_",
    // starts at 2 and leaves the earlier copies in place.
    const QString first = AttachmentStore::store(source(), "Bild.png", "My App", now);
    const QString second = AttachmentStore::store(source(), "Bild.png", "My App", now);
    const QString third = AttachmentStore::store(source(), "Bild.png", "My App", now);
    const QString folder = AttachmentStore::folderURL() + QStringLiteral("/My App/");
    EXPECT_EQ(first, folder + stamp + QStringLiteral("_Bild.png"));
    EXPECT_EQ(second, folder + stamp + QStringLiteral("-2_Bild.png"));
    EXPECT_EQ(third, folder + stamp + QStringLiteral("-3_Bild.png"));
    QFile copy(third);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), "12345");

    // A long name still has room for its counter.
    const QString longName = QString(90, u'n');
    const QString a = QFileInfo(AttachmentStore::store(source(), longName, "My App", now)).fileName();
    const QString b = QFileInfo(AttachmentStore::store(source(), longName, "My App", now)).fileName();
    EXPECT_NE(a, b);
    EXPECT_TRUE(b.startsWith(stamp + QStringLiteral("-2_")));
    // The counter does not eat into the name: 17 characters of stamp, "-2_" and the full 80
    // characters of name make 100.
    EXPECT_EQ(b.mid(20), QString(80, u'n'));

    // Labels follow the same rules as file names, so ".." cannot climb out of the folder and "a/b"
    // does not make two levels. The first and last label both end in "Datei", where the second "x"
    // clashes, so only the folder is compared.
    for (const auto& [label, folderName] : std::vector<std::pair<QString, QString>>{
             {"..", "Datei"}, {"a/b", "a-b"}, {"", "Datei"}}) {
        const QString path = AttachmentStore::store(source(), "x", label, now);
        EXPECT_EQ(QFileInfo(path).absolutePath(), AttachmentStore::folderURL() + u'/' + folderName);
    }
}

// Only a regular file is copied: a link put in the asset folder would copy any file of the
// user into the attachments, and a FIFO there would hold every later command.
TEST_F(AttachmentStoreTest, OnlyARegularFileIsCopiedNeverALinkOrAFifo) {
    const QString secret = writeFile(root() + "/home/.ssh/id", "geheim");
    const QString link = root() + "/assets/link";
    QDir().mkpath(root() + "/assets");
    ASSERT_TRUE(QFile::link(secret, link));
    const QString fifo = root() + "/assets/fifo";
    ASSERT_TRUE(makeFifo(fifo));
    // A missing path, a link, a FIFO and a folder must all fail with the same message, which names
    // the attachment and not the path.
    for (const QString& path : {root() + "/fehlt", link, fifo, root() + "/assets"}) {
        SCOPED_TRACE(path.toStdString());
        // Opening a FIFO for reading normally blocks until a writer appears, so a store that
        // opened it first and looked at its type later would hang here.
        EXPECT_TRUE(returnsDespiteFifo(fifo, [&] {
            try {
                AttachmentStore::store(path, "a.txt", "P", now);
                ADD_FAILURE() << "copied";
            } catch (const Error& e) {
                EXPECT_EQ(e.localizedDescription(), QStringLiteral("Der Anhang „a.txt“ konnte nicht gespeichert werden."));
            }
        }));
    }
    // QDir::System makes the listing include FIFOs and broken links as well, so a link that was
    // copied as a link would show up too.
    EXPECT_EQ(QDir(AttachmentStore::folderURL() + "/P").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
              QStringList{});
}

TEST_F(AttachmentStoreTest, CountsSummaryAndDeletion) {
    ManualClock clock;
    AttachmentStore store(clock);
    int countSignals = 0;
    QObject::connect(&store, &AttachmentStore::fileCountChanged, [&] { ++countSignals; });
    store.refresh();
    EXPECT_EQ(store.fileCount(), 0);
    EXPECT_EQ(countSignals, 0) << "no change, no signal";
    EXPECT_EQ(store.summary(), QStringLiteral("Keine Anhänge"));
    store.deleteFiles(std::nullopt); // no folder: nothing but a refresh

    const QString old = AttachmentStore::store(source(), "alt.txt", "Alt", now);
    // The pauses put the cut-off clearly between the file times of the two copies. Both names
    // carry the same stamp, so only the time of the file itself can tell them apart.
    QThread::msleep(20);
    const QDateTime cutOff = QDateTime::currentDateTimeUtc();
    QThread::msleep(20);
    const QString fresh = AttachmentStore::store(source(), "neu.txt", "Neu", now);
    writeFile(AttachmentStore::folderURL() + "/Neu/.versteckt", "123");
    QDir().mkpath(AttachmentStore::folderURL() + "/Leer");
    writeFile(AttachmentStore::folderURL() + "/Hidden/.only", "1");

    store.refresh();
    // Hidden files count as well: alt.txt, neu.txt, .versteckt and .only make four files with 5 +
    // 5 + 3 + 1 = 14 bytes. The empty folder adds nothing, and the step from 0 to 4 is one signal.
    EXPECT_EQ(store.fileCount(), 4);
    EXPECT_EQ(store.totalBytes(), 5 + 5 + 3 + 1);
    EXPECT_EQ(store.summary(), QStringLiteral("4 Dateien, 14 Byte"));
    EXPECT_EQ(countSignals, 1);

    // Seven days after the cut-off: only what was there before it is old enough.
    clock.setNow(cutOff.addSecs(604800));
    store.deleteFiles(604800);
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_FALSE(QFileInfo::exists(AttachmentStore::folderURL() + "/Alt")) << "emptied label folder removed";
    EXPECT_FALSE(QFileInfo::exists(AttachmentStore::folderURL() + "/Leer"));
    EXPECT_TRUE(QFileInfo::exists(fresh));
    // The count is right without a refresh() from the test, because deleteFiles refreshes by
    // itself. Left are neu.txt, .versteckt and .only.
    EXPECT_EQ(store.fileCount(), 3);

    // Without an age every file goes, hidden ones included, however new it is.
    store.deleteFiles(std::nullopt);
    EXPECT_EQ(store.fileCount(), 0);
    EXPECT_TRUE(QDir(AttachmentStore::folderURL()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    EXPECT_EQ(store.totalBytes(), 0);
}

TEST(FileByteCountTest, FileStyleUnits) {
    const QLocale german(QLocale::German, QLocale::Germany);
    // Units step by 1000, with no decimals for KB, one for MB and two from GB on. Rounding comes
    // before the choice of unit: 999,499 bytes round to 999 KB, but 999,500 would round to 1000 KB
    // and so become 1,0 MB.
    const std::vector<std::pair<qint64, QString>> cases{
        {0, "Null KB"},        {1, "1 Byte"},          {999, "999 Byte"},        {1000, "1 KB"},
        {12'345, "12 KB"},     {999'499, "999 KB"},    {999'500, "1,0 MB"},      {1'234'567, "1,2 MB"},
        {1'230'000'000, "1,23 GB"}, {5'000'000'000'000, "5,00 TB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(fileByteCount(bytes, german), text) << bytes;
}

TEST_F(AttachmentStoreTest, RevealCreatesTheFolderFirst) {
    ManualClock clock;
    AttachmentStore store(clock);
    QString opened;
    // The folder is checked inside the callback, since a check afterwards could not tell whether
    // it was there in time. The callback has to run before revealInFinder returns, as `opened` is
    // read right after.
    store.revealInFinder([&](const QString& folder) {
        opened = folder;
        EXPECT_TRUE(QFileInfo(folder).isDir());
    });
    EXPECT_EQ(opened, AttachmentStore::folderURL());
}

} // namespace
