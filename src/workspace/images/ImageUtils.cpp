#include "workspace/images/ImageUtils.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <algorithm>
#include <cmath>

namespace pontavo {

namespace {

// A reader of its own per step: jumping back and forth in one reader is not reliable for
// every format.
struct ByteReader {
    explicit ByteReader(const QByteArray& bytes) : data(bytes), buffer(&data), reader() {
        buffer.open(QIODevice::ReadOnly);
        reader.setDevice(&buffer);
        reader.setAutoTransform(true);
    }
    QByteArray data;
    QBuffer buffer;
    QImageReader reader;
};

bool jumpTo(QImageReader& reader, int index) {
    if (index == 0) return reader.canRead();
    return reader.jumpToImage(index);
}

QSize limited(QSize size, int maxPixelSize) {
    const int longer = std::max(size.width(), size.height());
    if (longer <= maxPixelSize) return size;
    const double scale = double(maxPixelSize) / double(longer);
    return QSize(std::max(1, int(std::lround(size.width() * scale))),
                 std::max(1, int(std::lround(size.height() * scale))));
}

// The image at `index`, upright and with its longer edge at most `maxPixelSize`.
std::optional<QImage> thumbnail(const QByteArray& bytes, int index, int maxPixelSize) {
    if (maxPixelSize < 1) return std::nullopt;
    ByteReader source(bytes);
    if (!jumpTo(source.reader, index)) return std::nullopt;
    // Decoding straight to the target size spares memory and time for large photos; the
    // orientation is applied after scaling, and turning does not change the longer edge.
    const QSize raw = source.reader.size();
    if (raw.isValid()) {
        const QSize target = limited(raw, maxPixelSize);
        if (target != raw) source.reader.setScaledSize(target);
    }
    QImage image = source.reader.read();
    if (image.isNull()) return std::nullopt;
    const QSize target = limited(image.size(), maxPixelSize);
    if (target != image.size()) {
        image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    return image;
}

std::optional<QByteArray> encode(const QImage& image, const char* format, int quality) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (quality >= 0) writer.setQuality(quality);
    if (!writer.write(image)) return std::nullopt;
    return out;
}

// The pixel width of one representation; 0 when it cannot be told. Formats whose header
// gives no size are decoded to learn it.
int pixelWidth(const QByteArray& bytes, int index) {
    ByteReader source(bytes);
    if (!jumpTo(source.reader, index)) return 0;
    source.reader.setAutoTransform(false);
    const QSize size = source.reader.size();
    if (size.isValid()) return size.width();
    const QImage image = source.reader.read();
    return image.isNull() ? 0 : image.width();
}

struct Representation {
    int index;
    int width;
};

// The widest representation, the first among equally wide ones; absent when the bytes are
// no readable image.
std::optional<Representation> widestImage(const QByteArray& bytes) {
    int count = 0;
    {
        ByteReader source(bytes);
        if (!source.reader.canRead()) return std::nullopt;
        count = source.reader.imageCount();
    }
    // Formats that cannot count their images hold one.
    if (count <= 0) count = 1;
    Representation chosen{0, -1};
    for (int i = 0; i < count; ++i) {
        const int width = pixelWidth(bytes, i);
        if (width > chosen.width) chosen = {i, width};
    }
    return chosen;
}

} // namespace

std::optional<QByteArray> jpegThumbnail(const QByteArray& bytes, int maxPixelSize, double quality) {
    const auto image = thumbnail(bytes, 0, maxPixelSize);
    if (!image) return std::nullopt;
    const int q = int(std::lround(std::clamp(quality, 0.0, 1.0) * 100.0));
    return encode(*image, "jpeg", q);
}

std::optional<QByteArray> pngFromLargestImage(const QByteArray& bytes, int maxPixelSize) {
    const auto chosen = widestImage(bytes);
    if (!chosen) return std::nullopt;
    const auto image = thumbnail(bytes, chosen->index, maxPixelSize);
    if (!image) return std::nullopt;
    return encode(*image, "png", -1);
}

int largestImageWidth(const QByteArray& bytes) {
    const auto chosen = widestImage(bytes);
    return chosen ? chosen->width : 0;
}

} // namespace pontavo
