// SSE2 form of the fixed-point IDCT: a row per pass of four
// multiply-accumulates, then all eight columns at once with the same
// operations, in the same order, as the plain form. The forms that add
// into the picture skip the first pass of rows known to be zero.
#include <emmintrin.h>

#include "filters/decode/video/core/VideoDsp.h"

namespace {

// A row table rearranged for one 128-bit multiply-accumulate per input pair:
// [x0,x4] x (t0 t1 t2 t3 t8 t9 t10 t11), [x2,x6] x (t4..t7 t12..t15),
// [x1,x5] x (t16..t19 t24..t27), [x3,x7] x (t20..t23 t28..t31).
struct RowTable {
  __m128i c04, c26, c15, c37, rounder;
};

RowTable MakeRowTable(const int16_t *t, int32_t rounder) {
  RowTable r;
  r.c04 = _mm_setr_epi16(t[0], t[1], t[2], t[3], t[8], t[9], t[10], t[11]);
  r.c26 = _mm_setr_epi16(t[4], t[5], t[6], t[7], t[12], t[13], t[14], t[15]);
  r.c15 = _mm_setr_epi16(t[16], t[17], t[18], t[19], t[24], t[25], t[26], t[27]);
  r.c37 = _mm_setr_epi16(t[20], t[21], t[22], t[23], t[28], t[29], t[30], t[31]);
  r.rounder = _mm_set1_epi32(rounder);
  return r;
}

// Built before main (the plain tables are constants), so no call tests a
// first-use guard.
const RowTable g_RowTables[8] = {
    MakeRowTable(g_IdctTableA, g_IdctRowRounders[0]), MakeRowTable(g_IdctTableB, g_IdctRowRounders[1]),
    MakeRowTable(g_IdctTableC, g_IdctRowRounders[2]), MakeRowTable(g_IdctTableD, g_IdctRowRounders[3]),
    MakeRowTable(g_IdctTableA, g_IdctRowRounders[4]), MakeRowTable(g_IdctTableD, g_IdctRowRounders[5]),
    MakeRowTable(g_IdctTableC, g_IdctRowRounders[6]), MakeRowTable(g_IdctTableB, g_IdctRowRounders[7]),
};

inline __m128i Row(__m128i x, const RowTable &t) {
  // [x0 x4 x1 x5 x2 x6 x3 x7]
  const __m128i p = _mm_unpacklo_epi16(x, _mm_srli_si128(x, 8));
  const __m128i x04 = _mm_shuffle_epi32(p, 0x00);
  const __m128i x15 = _mm_shuffle_epi32(p, 0x55);
  const __m128i x26 = _mm_shuffle_epi32(p, 0xAA);
  const __m128i x37 = _mm_shuffle_epi32(p, 0xFF);
  const __m128i a = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(x04, t.c04), t.rounder), _mm_madd_epi16(x26, t.c26));
  const __m128i b = _mm_add_epi32(_mm_madd_epi16(x15, t.c15), _mm_madd_epi16(x37, t.c37));
  const __m128i sum = _mm_srai_epi32(_mm_add_epi32(a, b), 11);   // y0 y1 y2 y3
  const __m128i diff = _mm_srai_epi32(_mm_sub_epi32(a, b), 11);  // y7 y6 y5 y4
  const __m128i packed = _mm_packs_epi32(sum, diff);
  return _mm_shufflehi_epi16(packed, _MM_SHUFFLE(0, 1, 2, 3));
}

// The transform of the block into eight rows of results. rows: bit r clear
// when row r of the input is all zero. A zero row's first pass gives its
// rounding constant alone (rounder >> 11: 32, 1, 1, then zeros), so such
// rows of 1 to 6 are not computed; rows 0 and 7 (the DC, and the mismatch
// bit of coefficient 63) are nonzero in most blocks and always computed.
inline __attribute__((always_inline)) void Transform(const int16_t *block, int rows, __m128i out[8]) {
  const RowTable *t = g_RowTables;
  const __m128i *v = reinterpret_cast<const __m128i *>(block);
  const __m128i x0 = Row(_mm_loadu_si128(v + 0), t[0]);
  const __m128i x7 = Row(_mm_loadu_si128(v + 7), t[7]);
  // g_IdctRowRounders[1..6] >> 11 for zero rows (the identity tests hold
  // them to it).
  const __m128i x1 = (rows & 0x02) ? Row(_mm_loadu_si128(v + 1), t[1]) : _mm_set1_epi16(1);
  const __m128i x2 = (rows & 0x04) ? Row(_mm_loadu_si128(v + 2), t[2]) : _mm_set1_epi16(1);
  const __m128i x3 = (rows & 0x08) ? Row(_mm_loadu_si128(v + 3), t[3]) : _mm_setzero_si128();
  const __m128i x4 = (rows & 0x10) ? Row(_mm_loadu_si128(v + 4), t[4]) : _mm_setzero_si128();
  const __m128i x5 = (rows & 0x20) ? Row(_mm_loadu_si128(v + 5), t[5]) : _mm_setzero_si128();
  const __m128i x6 = (rows & 0x40) ? Row(_mm_loadu_si128(v + 6), t[6]) : _mm_setzero_si128();

  const __m128i tan1 = _mm_set1_epi16(13036);
  const __m128i tan2 = _mm_set1_epi16(27146);
  const __m128i tan3m1 = _mm_set1_epi16(-21746);
  const __m128i cos4 = _mm_set1_epi16(23170);

  const __m128i tm35 = _mm_subs_epi16(_mm_adds_epi16(_mm_mulhi_epi16(x3, tan3m1), x3), x5);
  const __m128i tp35 = _mm_adds_epi16(_mm_adds_epi16(_mm_mulhi_epi16(x5, tan3m1), x3), x5);
  const __m128i tp17 = _mm_adds_epi16(_mm_mulhi_epi16(x7, tan1), x1);
  const __m128i tm17 = _mm_subs_epi16(_mm_mulhi_epi16(x1, tan1), x7);
  const __m128i b0 = _mm_adds_epi16(tp17, tp35);
  const __m128i b3 = _mm_subs_epi16(tm17, tm35);
  const __m128i t1 = _mm_subs_epi16(tp17, tp35);
  const __m128i t2 = _mm_adds_epi16(tm17, tm35);
  const __m128i h1 = _mm_mulhi_epi16(_mm_adds_epi16(t1, t2), cos4);
  const __m128i h2 = _mm_mulhi_epi16(_mm_subs_epi16(t1, t2), cos4);
  const __m128i b1 = _mm_adds_epi16(h1, h1);
  const __m128i b2 = _mm_adds_epi16(h2, h2);
  const __m128i tm26 = _mm_subs_epi16(_mm_mulhi_epi16(x2, tan2), x6);
  const __m128i tp26 = _mm_adds_epi16(_mm_mulhi_epi16(x6, tan2), x2);
  const __m128i tp04 = _mm_adds_epi16(x0, x4);
  const __m128i tm04 = _mm_subs_epi16(x0, x4);
  const __m128i a0 = _mm_adds_epi16(tp04, tp26);
  const __m128i a3 = _mm_subs_epi16(tp04, tp26);
  const __m128i a1 = _mm_adds_epi16(tm04, tm26);
  const __m128i a2 = _mm_subs_epi16(tm04, tm26);
  out[0] = _mm_srai_epi16(_mm_adds_epi16(a0, b0), 6);
  out[1] = _mm_srai_epi16(_mm_adds_epi16(a1, b1), 6);
  out[2] = _mm_srai_epi16(_mm_adds_epi16(a2, b2), 6);
  out[3] = _mm_srai_epi16(_mm_adds_epi16(a3, b3), 6);
  out[4] = _mm_srai_epi16(_mm_subs_epi16(a3, b3), 6);
  out[5] = _mm_srai_epi16(_mm_subs_epi16(a2, b2), 6);
  out[6] = _mm_srai_epi16(_mm_subs_epi16(a1, b1), 6);
  out[7] = _mm_srai_epi16(_mm_subs_epi16(a0, b0), 6);
}

// Eight stores written out: as a loop the compiler makes it a memset call.
inline void ClearBlock(int16_t *block) {
  __m128i *v = reinterpret_cast<__m128i *>(block);
  const __m128i zero = _mm_setzero_si128();
  _mm_storeu_si128(v + 0, zero);
  _mm_storeu_si128(v + 1, zero);
  _mm_storeu_si128(v + 2, zero);
  _mm_storeu_si128(v + 3, zero);
  _mm_storeu_si128(v + 4, zero);
  _mm_storeu_si128(v + 5, zero);
  _mm_storeu_si128(v + 6, zero);
  _mm_storeu_si128(v + 7, zero);
}

}  // namespace

void InverseDctSse2(int16_t *block) {
  __m128i out[8];
  Transform(block, 0xFF, out);
  __m128i *v = reinterpret_cast<__m128i *>(block);
  for (int r = 0; r < 8; ++r) _mm_storeu_si128(v + r, out[r]);
}

// The transform straight into the picture, as the block addition does it:
// pixel = saturate(result + 128) (intra) or saturate(result + prediction).
void InverseDctIntraSse2(int16_t *block, int rows, uint8_t *dst, ptrdiff_t stride) {
  __m128i out[8];
  Transform(block, rows, out);
  ClearBlock(block);
  const __m128i offset = _mm_set1_epi16(128);
  for (int r = 0; r < 8; r += 2) {
    const __m128i p = _mm_packus_epi16(_mm_adds_epi16(out[r], offset), _mm_adds_epi16(out[r + 1], offset));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + r * stride), p);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + (r + 1) * stride), _mm_srli_si128(p, 8));
  }
}

void InverseDctInterSse2(int16_t *block, int rows, uint8_t *dst, ptrdiff_t stride) {
  __m128i out[8];
  Transform(block, rows, out);
  ClearBlock(block);
  const __m128i zero = _mm_setzero_si128();
  for (int r = 0; r < 8; r += 2) {
    uint8_t *d0 = dst + r * stride;
    uint8_t *d1 = d0 + stride;
    const __m128i p0 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(d0)), zero);
    const __m128i p1 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(d1)), zero);
    const __m128i p = _mm_packus_epi16(_mm_adds_epi16(out[r], p0), _mm_adds_epi16(out[r + 1], p1));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(d0), p);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(d1), _mm_srli_si128(p, 8));
  }
}
