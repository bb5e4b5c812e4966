// Bitmaps and device-independent bitmaps as QImage; BMP and JPEG files.
//
// A DIB here is a BITMAPINFOHEADER followed by its pixels (a "packed DIB",
// what IBasicVideo::GetCurrentImage and the decoders hand out). Rows are
// padded to 4 bytes; a positive biHeight means bottom-up rows. Supported
// layouts: 24-bit BGR, 32-bit BGRX, 16-bit 5:6:5 (BI_BITFIELDS with the
// 5:6:5 masks) and 16-bit 5:5:5 (BI_RGB).
#pragma once

#include <QImage>
#include <QRect>
#include <QString>
#include <sys/types.h>
#include <vector>

#include "win32/mmreg.h"
#include "win32/types.h"

class QPainter;

#ifndef BI_RGB
#define BI_RGB 0
#endif
#ifndef BI_BITFIELDS
#define BI_BITFIELDS 3
#endif

namespace vcl {

// Bytes per row of a DIB of that width and bit depth.
inline LONG DibStride(LONG width, WORD bitCount) { return ((width * bitCount + 31) / 32) * 4; }

// The picture of a DIB (header + pixels of at least `size` bytes, or with
// size 0 trusted to be complete). Null image for layouts it does not read or
// a buffer too short.
QImage ImageFromDib(const BITMAPINFOHEADER *header, const void *bits, size_t size = 0);
QImage ImageFromPackedDib(const void *packed, size_t size);
// A packed DIB (header then bottom-up pixels) of bitCount 24 or 16 (5:6:5;
// then three DWORD masks follow the header, as BI_BITFIELDS requires).
std::vector<BYTE> PackedDibFromImage(const QImage &image, WORD bitCount = 24);

// StretchDIB: draws the source rectangle of the DIB into the destination
// rectangle, scaled (smooth when smooth is true).
void StretchDib(QPainter &painter, const QRect &destination, const BITMAPINFOHEADER *header, const void *bits,
                const QRect &source, bool smooth = false);

// Files. Both write a temporary file beside the target and rename it, so a
// failure (full disk, no permission) leaves no half-written file; false with
// a readable reason in *error. A symbolic link is written through to the
// file it names where the kernel would follow it (LinkedFile, files.h);
// another user's link in a shared sticky folder is refused.
bool WriteBmpFile(const QString &path, const QImage &image, QString *error = nullptr);
// quality 0..100 (libjpeg's scale); baseline, 4:2:0.
bool WriteJpegFile(const QString &path, const QImage &image, int quality = 90, QString *error = nullptr);
// JPEG bytes in memory (empty on failure).
std::vector<BYTE> EncodeJpeg(const QImage &image, int quality = 90, QString *error = nullptr);
// The write both use into the temporary file (::write; tests look at the
// file while it is written).
extern ssize_t (*g_pictureWrite)(int fd, const void *data, size_t size);

}  // namespace vcl
