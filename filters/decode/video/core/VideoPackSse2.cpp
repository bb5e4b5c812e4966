// SSE2 row packers: 16 pixels per step for YUY2/UYVY, 8 for the RGB forms;
// the last partial group goes through the plain packer, which computes the
// same bytes, so nothing is written past the row.
#include <emmintrin.h>

#include <cstring>

#include "filters/decode/video/core/VideoDsp.h"

// Supplies the SSE2 set's prediction routines; Sse2VideoDsp calls it before setting the packers.
void FillSse2Prediction(VideoDspFunctions *f);

namespace {

// Loads 8 bytes into the low half and zeros the upper half; the pointer need not be aligned.
inline __m128i Load8(const uint8_t *p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)); }
inline __m128i Load16(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
// Reads the four bytes through memcpy, so no unaligned 32-bit access is made; the rest of the
// register is zero.
inline __m128i Load4(const uint8_t *p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
inline void Store16(uint8_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }

// The even bytes of 16 (a 4:4:4 chroma row's samples for pixel pairs).
inline __m128i EvenBytes(__m128i v) {
  // Masking each 16-bit lane to its low byte and packing with zero gathers bytes 0, 2, ..., 14
  // into the low 8 bytes. The pack cannot clamp here, since every lane is already 0..255.
  const __m128i mask = _mm_set1_epi16(0x00FF);
  return _mm_packus_epi16(_mm_and_si128(v, mask), _mm_setzero_si128());
}

template <bool k444, bool kUyvy>
void PackYuv(uint8_t *dst, const uint8_t *y, const uint8_t *cb, const uint8_t *cr, int width) {
  int x = 0;
  // Each step takes 16 luma, 8 Cb and 8 Cr samples and writes 32 bytes. A row narrower than 16
  // goes entirely to the plain packer.
  for (; x + 16 <= width; x += 16) {
    const __m128i ly = Load16(y + x);
    __m128i u, v;
    if (k444) {
      u = EvenBytes(Load16(cb + x));
      v = EvenBytes(Load16(cr + x));
    } else {
      u = Load8(cb + x / 2);
      v = Load8(cr + x / 2);
    }
    // uv is Cb0 Cr0 Cb1 Cr1 and so on; interleaving it with luma gives Y0 Cb0 Y1 Cr0 for YUY2 or
    // Cb0 Y0 Cr0 Y1 for UYVY.
    const __m128i uv = _mm_unpacklo_epi8(u, v);
    if (kUyvy) {
      Store16(dst + 2 * x, _mm_unpacklo_epi8(uv, ly));
      Store16(dst + 2 * x + 16, _mm_unpackhi_epi8(uv, ly));
    } else {
      Store16(dst + 2 * x, _mm_unpacklo_epi8(ly, uv));
      Store16(dst + 2 * x + 16, _mm_unpackhi_epi8(ly, uv));
    }
  }
  // x is a multiple of 16 here, so the chroma offset is x (4:4:4) or x / 2. For example, width 37
  // stops the loop at x = 32, and the plain packer writes the last 5 pixels from chroma index 16,
  // including the odd last one.
  if (x < width) {
    const int c = k444 ? x : x / 2;
    PlainPackRow(kUyvy ? PACKING_UYVY : PACKING_YUY2, k444)(dst + 2 * x, y + x, cb + c, cr + c, width - x);
  }
}

enum RgbKind { K_RGB32, K_RGB24, K_RGB565, K_RGB555, K_RGB8 };

// Eight pixels: 16-bit Y, Cb, Cr (chroma already one per pixel).
inline void ConvertRgb(__m128i y, __m128i u, __m128i v, __m128i *r, __m128i *g, __m128i *b) {
  // The constant first, so no intermediate leaves the signed 16-bit range.
  const __m128i y64 = _mm_slli_epi16(y, 6);
  *r = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(y64, _mm_set1_epi16(-13107)), _mm_mullo_epi16(v, _mm_set1_epi16(102))), 6);
  *g = _mm_srai_epi16(_mm_sub_epi16(_mm_sub_epi16(_mm_add_epi16(y64, _mm_set1_epi16(9719)), _mm_mullo_epi16(u, _mm_set1_epi16(24))),
                                    _mm_mullo_epi16(v, _mm_set1_epi16(52))),
                      6);
  *b = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(y64, _mm_set1_epi16(-16384)), _mm_slli_epi16(u, 7)), 6);
}

template <bool k444, int kKind>
void PackRgb(uint8_t *dst, const uint8_t *y, const uint8_t *cb, const uint8_t *cr, int width) {
  const __m128i zero = _mm_setzero_si128();
  // Output bytes per pixel: 4, 3, 2 for both 16-bit kinds, and 1 for RGB8.
  const int bpp = kKind == K_RGB32 ? 4 : kKind == K_RGB24 ? 3 : kKind == K_RGB8 ? 1 : 2;
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m128i ly = _mm_unpacklo_epi8(Load8(y + x), zero);
    __m128i u, v;
    if (k444) {
      u = _mm_unpacklo_epi8(Load8(cb + x), zero);
      v = _mm_unpacklo_epi8(Load8(cr + x), zero);
    } else {
      // The 4 chroma samples covering 8 pixels are each doubled, so u holds one sample per pixel:
      // c0 c0 c1 c1 c2 c2 c3 c3.
      const __m128i u4 = _mm_unpacklo_epi8(Load4(cb + x / 2), zero);
      const __m128i v4 = _mm_unpacklo_epi8(Load4(cr + x / 2), zero);
      u = _mm_unpacklo_epi16(u4, u4);
      v = _mm_unpacklo_epi16(v4, v4);
    }
    uint8_t *d = dst + bpp * x;
    if (kKind == K_RGB8) {
      // Computes the same index as the plain packer. The OR part is at most 112 + 12 + 3 = 127, so
      // the result is at most 143 and the pack to bytes keeps it exactly.
      const __m128i idx = _mm_add_epi16(
          _mm_set1_epi16(16),
          _mm_or_si128(_mm_or_si128(_mm_slli_epi16(_mm_srli_epi16(ly, 5), 4), _mm_slli_epi16(_mm_srli_epi16(u, 6), 2)),
                       _mm_srli_epi16(v, 6)));
      _mm_storel_epi64(reinterpret_cast<__m128i *>(d), _mm_packus_epi16(idx, zero));
      continue;
    }
    __m128i r, g, b;
    ConvertRgb(ly, u, v, &r, &g, &b);
    // Clamp to 0..255 and back to 16 bits.
    const __m128i r8 = _mm_packus_epi16(r, zero), g8 = _mm_packus_epi16(g, zero), b8 = _mm_packus_epi16(b, zero);
    if (kKind == K_RGB32 || kKind == K_RGB24) {
      // bg is B G per pixel and r0 is R 0, so interleaving 16-bit pairs gives B G R 0 for each
      // pixel: pixels 0..3 in p0 and 4..7 in p1.
      const __m128i bg = _mm_unpacklo_epi8(b8, g8);
      const __m128i r0 = _mm_unpacklo_epi8(r8, zero);
      const __m128i p0 = _mm_unpacklo_epi16(bg, r0);
      const __m128i p1 = _mm_unpackhi_epi16(bg, r0);
      if (kKind == K_RGB32) {
        Store16(d, p0);
        Store16(d + 16, p1);
      } else if (x + 8 < width) {
        // Two pixels per 64-bit lane squeezed to 6 bytes; each store writes
        // 8, overlapping the next group's first bytes, which come next.
        auto squeeze = [](uint64_t v) { return (v & 0xFFFFFFull) | ((v >> 8) & 0xFFFFFF000000ull); };
        // For a lane B0 G0 R0 0 B1 G1 R1 0, keeps bytes 0..2 and moves bytes 4..6 down to 3..5,
        // leaving two zero bytes on top.
        const uint64_t q0 = squeeze(static_cast<uint64_t>(_mm_cvtsi128_si64(p0)));
        const uint64_t q1 = squeeze(static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(p0, 8))));
        const uint64_t q2 = squeeze(static_cast<uint64_t>(_mm_cvtsi128_si64(p1)));
        const uint64_t q3 = squeeze(static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(p1, 8))));
        // The stores go in increasing address order, so each one overwrites the previous store's
        // two zero bytes. The last store's extra bytes, d + 24 and d + 25, belong to the next
        // pixel, which x + 8 < width guarantees exists and which is written afterwards.
        std::memcpy(d, &q0, 8);
        std::memcpy(d + 6, &q1, 8);
        std::memcpy(d + 12, &q2, 8);
        std::memcpy(d + 18, &q3, 8);
      } else {
        // The row's last group: exactly its 24 bytes.
        alignas(16) uint8_t tmp[32];
        _mm_store_si128(reinterpret_cast<__m128i *>(tmp), p0);
        _mm_store_si128(reinterpret_cast<__m128i *>(tmp + 16), p1);
        // Copies B G R from each 4-byte pixel and drops the fourth byte, so nothing is written
        // past d + 24.
        for (int i = 0; i < 8; ++i) {
          d[3 * i] = tmp[4 * i];
          d[3 * i + 1] = tmp[4 * i + 1];
          d[3 * i + 2] = tmp[4 * i + 2];
        }
      }
    } else {
      // The values are widened again so the shifts act on 8-bit values in 16-bit lanes. For
      // example, r = 255, g = 128, b = 0 gives (31 << 11) | (32 << 5) = 0xFC00 in 565.
      const __m128i r16 = _mm_unpacklo_epi8(r8, zero), g16 = _mm_unpacklo_epi8(g8, zero), b16 = _mm_unpacklo_epi8(b8, zero);
      __m128i p;
      if (kKind == K_RGB565)
        p = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(_mm_srli_epi16(r16, 3), 11), _mm_slli_epi16(_mm_srli_epi16(g16, 2), 5)),
                         _mm_srli_epi16(b16, 3));
      else
        p = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(_mm_srli_epi16(r16, 3), 10), _mm_slli_epi16(_mm_srli_epi16(g16, 3), 5)),
                         _mm_srli_epi16(b16, 3));
      // Writes eight 16-bit pixels, low byte first, the same order the plain packer writes.
      Store16(d, p);
    }
  }
  // Fewer than 8 pixels are left. The plain packer of the top-down mode writes them, and it is the
  // same routine as the bottom-up one.
  if (x < width) {
    const int c = k444 ? x : x / 2;
    const int mode = kKind == K_RGB32 ? PACKING_RGB32 : kKind == K_RGB24 ? PACKING_RGB24 : kKind == K_RGB565 ? PACKING_RGB565
                     : kKind == K_RGB555 ? PACKING_RGB555 : PACKING_RGB8;
    PlainPackRow(mode, k444)(dst + bpp * x, y + x, cb + c, cr + c, width - x);
  }
}

// Maps each mode to a routine: the bottom-up modes share the top-down routines, and unknown modes
// give nullptr.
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

// Filled once on the first call: prediction first, then both chroma layouts of every mode 0..11.
const VideoDspFunctions &Sse2VideoDsp() {
  static const VideoDspFunctions f = [] {
    VideoDspFunctions v{};
    FillSse2Prediction(&v);
    for (int mode = 0; mode < 12; ++mode) {
      v.packRow[mode][0] = Packer<false>(mode);
      v.packRow[mode][1] = Packer<true>(mode);
    }
    return v;
  }();
  return f;
}
