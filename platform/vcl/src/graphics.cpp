/*
 * Converts between device-independent bitmaps (a BITMAPINFOHEADER plus bottom-up or top-down rows)
 * and QImage, and writes pictures as BMP or JPEG files. ImageFromDib reads 16-, 24- and 32-bit
 * layouts into RGB32 images. PackedDibFromImage builds the reverse, which WriteBmpFile wraps in a
 * file header. EncodeJpeg drives libjpeg, using setjmp/longjmp to return errors. Both writers end
 * in SaveBytes, which writes a temporary file beside the target through the g_pictureWrite hook
 * and then renames it over the target.
 */
#include "vcl/graphics.h"
#include "vcl/files.h"

#include <QPainter>
#include <QFile>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

namespace vcl {
namespace {

bool Is565(const BITMAPINFOHEADER *h) {
  if (h->biCompression != BI_BITFIELDS) return false;
  // The three colour masks follow the header directly, biSize bytes from its start.
  const DWORD *masks = reinterpret_cast<const DWORD *>(reinterpret_cast<const BYTE *>(h) + h->biSize);
  return masks[0] == 0xF800 && masks[1] == 0x07E0 && masks[2] == 0x001F;
}

bool SaveBytes(const QString &path, const BYTE *data, size_t size, QString *error) {
  // Written under a temporary name beside the target, which it takes only
  // when complete and on the disk, with the replaced file's permission bits.
  // A symbolic link is written through: the file it names is replaced (the
  // temporary file made beside that file), the link stays.
  auto fail = [&](const QString &temp, int err) {
    // A failed write removes the temporary file, so no half-written file is left behind.
    if (!temp.isEmpty()) ::unlink(QFile::encodeName(temp).constData());
    if (error) *error = QStringLiteral("Cannot write %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(err)));
    return false;
  };
  QString refused;
  const QString target = LinkedFile(path, &refused);
  // LinkedFile gives an empty target either with a refusal text (a link it will not follow) or
  // with errno set.
  if (target.isEmpty() && !refused.isEmpty()) {
    if (error) *error = RefusedLinkText(path, refused);
    return false;
  }
  if (target.isEmpty()) return fail({}, errno);
  QString temp;
  const int fd = CreateTemporaryBeside(target, &temp);
  if (fd < 0) return fail({}, errno);
  // Short writes are continued from where they stopped and EINTR is retried. A write of zero bytes
  // is reported as ENOSPC.
  for (size_t done = 0; done < size;) {
    const ssize_t n = g_pictureWrite(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      ::close(fd);
      return fail(temp, err);
    }
    done += static_cast<size_t>(n);
  }
  // Permissions, fsync and close are each checked, and the first error found is the one reported.
  int err = KeepPermissionsOf(target, fd) ? 0 : errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return fail(temp, err);
  // On POSIX, rename replaces the target in one step, so readers see either the old file or the
  // complete new one.
  if (::rename(QFile::encodeName(temp).constData(), QFile::encodeName(target).constData()) != 0) return fail(temp, errno);
  return true;
}

// mgr must stay the first member: JpegFail casts cinfo->err back to the whole struct.
struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg's error_exit must not return. The message is formatted first, then control jumps back to
// EncodeJpeg's setjmp.
void JpegFail(j_common_ptr cinfo) {
  auto *err = reinterpret_cast<JpegError *>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  longjmp(err->jump, 1);
}

}  // namespace

// The write call used by SaveBytes. It can be replaced to simulate failing or partial writes.
ssize_t (*g_pictureWrite)(int fd, const void *data, size_t size) = ::write;

QImage ImageFromDib(const BITMAPINFOHEADER *h, const void *bits, size_t size) {
  if (!h || !bits || h->biSize < sizeof(BITMAPINFOHEADER) || h->biWidth <= 0 || h->biHeight == 0) return {};
  const LONG width = h->biWidth;
  // A negative height marks top-down rows; its absolute value is the row count.
  const LONG height = h->biHeight < 0 ? -h->biHeight : h->biHeight;
  if (width > 32768 || height > 32768) return {};
  const bool bottomUp = h->biHeight > 0;
  const LONG stride = DibStride(width, h->biBitCount);
  // A size of zero skips the bounds check, as StretchDib does by passing no size.
  if (size && static_cast<size_t>(stride) * height > size) return {};
  QImage::Format format;
  switch (h->biBitCount) {
    case 24: if (h->biCompression != BI_RGB) return {}; format = QImage::Format_BGR888; break;
    case 32: if (h->biCompression != BI_RGB && h->biCompression != BI_BITFIELDS) return {}; format = QImage::Format_RGB32; break;
    case 16:
      // 16-bit BI_RGB is read as 5-5-5. With bitfields, only the 5-6-5 masks are accepted.
      if (h->biCompression == BI_RGB) format = QImage::Format_RGB555;
      else if (Is565(h)) format = QImage::Format_RGB16;
      else return {};
      break;
    default: return {};
  }
  QImage image(width, height, format);
  if (image.isNull()) return {};
  const BYTE *src = static_cast<const BYTE *>(bits);
  // Only pixel bytes are copied, not row padding. For example, width 10 at 24 bits copies 30 bytes
  // per row.
  const size_t rowBytes = static_cast<size_t>(width) * h->biBitCount / 8;
  for (LONG y = 0; y < height; ++y) {
    // In a bottom-up bitmap, the first stored row is the image's last line.
    const BYTE *row = src + static_cast<size_t>(bottomUp ? height - 1 - y : y) * stride;
    std::memcpy(image.scanLine(y), row, rowBytes);
  }
  // Every accepted layout comes back as RGB32.
  return image.convertToFormat(QImage::Format_RGB32);
}

QImage ImageFromPackedDib(const void *packed, size_t size) {
  if (!packed || size < sizeof(BITMAPINFOHEADER)) return {};
  BITMAPINFOHEADER h;
  std::memcpy(&h, packed, sizeof(h));
  // A packed bitmap is the header, then 12 bytes of masks when BI_BITFIELDS, then the pixels. An
  // offset at or past size leaves no pixel bytes.
  size_t offset = h.biSize + (h.biCompression == BI_BITFIELDS ? 12 : 0);
  if (h.biSize < sizeof(h) || offset >= size) return {};
  // The header may sit unaligned in the buffer; read the masks through a copy.
  std::vector<BYTE> header(static_cast<const BYTE *>(packed), static_cast<const BYTE *>(packed) + offset);
  return ImageFromDib(reinterpret_cast<const BITMAPINFOHEADER *>(header.data()),
                      static_cast<const BYTE *>(packed) + offset, size - offset);
}

std::vector<BYTE> PackedDibFromImage(const QImage &image, WORD bitCount) {
  if (image.isNull() || (bitCount != 24 && bitCount != 16)) return {};
  const LONG width = image.width(), height = image.height();
  const LONG stride = DibStride(width, bitCount);
  const size_t masks = bitCount == 16 ? 12 : 0;
  // The buffer is zero-filled, so padding bytes at the end of each row stay zero.
  std::vector<BYTE> out(sizeof(BITMAPINFOHEADER) + masks + static_cast<size_t>(stride) * height, 0);
  BITMAPINFOHEADER h{};
  h.biSize = sizeof(h);
  h.biWidth = width;
  h.biHeight = height;
  h.biPlanes = 1;
  h.biBitCount = bitCount;
  h.biCompression = bitCount == 16 ? BI_BITFIELDS : BI_RGB;
  h.biSizeImage = static_cast<DWORD>(stride) * height;
  std::memcpy(out.data(), &h, sizeof(h));
  if (masks) {
    const DWORD m[3] = {0xF800, 0x07E0, 0x001F};
    std::memcpy(out.data() + sizeof(h), m, sizeof(m));
  }
  QImage src = image.convertToFormat(bitCount == 16 ? QImage::Format_RGB16 : QImage::Format_BGR888);
  BYTE *pixels = out.data() + sizeof(h) + masks;
  const size_t rowBytes = static_cast<size_t>(width) * bitCount / 8;
  // Rows are stored bottom-up to match the positive biHeight written above.
  for (LONG y = 0; y < height; ++y) std::memcpy(pixels + static_cast<size_t>(height - 1 - y) * stride, src.constScanLine(y), rowBytes);
  return out;
}

void StretchDib(QPainter &painter, const QRect &destination, const BITMAPINFOHEADER *header, const void *bits,
                const QRect &source, bool smooth) {
  // No buffer size is passed, so the rows are not checked against a length.
  QImage image = ImageFromDib(header, bits);
  if (image.isNull()) return;
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform, smooth);
  // An invalid source rectangle draws the whole image.
  painter.drawImage(destination, image, source.isValid() ? source : image.rect());
  painter.restore();
}

bool WriteBmpFile(const QString &path, const QImage &image, QString *error) {
  std::vector<BYTE> dib = PackedDibFromImage(image, 24);
  if (dib.empty()) {
    if (error) *error = QStringLiteral("No picture to write.");
    return false;
  }
  // The 14-byte file header holds 'BM', the file size at byte 2, zero reserved bytes, and the
  // pixel offset at byte 10. The 24-bit bitmap carries no masks, so the offset is 14 plus the
  // header size.
  std::vector<BYTE> file(14 + dib.size());
  const DWORD fileSize = static_cast<DWORD>(file.size()), offset = 14 + sizeof(BITMAPINFOHEADER);
  file[0] = 'B';
  file[1] = 'M';
  std::memcpy(&file[2], &fileSize, 4);
  std::memcpy(&file[10], &offset, 4);
  std::memcpy(&file[14], dib.data(), dib.size());
  return SaveBytes(path, file.data(), file.size(), error);
}

std::vector<BYTE> EncodeJpeg(const QImage &image, int quality, QString *error) {
  if (image.isNull()) {
    if (error) *error = QStringLiteral("No picture to write.");
    return {};
  }
  QImage rgb = image.convertToFormat(QImage::Format_RGB888);
  jpeg_compress_struct cinfo{};
  JpegError err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegFail;
  unsigned char *buffer = nullptr;
  unsigned long size = 0;
  // setjmp returns nonzero when JpegFail jumps back. The compressor and any buffer from
  // jpeg_mem_dest are released, and the formatted message is returned.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    free(buffer);
    if (error) *error = QString::fromLocal8Bit(err.message);
    return {};
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = rgb.width();
  cinfo.image_height = rgb.height();
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // Quality is clamped to 0..100, so 120 becomes 100 and -5 becomes 0.
  jpeg_set_quality(&cinfo, quality < 0 ? 0 : quality > 100 ? 100 : quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // RGB888 rows are R, G, B bytes, matching JCS_RGB with three components.
    JSAMPROW row = const_cast<JSAMPROW>(rgb.constScanLine(static_cast<int>(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  // The bytes are copied out because the buffer belongs to libjpeg's memory destination and is
  // freed just below.
  std::vector<BYTE> out(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  free(buffer);
  return out;
}

bool WriteJpegFile(const QString &path, const QImage &image, int quality, QString *error) {
  std::vector<BYTE> bytes = EncodeJpeg(image, quality, error);
  if (bytes.empty()) return false;
  return SaveBytes(path, bytes.data(), bytes.size(), error);
}

}  // namespace vcl
