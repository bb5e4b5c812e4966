// SSE2 prediction, block addition and the MPEG-2 saturation and mismatch
// pass. Averages use pavgb, whose rounding ((a + b + 1) >> 1) nested this way
// equals the half-pel table's sums exactly.
#include <emmintrin.h>

#include <cstring>

#include "filters/decode/video/core/VideoDsp.h"

namespace {

inline __m128i Load(const uint8_t *p, int width) {
  if (width == 16) return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

inline void Store(uint8_t *p, __m128i v, int width) {
  if (width == 16)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
  else
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
}

// (a + b + c + d + 2) >> 2 per byte, through 16 bits.
inline __m128i Average4(__m128i a, __m128i b, __m128i c, __m128i d) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i two = _mm_set1_epi16(2);
  __m128i lo = _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero)),
                             _mm_add_epi16(_mm_unpacklo_epi8(c, zero), _mm_unpacklo_epi8(d, zero)));
  __m128i hi = _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero)),
                             _mm_add_epi16(_mm_unpackhi_epi8(c, zero), _mm_unpackhi_epi8(d, zero)));
  lo = _mm_srli_epi16(_mm_add_epi16(lo, two), 2);
  hi = _mm_srli_epi16(_mm_add_epi16(hi, two), 2);
  return _mm_packus_epi16(lo, hi);
}

template <int kHx, int kHy, bool kAverage>
void Predict(uint8_t *dst, ptrdiff_t dstStride, const uint8_t *src, ptrdiff_t srcStride, int width, int height) {
  for (int j = 0; j < height; ++j) {
    const uint8_t *s0 = src + j * srcStride;
    __m128i p;
    if (kHx == 0 && kHy == 0) {
      p = Load(s0, width);
    } else if (kHx == 0) {
      p = _mm_avg_epu8(Load(s0, width), Load(s0 + srcStride, width));
    } else if (kHy == 0) {
      p = _mm_avg_epu8(Load(s0, width), Load(s0 + 1, width));
    } else {
      p = Average4(Load(s0, width), Load(s0 + 1, width), Load(s0 + srcStride, width), Load(s0 + srcStride + 1, width));
    }
    uint8_t *d = dst + j * dstStride;
    if (kAverage) p = _mm_avg_epu8(p, Load(d, width));
    Store(d, p, width);
  }
}

void AddBlockIntra(const int16_t *block, uint8_t *dst, ptrdiff_t stride) {
  const __m128i offset = _mm_set1_epi16(128);
  for (int j = 0; j < 8; j += 2) {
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
    const __m128i x = _mm_min_epi16(_mm_max_epi16(_mm_loadu_si128(v + i), lo), hi);
    _mm_storeu_si128(v + i, x);
    sum = _mm_add_epi32(sum, _mm_madd_epi16(x, one));
  }
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  if ((_mm_cvtsi128_si32(sum) & 1) == 0) block[63] = static_cast<int16_t>(block[63] ^ 1);
}

}  // namespace

void FillSse2Prediction(VideoDspFunctions *f) {
  f->inverseDct = InverseDctSse2;
  f->saturateMismatch = SaturateMismatch;
  f->addBlockIntra = AddBlockIntra;
  f->addBlockInter = AddBlockInter;
  f->predict[0][0] = Predict<0, 0, false>;
  f->predict[0][1] = Predict<1, 0, false>;
  f->predict[0][2] = Predict<0, 1, false>;
  f->predict[0][3] = Predict<1, 1, false>;
  f->predict[1][0] = Predict<0, 0, true>;
  f->predict[1][1] = Predict<1, 0, true>;
  f->predict[1][2] = Predict<0, 1, true>;
  f->predict[1][3] = Predict<1, 1, true>;
}
