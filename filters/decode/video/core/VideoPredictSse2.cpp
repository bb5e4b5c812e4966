// SSE2 prediction, block addition and the MPEG-2 saturation and mismatch
// pass. Averages use pavgb, whose rounding ((a + b + 1) >> 1) nested this way
// equals the half-pel table's sums exactly (the four-pixel sum with a
// correction, see Average4).
#include <emmintrin.h>

#include <cstring>

#include "filters/decode/video/core/VideoDsp.h"

namespace {

// For width 16 this does an unaligned 16-byte load; any other width loads the low 8 bytes and
// zeroes the rest of the register.
inline __m128i Load(const uint8_t *p, int width) {
  if (width == 16) return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

// An 8-wide store writes only 8 bytes, so pixels to the right of the block are left untouched.
inline void Store(uint8_t *p, __m128i v, int width) {
  if (width == 16)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
  else
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
}

// (a + b + c + d + 2) >> 2 per byte without leaving 8 bits: the average
// of the two pair averages, less one where both rounded up and the pairs'
// averages differ in bit 0 (checked over all 2^32 inputs when written).
inline __m128i Average4(__m128i a, __m128i b, __m128i c, __m128i d) {
  const __m128i ab = _mm_avg_epu8(a, b);
  const __m128i cd = _mm_avg_epu8(c, d);
  // Bit 0 of a byte of odd is set where either pair's sum was odd, that is, where that pair's
  // average rounded up.
  const __m128i odd = _mm_or_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, d));
  // Masking with 1 keeps the correction to bit 0. fix is 1 only where ab and cd differ, so their
  // average is at least 1 and the subtraction does not borrow from the next byte. For a=0, b=1,
  // c=0, d=0: ab=1, cd=0, their average is 1, fix is 1, and the result is 0 = (0+1+0+0+2)>>2.
  const __m128i fix = _mm_and_si128(_mm_and_si128(odd, _mm_xor_si128(ab, cd)), _mm_set1_epi8(1));
  return _mm_sub_epi8(_mm_avg_epu8(ab, cd), fix);
}

// Rows of kWidth pixels. Each source row is loaded once: the row below one
// output row is the row above the next.
template <int kHx, int kHy, bool kAverage, int kWidth>
inline void PredictRows(uint8_t *dst, ptrdiff_t dstStride, const uint8_t *src, ptrdiff_t srcStride, int height) {
  __m128i top = Load(src, kWidth);
  // Without kHx the column to the right is never read, so topRight is only a copy of top.
  __m128i topRight = kHx ? Load(src + 1, kWidth) : top;
  for (int j = 0; j < height; ++j) {
    __m128i p;
    if (kHy == 0) {
      const uint8_t *s0 = src + j * srcStride;
      // A horizontal-only row shares no loaded row with the next output row, so both of its loads
      // happen here.
      p = kHx ? _mm_avg_epu8(Load(s0, kWidth), Load(s0 + 1, kWidth)) : Load(s0, kWidth);
    } else {
      const uint8_t *s1 = src + (j + 1) * srcStride;
      const __m128i bottom = Load(s1, kWidth);
      if (kHx) {
        const __m128i bottomRight = Load(s1 + 1, kWidth);
        p = Average4(top, topRight, bottom, bottomRight);
        topRight = bottomRight;
      } else {
        p = _mm_avg_epu8(top, bottom);
      }
      top = bottom;
    }
    uint8_t *d = dst + j * dstStride;
    // pavgb of the prediction p with dst gives (d + p + 1) >> 1, the same rounding the plain
    // average forms reduce to.
    if (kAverage) p = _mm_avg_epu8(p, Load(d, kWidth));
    Store(d, p, kWidth);
  }
}

template <int kHx, int kHy, bool kAverage>
void Predict(uint8_t *dst, ptrdiff_t dstStride, const uint8_t *src, ptrdiff_t srcStride, int width, int height) {
  // Any width other than 16 runs the 8-pixel rows.
  if (width == 16)
    PredictRows<kHx, kHy, kAverage, 16>(dst, dstStride, src, srcStride, height);
  else
    PredictRows<kHx, kHy, kAverage, 8>(dst, dstStride, src, srcStride, height);
}

void AddBlockIntra(const int16_t *block, uint8_t *dst, ptrdiff_t stride) {
  const __m128i offset = _mm_set1_epi16(128);
  // Each pass takes 16 coefficients, that is, two rows of 8. It packs them into one register and
  // stores the low and high halves as two pixel rows.
  for (int j = 0; j < 8; j += 2) {
    // The saturating add of 128 followed by packus clamps to 0..255: -200 becomes -72 and packs to
    // 0, while 140 becomes 268 and packs to 255.
    const __m128i r0 = _mm_adds_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 8 * j)), offset);
    const __m128i r1 = _mm_adds_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 8 * j + 8)), offset);
    const __m128i p = _mm_packus_epi16(r0, r1);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + j * stride), p);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + (j + 1) * stride), _mm_srli_si128(p, 8));
  }
}

void AddBlockInter(const int16_t *block, uint8_t *dst, ptrdiff_t stride) {
  const __m128i zero = _mm_setzero_si128();
  for (int j = 0; j < 8; j += 2) {
    uint8_t *d0 = dst + j * stride;
    uint8_t *d1 = d0 + stride;
    // Unpacking with zero widens the 8 pixels to 16-bit lanes so the signed residual can be added;
    // packus then clamps the sums back to bytes.
    const __m128i p0 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(d0)), zero);
    const __m128i p1 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(d1)), zero);
    const __m128i r0 = _mm_adds_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 8 * j)), p0);
    const __m128i r1 = _mm_adds_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 8 * j + 8)), p1);
    const __m128i p = _mm_packus_epi16(r0, r1);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(d0), p);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(d1), _mm_srli_si128(p, 8));
  }
}

void SaturateMismatch(int16_t *block) {
  const __m128i lo = _mm_set1_epi16(-2048), hi = _mm_set1_epi16(2047), one = _mm_set1_epi16(1);
  __m128i sum = _mm_setzero_si128();
  __m128i *v = reinterpret_cast<__m128i *>(block);
  for (int i = 0; i < 8; ++i) {
    // max followed by min clamps each lane to -2048..2047.
    const __m128i x = _mm_min_epi16(_mm_max_epi16(_mm_loadu_si128(v + i), lo), hi);
    _mm_storeu_si128(v + i, x);
    // madd with ones adds neighbouring 16-bit lanes into 32-bit lanes, so the eight vectors build
    // up four 32-bit partial sums without 16-bit overflow.
    sum = _mm_add_epi32(sum, _mm_madd_epi16(x, one));
  }
  // The first shuffle swaps the 64-bit halves, adding lanes 0+2 and 1+3. The second swaps
  // neighbouring lanes, which leaves the total in lane 0; its bit 0 decides the toggle, as in the
  // plain path.
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  if ((_mm_cvtsi128_si32(sum) & 1) == 0) block[63] = static_cast<int16_t>(block[63] ^ 1);
}

}  // namespace

// The table layout matches the plain version, but the inverse DCT entries point at the Sse2
// transform functions.
void FillSse2Prediction(VideoDspFunctions *f) {
  f->inverseDct = InverseDctSse2;
  f->saturateMismatch = SaturateMismatch;
  f->addBlockIntra = AddBlockIntra;
  f->addBlockInter = AddBlockInter;
  f->inverseDctIntra = InverseDctIntraSse2;
  f->inverseDctInter = InverseDctInterSse2;
  f->predict[0][0] = Predict<0, 0, false>;
  f->predict[0][1] = Predict<1, 0, false>;
  f->predict[0][2] = Predict<0, 1, false>;
  f->predict[0][3] = Predict<1, 1, false>;
  f->predict[1][0] = Predict<0, 0, true>;
  f->predict[1][1] = Predict<1, 0, true>;
  f->predict[1][2] = Predict<0, 1, true>;
  f->predict[1][3] = Predict<1, 1, true>;
}
