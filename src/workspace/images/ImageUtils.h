#pragma once

#include <QByteArray>

#include <optional>

namespace pontavo {

// Image conversions on encoded bytes. Both decode the whole image (an embedded preview is
// never used), apply its orientation tag, limit the longer edge to `maxPixelSize` with the
// aspect ratio kept and never enlarge. Absent on any failure; no logging, no files, no
// shared state, so any thread may call them.

// Image 0 of the bytes as a JPEG; `quality` runs from 0 to 1.
std::optional<QByteArray> jpegThumbnail(const QByteArray& bytes, int maxPixelSize, double quality);

// The widest representation of a multi-resolution image (an icon file) as a PNG. Among
// equally wide representations the first wins.
std::optional<QByteArray> pngFromLargestImage(const QByteArray& bytes, int maxPixelSize);

// The pixel width of the widest representation; 0 when the bytes are no readable image.
int largestImageWidth(const QByteArray& bytes);

} // namespace pontavo
