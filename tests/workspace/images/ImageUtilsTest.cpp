/*
 * Builds image files in memory, sends their bytes through jpegThumbnail or pngFromLargestImage and
 * decodes what comes back to check format, size and colour. JPEG and PNG input comes from Qt's own
 * writer, while the Exif tag and the icns and ico containers are put together byte by byte around
 * it. The pictures are plain colours, a red and a blue half, or noise, so a few sampled pixels
 * tell which representation was used and which way up it is.
 */
#include "workspace/images/ImageUtils.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QtEndian>

#include <gtest/gtest.h>

using namespace pontavo;

namespace {

// A negative quality leaves the writer's default in place. A failed write is recorded as a test
// failure but does not stop the caller, which then gets whatever reached the buffer.
QByteArray encoded(const QImage& image, const char* format, int quality = -1) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (quality >= 0) writer.setQuality(quality);
    EXPECT_TRUE(writer.write(image)) << qPrintable(writer.errorString());
    return out;
}

// A JPEG with an Exif orientation tag in front of the image data, the way cameras store it.
QByteArray withOrientation(const QByteArray& jpeg, quint16 orientation) {
    // The lengths are passed explicitly because the literals contain zero bytes, at which a plain
    // C string would end.
    QByteArray exif("Exif\0\0MM\0\x2a\0\0\0\x08", 14);   // big-endian header, first directory at 8
    exif += QByteArray("\0\x01\x01\x12\0\x03\0\0\0\x01", 10); // one entry: orientation, short, 1 value
    exif += char(orientation >> 8);
    exif += char(orientation & 0xff);
    exif += QByteArray("\0\0\0\0\0\0", 6);                      // padding, no next directory
    QByteArray segment("\xff\xe1", 2);
    // The length field counts its own two bytes but not the marker. Here the Exif data is 14 + 10
    // + 2 + 6 = 32 bytes, so 34 is stored, high byte first.
    segment += char((exif.size() + 2) >> 8);
    segment += char((exif.size() + 2) & 0xff);
    segment += exif;
    // The first two bytes are the JPEG start marker, which has to stay in front; the new segment
    // goes directly behind it.
    return jpeg.left(2) + segment + jpeg.mid(2);
}

QImage filled(int w, int h, QColor colour) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// Left half red, right half blue, so a turn shows where the halves went.
QImage halves(int w, int h) {
    QImage image = filled(w, h, Qt::red);
    // The right half starts at w / 2, so with an odd width the middle column is blue: of 5
    // columns, 2 to 4 are.
    for (int y = 0; y < h; ++y)
        for (int x = w / 2; x < w; ++x) image.setPixelColor(x, y, Qt::blue);
    return image;
}

QImage decoded(const QByteArray& bytes, QByteArray* format = nullptr) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(false); // the result must be upright by itself
    // The format has to be asked for before read(), because afterwards the reader may find no
    // further image and report an empty format.
    if (format) *format = reader.format();
    return reader.read();
}

// JPEG is lossy, so each channel may be off by up to 39. Pure red, green and blue differ by 255 in
// two channels and cannot be confused.
bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 &&
           std::abs(a.blue() - b.blue()) < 40;
}

QByteArray be32(quint32 v) {
    QByteArray b(4, '\0');
    qToBigEndian(v, b.data());
    return b;
}

// Little-endian puts the low byte first, so cutting on the right keeps the low part: 4 in two
// bytes is 04 00. Values that need more than `bytes` bytes would be truncated.
QByteArray le(quint32 v, int bytes) {
    QByteArray b(4, '\0');
    qToLittleEndian(v, b.data());
    return b.left(bytes);
}

// An icon file with PNG representations: each entry is a type code and a square of one colour.
QByteArray icns(const std::vector<std::pair<const char*, std::pair<int, QColor>>>& entries) {
    QByteArray body;
    for (const auto& [type, rep] : entries) {
        const QByteArray png = encoded(filled(rep.first, rep.first, rep.second), "png");
        // Both length fields, this one and the one of the whole file, include their own 8 bytes of
        // type code and length.
        body += QByteArray(type, 4) + be32(8 + png.size()) + png;
    }
    return QByteArray("icns", 4) + be32(8 + body.size()) + body;
}

// A Windows icon file with PNG entries.
QByteArray ico(const std::vector<std::pair<int, QColor>>& entries) {
    QByteArray directory;
    QByteArray data;
    // Picture data starts after the 6-byte header and one 16-byte directory entry per picture, so
    // four entries put the first PNG at 70.
    const int offset = 6 + 16 * int(entries.size());
    for (const auto& [size, colour] : entries) {
        const QByteArray png = encoded(filled(size, size, colour), "png");
        // Width and height have one byte each, and the format writes 256 as 0.
        directory += char(size % 256);
        directory += char(size % 256);
        directory += QByteArray("\0\0\1\0\x20\0", 6);
        // The offset uses the data collected so far, so it must be computed before this PNG is
        // appended.
        directory += le(png.size(), 4) + le(offset + data.size(), 4);
        data += png;
    }
    return QByteArray("\0\0\1\0", 4) + le(quint32(entries.size()), 2) + directory + data;
}

TEST(ImageUtilsTest, BytesThatAreNoImageGiveNothing) {
    // The last input is a real PNG cut inside its header chunk, which ends at byte 33: the
    // signature is right, but no picture can be read.
    for (const QByteArray& bytes : {QByteArray(), QByteArray("not an image at all"),
                                    encoded(filled(20, 20, Qt::red), "png").left(30)}) {
        EXPECT_FALSE(jpegThumbnail(bytes, 1600, 0.8)) << bytes.size();
        EXPECT_FALSE(pngFromLargestImage(bytes, 192)) << bytes.size();
    }
}

// Scaling keeps the aspect ratio: 4000 × 3000 limited to 1600 gives 1200 for the short edge, and
// 1000 × 10 limited to 100 still has one row. Sources at or below the limit keep their size.
TEST(ImageUtilsTest, ThumbnailLimitsTheLongerEdgeAndNeverEnlarges) {
    struct Case { QSize source; int max; QSize expected; };
    const std::vector<Case> cases = {
        {{4000, 3000}, 1600, {1600, 1200}},
        {{3000, 4000}, 1600, {1200, 1600}},
        {{1600, 900}, 1600, {1600, 900}},
        {{800, 600}, 1600, {800, 600}},
        {{1000, 10}, 100, {100, 1}},
    };
    for (const auto& c : cases) {
        const auto jpeg = jpegThumbnail(encoded(halves(c.source.width(), c.source.height()), "jpeg", 90), c.max, 0.8);
        ASSERT_TRUE(jpeg) << c.source.width();
        QByteArray format;
        const QImage image = decoded(*jpeg, &format);
        EXPECT_EQ(format, "jpeg");
        EXPECT_EQ(image.size(), c.expected) << c.source.width() << "x" << c.source.height();
    }
}

TEST(ImageUtilsTest, ThumbnailOfAPngIsAJpegToo) {
    const auto jpeg = jpegThumbnail(encoded(halves(300, 200), "png"), 150, 0.8);
    ASSERT_TRUE(jpeg);
    QByteArray format;
    const QImage image = decoded(*jpeg, &format);
    EXPECT_EQ(format, "jpeg");
    EXPECT_EQ(image.size(), QSize(150, 100));
    EXPECT_TRUE(near(image.pixelColor(10, 50), Qt::red));
    EXPECT_TRUE(near(image.pixelColor(140, 50), Qt::blue));
}

TEST(ImageUtilsTest, ThumbnailQualityControlsTheCompression) {
    // Noise compresses badly, so the quality shows in the size.
    QImage noise(400, 300, QImage::Format_RGB32);
    quint32 seed = 12345;
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 400; ++x) {
            // Unsigned overflow wraps, so the fixed seed gives the same noise on each run. The
            // shift drops the low bits, which repeat quickly in such a generator, and leaves 24
            // bits for the three channels.
            seed = seed * 1103515245u + 12345u;
            noise.setPixel(x, y, seed >> 8);
        }
    const QByteArray source = encoded(noise, "png");
    const auto low = jpegThumbnail(source, 1600, 0.1);
    const auto high = jpegThumbnail(source, 1600, 0.95);
    ASSERT_TRUE(low && high);
    EXPECT_LT(low->size() * 2, high->size());
}

TEST(ImageUtilsTest, RotatedPhotoComesOutUpright) {
    // Stored 400 × 200 with the tag "turn 90° clockwise": shown upright it is 200 × 400 with
    // the stored left (red) half on top.
    const QByteArray tagged = withOrientation(encoded(halves(400, 200), "jpeg", 95), 6);
    ASSERT_EQ(decoded(tagged).size(), QSize(400, 200)); // the fixture really relies on the tag
    {
        QBuffer buffer;
        buffer.setData(tagged);
        buffer.open(QIODevice::ReadOnly);
        ASSERT_EQ(QImageReader(&buffer).transformation(), QImageIOHandler::TransformationRotate90);
    }

    const auto jpeg = jpegThumbnail(tagged, 100, 0.9);
    ASSERT_TRUE(jpeg);
    const QImage upright = decoded(*jpeg);
    // The limit applies to the upright picture: 200 × 400 becomes 50 × 100.
    ASSERT_EQ(upright.size(), QSize(50, 100));
    EXPECT_TRUE(near(upright.pixelColor(25, 10), Qt::red));
    EXPECT_TRUE(near(upright.pixelColor(25, 90), Qt::blue));

    const auto png = pngFromLargestImage(tagged, 100);
    ASSERT_TRUE(png);
    EXPECT_EQ(decoded(*png).size(), QSize(50, 100));
}

TEST(ImageUtilsTest, PngComesFromTheWidestRepresentation) {
    // The widest entry is neither first nor last and the only green one, so a choice by position
    // would show up as red.
    const QByteArray icon = icns({{"icp4", {16, Qt::red}}, {"icp5", {32, Qt::red}},
                                  {"ic10", {1024, Qt::green}}, {"ic08", {256, Qt::red}}});
    const auto png = pngFromLargestImage(icon, 192);
    ASSERT_TRUE(png);
    QByteArray format;
    const QImage image = decoded(*png, &format);
    EXPECT_EQ(format, "png");
    EXPECT_EQ(image.size(), QSize(192, 192));
    EXPECT_TRUE(near(image.pixelColor(96, 96), Qt::green));

    // A small icon is not enlarged.
    const auto small = pngFromLargestImage(icns({{"icp4", {16, Qt::red}}, {"icp5", {32, Qt::green}}}), 192);
    ASSERT_TRUE(small);
    const QImage smallImage = decoded(*small);
    EXPECT_EQ(smallImage.size(), QSize(32, 32));
    EXPECT_TRUE(near(smallImage.pixelColor(16, 16), Qt::green));
}

TEST(ImageUtilsTest, EquallyWideRepresentationsYieldTheFirst) {
    // The two widest entries differ only in colour; blue would mean that a later one replaced an
    // equal one.
    const QByteArray icon = ico({{16, Qt::red}, {48, Qt::green}, {48, Qt::blue}, {32, Qt::red}});
    const auto png = pngFromLargestImage(icon, 192);
    ASSERT_TRUE(png);
    const QImage image = decoded(*png);
    EXPECT_EQ(image.size(), QSize(48, 48));
    EXPECT_TRUE(near(image.pixelColor(24, 24), Qt::green));
}

} // namespace
