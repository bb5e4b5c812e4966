// Plain row packers: YUY2, UYVY and the RGB formats from 4:2:0/4:2:2 rows
// (one chroma sample per two pixels) or 4:4:4 rows.
#include "filters/decode/video/core/VideoDsp.h"

namespace {

inline uint8_t Clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

template <bool k444>
inline int ChromaIndex(int x) {
  return k444 ? x : x >> 1;
}

template <bool k444, bool kUyvy>
void PackYuv(uint8_t *dst, const uint8_t *y, const uint8_t *cb, const uint8_t *cr, int width) {
  // A 4:4:4 row gives the chroma of its even pixels.
  const int step = k444 ? 2 : 1;
  int x = 0;
  for (; x + 1 < width; x += 2) {
    const int c = (x >> 1) * step;
    if (kUyvy) {
      dst[0] = cb[c];
      dst[1] = y[x];
      dst[2] = cr[c];
      dst[3] = y[x + 1];
    } else {
      dst[0] = y[x];
      dst[1] = cb[c];
      dst[2] = y[x + 1];
      dst[3] = cr[c];
    }
    dst += 4;
  }
  if (x < width) {  // an odd last pixel: its own two bytes only
    const int c = (x >> 1) * step;
    dst[0] = kUyvy ? cb[c] : y[x];
    dst[1] = kUyvy ? y[x] : cb[c];
  }
}

enum RgbKind { K_RGB32, K_RGB24, K_RGB565, K_RGB555, K_RGB8 };

template <bool k444, int kKind>
void PackRgb(uint8_t *dst, const uint8_t *y, const uint8_t *cb, const uint8_t *cr, int width) {
  for (int x = 0; x < width; ++x) {
    const int c = ChromaIndex<k444>(x);
    const int Y = y[x], U = cb[c], V = cr[c];
    if (kKind == K_RGB8) {
      dst[x] = static_cast<uint8_t>(16 + (((Y >> 5) << 4) | ((U >> 6) << 2) | (V >> 6)));
      continue;
    }
    uint8_t r, g, b;
    YuvToRgbPixel(Y, U, V, &r, &g, &b);
    switch (kKind) {
      case K_RGB32:
        dst[4 * x] = b;
        dst[4 * x + 1] = g;
        dst[4 * x + 2] = r;
        dst[4 * x + 3] = 0;
        break;
      case K_RGB24:
        dst[3 * x] = b;
        dst[3 * x + 1] = g;
        dst[3 * x + 2] = r;
        break;
      case K_RGB565: {
        const unsigned v = ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
        dst[2 * x] = static_cast<uint8_t>(v);
        dst[2 * x + 1] = static_cast<uint8_t>(v >> 8);
        break;
      }
      case K_RGB555: {
        const unsigned v = ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
        dst[2 * x] = static_cast<uint8_t>(v);
        dst[2 * x + 1] = static_cast<uint8_t>(v >> 8);
        break;
      }
      default:
        break;
    }
  }
}

template <bool k444>
VideoPackRowFn Packer(int mode) {
  switch (mode) {
    case PACKING_YUY2: return PackYuv<k444, false>;
    case PACKING_UYVY: return PackYuv<k444, true>;
    case PACKING_RGB32:
    case PACKING_RGB32_BOTTOMUP: return PackRgb<k444, K_RGB32>;
    case PACKING_RGB24:
    case PACKING_RGB24_BOTTOMUP: return PackRgb<k444, K_RGB24>;
    case PACKING_RGB565:
    case PACKING_RGB565_BOTTOMUP: return PackRgb<k444, K_RGB565>;
    case PACKING_RGB555:
    case PACKING_RGB555_BOTTOMUP: return PackRgb<k444, K_RGB555>;
    case PACKING_RGB8:
    case PACKING_RGB8_BOTTOMUP: return PackRgb<k444, K_RGB8>;
    default: return nullptr;
  }
}

}  // namespace

// In 16-bit arithmetic as the packers specify; the constant is added before
// the chroma terms so that no intermediate leaves the signed 16-bit range
// (64 * 255 + 128 * 255 alone would).
void YuvToRgbPixel(int y, int cb, int cr, uint8_t *r, uint8_t *g, uint8_t *b) {
  const int y64 = 64 * y;
  *r = Clamp255((y64 - 13107 + 102 * cr) >> 6);
  *g = Clamp255((y64 + 9719 - 24 * cb - 52 * cr) >> 6);
  *b = Clamp255((y64 - 16384 + 128 * cb) >> 6);
}

VideoPackRowFn PlainPackRow(int mode, bool chroma444) { return chroma444 ? Packer<true>(mode) : Packer<false>(mode); }
