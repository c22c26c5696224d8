/*
 * Fetches images out of a transcript with fetchImage and checks what reaches the store: a
 * downscaled JPEG filed under the transcript item's id, or an error and no attachment.
 * transcriptWith writes the transcript, points `session` at it and returns the id to ask for, so
 * it must run before the fetch. Success and failure alike must leave no temporary file.
 */
#include "remote/CommandTestSupport.h"
#include "support/QtPrinters.h"

#include "remote/image/ImageFetch.h"
#include "support/TranscriptFixture.h"
#include "workspace/transcripts/TranscriptReader.h"

#include <QBuffer>
#include <QImageReader>
#include <QJsonArray>

using namespace pontavo;
using namespace pontavo::test;
namespace t = pontavo::test::transcript;

namespace {

class ImageFetchTest : public RemoteCommandTest {
protected:
    // A transcript whose one tool result holds `image`; returns the image item's id.
    QString transcriptWith(const QByteArray& image) {
        const t::Line line = t::user(QStringLiteral("5c0ffee0-aaaa"),
                                     QJsonArray{t::toolResult("t1", QJsonArray{t::textElement("Bildschirm:"), t::imageElement(image)})});
        session.id = QStringLiteral("Sitzung-A");
        session.fileURL = writeFile(root() + QStringLiteral("/Sitzung-A.jsonl"), t::lines({line}));
        // The id comes from the reader itself, run over the same line that was written to the
        // file, so the tests need not know how ids are built.
        const auto items = TranscriptReader::parseLine(line.json().toStdString());
        for (const TranscriptItem& item : items) {
            if (item.role == TranscriptItem::Role::image) return item.id;
        }
        throw std::runtime_error("the transcript holds no image item");
    }

    SessionSummary session;
};

TEST_F(ImageFetchTest, ALargeImageArrivesDownscaledUnderItsItemID) {
    const QString id = transcriptWith(pngBytes(4000, 2000));
    for (int round = 0; round < 2; ++round) { // a second fetch replaces the first record
        runTask(fetchImage(*store, id, session));
        EXPECT_TRUE(temporaryFiles().isEmpty());
    }
    const auto result = sent(id);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->attachment.fileName, "Bild.jpg");
    EXPECT_EQ(result->attachment.kind, ZRAttachment::Kind::image);
    EXPECT_EQ(result->attachment.sessionID, "Sitzung-A");
    EXPECT_EQ(result->attachment.byteCount, result->content.size());
    QBuffer buffer;
    buffer.setData(result->content);
    QImageReader reader(&buffer);
    // The buffer has no file name, so the format is judged from the bytes: a PNG went in, a JPEG
    // comes out.
    EXPECT_EQ(reader.format(), "jpeg");
    // The longer side shrinks from 4000 to 1600, a factor of 0.4, and 2000 becomes 800, which
    // keeps the proportions.
    EXPECT_EQ(reader.size(), QSize(1600, 800));
}

TEST_F(ImageFetchTest, AMissingOrUndecodableImageIsImageMissing) {
    // These bytes are no image, yet the reader still lists an image item for them, so the first
    // fetch finds its item and fails on the content. The second asks for an item that the
    // transcript does not have.
    const QString id = transcriptWith("kein Bild");
    EXPECT_EQ(remoteError(fetchImage(*store, id, session)), RemoteCommandError::Code::imageMissing);
    EXPECT_EQ(remoteError(fetchImage(*store, QStringLiteral("5c0ffee0-aaaa-0-img7"), session)),
              RemoteCommandError::Code::imageMissing);
    EXPECT_FALSE(sent(id));
    EXPECT_TRUE(temporaryFiles().isEmpty());
}

TEST_F(ImageFetchTest, AFailedSaveLeavesNoFileBehind) {
    // The picture itself is valid, so the failure comes from the save, by which time a temporary
    // file may exist.
    const QString id = transcriptWith(pngBytes(10, 10));
    db->failSavesOfType(ZRAttachment::recordType);
    EXPECT_FALSE(failureText(fetchImage(*store, id, session)).isEmpty());
    EXPECT_TRUE(temporaryFiles().isEmpty());
}

} // namespace
