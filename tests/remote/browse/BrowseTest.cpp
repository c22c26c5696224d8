/*
 * Runs the browse command on a project folder under the test root and checks the attachment it
 * leaves in the store: a JSON listing for a folder, the bytes of a text file, a scaled JPEG for an
 * image, and the bare kind for other files. SetUp puts the project into the shared set, so a test
 * writes its files first and then calls browsePath, which runs the command and reads the
 * attachment back. The failure tests call browse directly, because they look at the error it ends
 * with.
 */
#include "remote/CommandTestSupport.h"
#include "support/QtPrinters.h"

#include "remote/browse/Browse.h"
#include "remote/browse/ProjectFileReader.h"

#include <QBuffer>
#include <QImageReader>
#include <QJsonArray>

using namespace pontavo;
using namespace pontavo::test;
using Code = RemoteCommandError::Code;

namespace {

class BrowseTest : public RemoteCommandTest {
protected:
    void SetUp() override {
        RemoteCommandTest::SetUp();
        project = root() + QStringLiteral("/Projekte/App");
        QDir().mkpath(project);
        shared.projects.insert(project);
    }

    // Browses `path` in the project and returns what the phone receives.
    SentAttachment browsePath(const QString& path) {
        runTask(browse(*store, shared, command(ZRCommand::Kind::browse, {{"root", project}}, path)));
        // Whatever kind of attachment was sent, no temporary file may be left once the command has
        // ended.
        EXPECT_TRUE(temporaryFiles().isEmpty()) << temporaryFiles().join(u' ').toStdString();
        auto result = sent(QStringLiteral("cmd1"));
        // ASSERT macros work only in functions that return void, so this helper throws to stop the
        // test before the empty optional is read.
        if (!result) throw std::runtime_error("no attachment was sent");
        return *result;
    }

    // Keeps the order of the listing, so comparing the result with a list checks the sorting as
    // well as the names.
    static QStringList names(const QJsonArray& entries) {
        QStringList out;
        for (const auto& e : entries) out.append(e.toObject().value("n").toString());
        return out;
    }

    QString project;
    SharedProjects shared;
};

// A leading dot alone does not hide a name: .env stays while .git and .DS_Store go. Case is
// ignored, so alpha comes before Zeta, and digits compare as numbers, so 2.txt comes before
// 10.txt.
TEST_F(BrowseTest, FolderListingDropsSkippedNamesAndPutsFoldersFirstInNaturalOrder) {
    for (const char* name : {".git/config", "node_modules/x.js", "Pods/p", ".DS_Store", ".env", "10.txt", "2.txt",
                             "b.txt", "Zeta/inner.txt", "alpha/deep/x.txt"})
        writeFile(project + u'/' + QString::fromUtf8(name), "x");

    const SentAttachment result = browsePath(project);

    EXPECT_EQ(result.attachment.kind, ZRAttachment::Kind::folder);
    EXPECT_EQ(result.attachment.fileName, "App");
    EXPECT_EQ(result.attachment.sessionID, "sess1");
    const QJsonArray entries = QJsonDocument::fromJson(result.content).array();
    EXPECT_EQ(names(entries), (QStringList{"alpha", "Zeta", ".env", "2.txt", "10.txt", "b.txt"}));
    // For a folder this is the number of listed entries, not a size: two folders and four files
    // give 6.
    EXPECT_EQ(result.attachment.byteCount, 6);
    const QJsonObject alpha = entries[0].toObject();
    EXPECT_TRUE(alpha.value("d").toBool());
    // A folder's entry carries its direct children under "c", so the phone sees one level further
    // down without a second browse.
    EXPECT_EQ(names(alpha.value("c").toArray()), QStringList{"deep"});
    const QJsonObject file = entries[3].toObject();
    EXPECT_FALSE(file.value("d").toBool());
    EXPECT_EQ(file.value("s").toInteger(), 1);
    EXPECT_FALSE(file.contains("c"));
}

TEST_F(BrowseTest, OnlyTheFirstSixtyFoldersAreExpandedAndLinksAreNeverListedThrough) {
    for (int i = 1; i <= 70; ++i) writeFile(project + QStringLiteral("/d%1/f.txt").arg(i), "x");
    const QString outside = root() + QStringLiteral("/geheim");
    writeFile(outside + QStringLiteral("/secret.txt"), "x");
    ASSERT_TRUE(QFile::link(outside, project + QStringLiteral("/a-link")));

    const QJsonArray entries = QJsonDocument::fromJson(browsePath(project).content).array();

    ASSERT_EQ(entries.size(), 71);
    for (int i = 0; i < 70; ++i) {
        const QJsonObject entry = entries[i].toObject();
        // Natural order puts d2 right after d1; plain string order would put d10 there, and the
        // index would no longer match the number.
        EXPECT_EQ(entry.value("n").toString(), QStringLiteral("d%1").arg(i + 1));
        EXPECT_EQ(entry.contains("c"), i < 60) << i;
    }
    // The link leads to a folder but is listed as a file, so it comes after all 70 folders
    // although its name sorts before theirs.
    const QJsonObject link = entries[70].toObject();
    EXPECT_EQ(link.value("n").toString(), "a-link");
    EXPECT_FALSE(link.value("d").toBool());
    EXPECT_FALSE(link.contains("c"));
}

// The 701 entries are sorted before they are cut to 600. The only folder, zz, takes the first
// place, which leaves 599 places for f0 to f598.
TEST_F(BrowseTest, LargeFoldersKeepTheFirstEntriesInOrder) {
    for (int i = 0; i < 700; ++i) writeFile(project + QStringLiteral("/f%1").arg(i), {});
    writeFile(project + QStringLiteral("/zz/f"), {});
    const QJsonArray entries = QJsonDocument::fromJson(browsePath(project).content).array();
    ASSERT_EQ(entries.size(), 600);
    EXPECT_EQ(entries[0].toObject().value("n").toString(), "zz");
    EXPECT_EQ(entries[599].toObject().value("n").toString(), "f598");
}

TEST_F(BrowseTest, FilesAreSentAsTextImageOrBareKind) {
    // The euro sign has three bytes and starts on the last byte that fits. Cutting at the limit
    // would leave a broken character, so the text sent has to end one byte earlier.
    const QByteArray euroAtTheCut = QByteArray(ProjectFileReader::kTextLimit - 1, 'a') + "\xE2\x82\xAC" + "rest";
    const QByteArray png = pngBytes(3000, 1000);
    struct Case {
        const char* name;
        QByteArray content;
        ZRAttachment::Kind kind;
        QByteArray sentText; // for text and bare files
    };
    // An empty file counts as text. A NUL byte or bytes that are not UTF-8 make a bare file, even
    // with a .txt name. The picture holds PNG data under a .HEIC name and must still be decoded.
    // The latin1 literal is split because the "e" would otherwise be read as part of the hex
    // escape.
    const Case cases[] = {
        {"notes.txt", "Hallo Welt\n", ZRAttachment::Kind::text, "Hallo Welt\n"},
        {"empty.swift", {}, ZRAttachment::Kind::text, {}},
        {"big.log", QByteArray(1'000'000, 'x'), ZRAttachment::Kind::text, QByteArray(ProjectFileReader::kTextLimit, 'x')},
        {"cut.txt", euroAtTheCut, ZRAttachment::Kind::text, QByteArray(ProjectFileReader::kTextLimit - 1, 'a')},
        {"nul.bin", QByteArray("ab\0cd", 5), ZRAttachment::Kind::file, {}},
        {"latin1.txt", "Gr\xFC\xDF" "e aus M\xFCnchen", ZRAttachment::Kind::file, {}},
        {"Foto.HEIC", png, ZRAttachment::Kind::image, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = writeFile(project + u'/' + QString::fromUtf8(c.name), c.content);
        const SentAttachment result = browsePath(path);
        EXPECT_EQ(result.attachment.fileName, QString::fromUtf8(c.name));
        EXPECT_EQ(result.attachment.kind, c.kind);
        // The count is the size of the file on disk, also when less is sent: big.log reports
        // 1,000,000 bytes although its text stops at kTextLimit.
        EXPECT_EQ(result.attachment.byteCount, c.content.size());
        if (c.kind == ZRAttachment::Kind::image) {
            QBuffer buffer;
            buffer.setData(result.content);
            QImageReader reader(&buffer);
            EXPECT_EQ(reader.format(), "jpeg");
            // The longer side is brought down to 1600 and the other follows: 1000 * 1600 / 3000 =
            // 533.3, so 533.
            EXPECT_EQ(reader.size(), QSize(1600, 533));
        } else {
            EXPECT_EQ(result.content, c.sentText);
        }
    }
}

TEST_F(BrowseTest, FailuresOfThePayloadThePathAndTheSave) {
    const QString file = writeFile(project + QStringLiteral("/a.txt"), "a");
    auto run = [&](const QString& answerJSON, const QString& path) {
        ZRCommand c = command(ZRCommand::Kind::browse, {}, path);
        c.answerJSON = answerJSON;
        return browse(*store, shared, c);
    };
    const QString rootJSON = QStringLiteral("{\"root\":\"%1\"}").arg(project);
    EXPECT_FALSE(failureText(run(QStringLiteral("{\"root\":"), file)).isEmpty());
    EXPECT_EQ(remoteError(run(QStringLiteral("{\"root\":"), file)), std::nullopt); // the JSON reader's own error
    // Valid JSON that has no string as its root names no project, so it is refused just like a
    // project that is not shared.
    EXPECT_EQ(remoteError(run(QStringLiteral("[1]"), file)), Code::notShared);
    EXPECT_EQ(remoteError(run(QStringLiteral("{\"root\":5}"), file)), Code::notShared);
    EXPECT_EQ(remoteError(run(rootJSON, project + QStringLiteral("/fehlt.txt"))), Code::fileMissing);
    // The path resolves to x beside the project folder. The expected code shows that the place is
    // judged before existence, since otherwise the missing folder would give fileMissing.
    EXPECT_EQ(remoteError(run(rootJSON, project + QStringLiteral("/fehlt/../../x"))), Code::outsideProject);

    db->failSavesOfType(ZRAttachment::recordType);
    EXPECT_FALSE(failureText(run(rootJSON, file)).isEmpty());
    EXPECT_TRUE(temporaryFiles().isEmpty());
}

// An image is read whole to be decoded, so a large one is refused before any byte is read: a
// sparse file of gigabytes costs nothing. One at the limit is read (and is no image).
TEST_F(BrowseTest, AnImageAboveTheLimitIsRefusedUnread) {
    const QString rootJSON = QStringLiteral("{\"root\":\"%1\"}").arg(project);
    for (const qint64 size : {qint64(3) << 30, ProjectFileReader::kImageLimit + 1, ProjectFileReader::kImageLimit}) {
        SCOPED_TRACE(size);
        QFile big(project + QStringLiteral("/big.png"));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_TRUE(big.resize(size));
        big.close();
        ZRCommand c = command(ZRCommand::Kind::browse, {}, big.fileName());
        c.answerJSON = rootJSON;
        if (size > ProjectFileReader::kImageLimit) {
            EXPECT_EQ(failureText(browse(*store, shared, c)),
                      QStringLiteral("Das Bild ist größer als 64 MB und wird nicht gezeigt."));
        } else {
            // An image that cannot be decoded ends with the same code as a file that is not there.
            EXPECT_EQ(remoteError(browse(*store, shared, c)), Code::fileMissing);
        }
    }
}

} // namespace
