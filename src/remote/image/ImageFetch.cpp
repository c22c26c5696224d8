/*
 * Takes an image out of a session's transcript, shrinks it to a JPEG in a temporary file and sends
 * that as an attachment. Reading, scaling and writing run in the background; the awaiting task
 * then builds the attachment and gives the file away to the sender, which removes it.
 */
#include "remote/image/ImageFetch.h"

#include "platform/async/Background.h"
#include "remote/executor/RemoteCommandError.h"
#include "remote/results/ResultFile.h"
#include "workspace/images/ImageUtils.h"
#include "workspace/transcripts/TranscriptReader.h"

namespace pontavo {

namespace {

struct Jpeg {
    ResultFile file;
    qint64 byteCount = 0;
};

Jpeg transcriptImageAsJpeg(const QString& imageItemID, const QString& transcript) {
    const std::optional<QByteArray> bytes = TranscriptReader::imageData(imageItemID, transcript);
    if (!bytes) throw RemoteCommandError(RemoteCommandError::Code::imageMissing);
    const std::optional<QByteArray> jpeg = jpegThumbnail(*bytes, kPhoneImageMaxPixels, kPhoneImageQuality);
    if (!jpeg) throw RemoteCommandError(RemoteCommandError::Code::imageMissing);
    // The size is that of the JPEG written, not of the image in the transcript, so the
    // attachment's byte count matches its file.
    return {writeResultFile(QStringLiteral(".jpg"), *jpeg), jpeg->size()};
}

} // namespace

Task<void> fetchImage(CloudStore& store, QString imageItemID, SessionSummary session) {
    auto work = [imageItemID, transcript = session.fileURL] { return transcriptImageAsJpeg(imageItemID, transcript); };
    Jpeg jpeg = co_await inBackground(std::move(work));
    ZRAttachment attachment{
        .id = imageItemID,
        .sessionID = session.id,
        .fileName = QStringLiteral("Bild.jpg"),
        .kind = ZRAttachment::Kind::image,
        .byteCount = jpeg.byteCount,
    };
    co_await sendResult(store, std::move(attachment), std::move(jpeg.file));
}

} // namespace pontavo
