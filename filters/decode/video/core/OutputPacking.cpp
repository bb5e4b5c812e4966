// CopyPicture and GetStillPicture: frame stores to packed output rows.
#include <algorithm>

#include "filters/decode/video/core/VideoCoreState.h"

using State = CMpegVideoDecoderCore::State;

const DWORD g_VideoRgb8Palette[128] = {
    0x009700, 0x006300, 0x002F00, 0x660000, 0x008000, 0x004B00, 0x001700, 0x660000,  // 16
    0x006800, 0x003400, 0x000000, 0x660000, 0x005080, 0x001C80, 0x000080, 0x660080,  // 24
    0x00B700, 0x008300, 0x204F00, 0x861B00, 0x00A000, 0x006B00, 0x203700, 0x860300,  // 32
    0x008820, 0x005420, 0x202020, 0x860020, 0x0070A0, 0x003CA0, 0x2008A0, 0x8600A0,  // 40
    0x00D700, 0x00A300, 0x406F00, 0xA63B00, 0x00C000, 0x008B00, 0x405700, 0xA62300,  // 48
    0x00A840, 0x007440, 0x404040, 0xA60B40, 0x0090C0, 0x005CC0, 0x4028C0, 0xA600C0,  // 56
    0x00F700, 0x00C300, 0x608F00, 0xC65B00, 0x00E000, 0x00AB00, 0x607700, 0xC64300,  // 64
    0x00C860, 0x009460, 0x606060, 0xC62B60, 0x00B0E0, 0x007CE0, 0x6048E0, 0xC614E0,  // 72
    0x00FF00, 0x19E300, 0x80AF00, 0xE67B00, 0x00FF00, 0x19CB00, 0x809700, 0xE66300,  // 80
    0x00E880, 0x19B480, 0x808080, 0xE64B80, 0x00D0FF, 0x199CFF, 0x8068FF, 0xE634FF,  // 88
    0x00FF00, 0x39FF00, 0xA0CF00, 0xFF9B00, 0x00FF20, 0x39EB20, 0xA0B720, 0xFF8320,  // 96
    0x00FFA0, 0x39D4A0, 0xA0A0A0, 0xFF6BA0, 0x00F0FF, 0x39BCFF, 0xA088FF, 0xFF54FF,  // 104
    0x00FF00, 0x59FF00, 0xC0EF00, 0xFFBB00, 0x00FF40, 0x59FF40, 0xC0D740, 0xFFA340,  // 112
    0x00FFC0, 0x59F4C0, 0xC0C0C0, 0xFF8BC0, 0x00FFFF, 0x59DCFF, 0xC0A8FF, 0xFF74FF,  // 120
    0x13FF00, 0x79FF00, 0xE0FF00, 0xFFDB00, 0x13FF60, 0x79FF60, 0xE0F760, 0xFFC360,  // 128
    0x13FFE0, 0x79FFE0, 0xE0E0E0, 0xFFABE0, 0x13FFFF, 0x79FCFF, 0xE0C8FF, 0xFF94FF,  // 136
};

int PackingBytesPerPixel(int mode) {
  switch (mode) {
    case PACKING_YUY2:
    case PACKING_UYVY:
    case PACKING_RGB565_BOTTOMUP:
    case PACKING_RGB565:
    case PACKING_RGB555_BOTTOMUP:
    case PACKING_RGB555:
      return 2;
    case PACKING_RGB32:
    case PACKING_RGB32_BOTTOMUP:
      return 4;
    case PACKING_RGB24:
    case PACKING_RGB24_BOTTOMUP:
      return 3;
    case PACKING_RGB8:
    case PACKING_RGB8_BOTTOMUP:
      return 1;
    default:
      return 0;
  }
}

bool PackingIsBottomUp(int mode) {
  return mode == PACKING_RGB32_BOTTOMUP || mode == PACKING_RGB24_BOTTOMUP || mode == PACKING_RGB565_BOTTOMUP ||
         mode == PACKING_RGB555_BOTTOMUP || mode == PACKING_RGB8_BOTTOMUP || mode == PACKING_GREY8_BOTTOMUP;
}

void State::PackPicture(const FrameStore &store, BYTE *buffer, int packing, LONG width, LONG height, LONG stride,
                        LONG firstRowOffset, LONG bufferBytes) const {
  if (packing < 0 || packing > 11 || !buffer || !store.plane[0]) return;
  const int rows = std::min<LONG>(height, codedHeight);
  const int cols = std::min<LONG>(width, codedWidth);
  if (rows <= 0 || cols <= 0) return;
  const bool c444 = geometryChromaFormat == CHROMA444;
  const VideoPackRowFn pack = dsp->packRow[packing][c444 ? 1 : 0];
  const bool bottomUp = PackingIsBottomUp(packing);
  const long long rowBytes = static_cast<long long>(cols) * PackingBytesPerPixel(packing);
  for (int i = 0; i < rows; ++i) {
    const int chromaRow = geometryChromaFormat == CHROMA420 ? i / 2 : i;
    const uint8_t *y = store.plane[0] + static_cast<ptrdiff_t>(i) * codedWidth;
    const uint8_t *cb = store.plane[1] + static_cast<ptrdiff_t>(chromaRow) * chromaWidth;
    const uint8_t *cr = store.plane[2] + static_cast<ptrdiff_t>(chromaRow) * chromaWidth;
    const long long at = firstRowOffset + static_cast<long long>(bottomUp ? height - 1 - i : i) * stride;
    // A row the buffer does not hold whole is left out.
    if (bufferBytes >= 0 && (at < 0 || at + rowBytes > bufferBytes)) continue;
    pack(buffer + at, y, cb, cr, cols);
  }
}

void CMpegVideoDecoderCore::SetOutputGeometry(LONG width, LONG height, LONG stride, LONG firstRowOffset, int packingMode) {
  m->outWidth = width;
  m->outHeight = height;
  m->outStride = stride;
  m->outOffset = firstRowOffset;
  m->packingMode = packingMode;
}

void CMpegVideoDecoderCore::CopyPicture(BYTE *buffer, LONG bufferBytes) const {
  const State &s = *m;
  if (s.outputStore < 0 || s.outputFrameNumber == -1 || !s.framesAllocated) return;
  s.PackPicture(s.stores[s.outputStore], buffer, s.packingMode, s.outWidth, s.outHeight, s.outStride, s.outOffset,
                bufferBytes);
}

bool CMpegVideoDecoderCore::GetOutputPlanes(const BYTE *planes[3], LONG *lumaStride, LONG *chromaStride,
                                            int *chromaFormat) const {
  const State &s = *m;
  if (s.outputStore < 0 || s.outputFrameNumber == -1 || !s.framesAllocated) return false;
  for (int i = 0; i < 3; ++i) planes[i] = s.stores[s.outputStore].plane[i];
  if (lumaStride) *lumaStride = s.codedWidth;
  if (chromaStride) *chromaStride = s.chromaWidth;
  if (chromaFormat) *chromaFormat = s.geometryChromaFormat;
  return true;
}

namespace {

// The store a snapshot reads (-1: none), under the frame-store lock.
int StillStore(const State &s) {
  if (!s.framesAllocated) return -1;
  if (s.forwardRecord.frameNumber != -1 && s.forwardStore != s.busyStore) return s.forwardStore;
  if (s.bRecord.frameNumber != -1 && s.auxStore != s.busyStore) return s.auxStore;
  if (s.backwardRecord.frameNumber != -1 && s.backwardStore != s.busyStore) return s.backwardStore;
  return -1;
}

}  // namespace

bool CMpegVideoDecoderCore::GetStillPictureSize(LONG *width, LONG *height, LONG *bytes) const {
  const State &s = *m;
  std::lock_guard<std::mutex> lock(s.frameLock);
  if (StillStore(s) < 0) return false;
  const LONG cols = std::min(s.displayWidth, s.codedWidth);
  const LONG rows = std::min(s.displayHeight, s.codedHeight);
  if (width) *width = cols;
  if (height) *height = rows;
  if (bytes) *bytes = rows * ((cols * 3 + 3) & ~3);
  return true;
}

int CMpegVideoDecoderCore::GetStillPicture(LONG *size, BYTE *buffer) const {
  const State &s = *m;
  std::lock_guard<std::mutex> lock(s.frameLock);
  const int store = StillStore(s);
  if (store < 0) return 1;
  const LONG cols = std::min(s.displayWidth, s.codedWidth);
  const LONG rows = std::min(s.displayHeight, s.codedHeight);
  const LONG stride = (cols * 3 + 3) & ~3;
  const LONG required = rows * stride;
  if (buffer && (!size || *size < required)) {
    if (size) *size = required;
    return VIDEOCORE_BUFFER_TOO_SMALL;
  }
  if (size) *size = required;
  if (!buffer) return 0;
  s.PackPicture(s.stores[store], buffer, PACKING_RGB24_BOTTOMUP, cols, rows, stride, 0, required);
  // Row padding is part of the bitmap: keep it defined.
  if (stride > cols * 3)
    for (LONG i = 0; i < rows; ++i) std::memset(buffer + i * stride + cols * 3, 0, stride - cols * 3);
  return 0;
}
