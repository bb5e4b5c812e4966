// SSE2 form of the fixed-point IDCT: a row per pass of four
// multiply-accumulates, then all eight columns at once with the same
// operations, in the same order, as the plain form.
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

const RowTable *RowTables() {
  static const RowTable tables[8] = {
      MakeRowTable(g_IdctTableA, g_IdctRowRounders[0]), MakeRowTable(g_IdctTableB, g_IdctRowRounders[1]),
      MakeRowTable(g_IdctTableC, g_IdctRowRounders[2]), MakeRowTable(g_IdctTableD, g_IdctRowRounders[3]),
      MakeRowTable(g_IdctTableA, g_IdctRowRounders[4]), MakeRowTable(g_IdctTableD, g_IdctRowRounders[5]),
      MakeRowTable(g_IdctTableC, g_IdctRowRounders[6]), MakeRowTable(g_IdctTableB, g_IdctRowRounders[7]),
  };
  return tables;
}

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

}  // namespace

void InverseDctSse2(int16_t *block) {
  const RowTable *t = RowTables();
  __m128i *v = reinterpret_cast<__m128i *>(block);
  __m128i x0 = Row(_mm_loadu_si128(v + 0), t[0]);
  __m128i x1 = Row(_mm_loadu_si128(v + 1), t[1]);
  __m128i x2 = Row(_mm_loadu_si128(v + 2), t[2]);
  __m128i x3 = Row(_mm_loadu_si128(v + 3), t[3]);
  __m128i x4 = Row(_mm_loadu_si128(v + 4), t[4]);
  __m128i x5 = Row(_mm_loadu_si128(v + 5), t[5]);
  __m128i x6 = Row(_mm_loadu_si128(v + 6), t[6]);
  __m128i x7 = Row(_mm_loadu_si128(v + 7), t[7]);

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
  _mm_storeu_si128(v + 0, _mm_srai_epi16(_mm_adds_epi16(a0, b0), 6));
  _mm_storeu_si128(v + 1, _mm_srai_epi16(_mm_adds_epi16(a1, b1), 6));
  _mm_storeu_si128(v + 2, _mm_srai_epi16(_mm_adds_epi16(a2, b2), 6));
  _mm_storeu_si128(v + 3, _mm_srai_epi16(_mm_adds_epi16(a3, b3), 6));
  _mm_storeu_si128(v + 4, _mm_srai_epi16(_mm_subs_epi16(a3, b3), 6));
  _mm_storeu_si128(v + 5, _mm_srai_epi16(_mm_subs_epi16(a2, b2), 6));
  _mm_storeu_si128(v + 6, _mm_srai_epi16(_mm_subs_epi16(a1, b1), 6));
  _mm_storeu_si128(v + 7, _mm_srai_epi16(_mm_subs_epi16(a0, b0), 6));
}
