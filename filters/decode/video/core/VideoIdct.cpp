// The fixed-point 8x8 IDCT (row pass with per-row tables and rounders, column
// pass with tangent constants), plain C++ computing what the 16-bit SIMD
// form computes: multiply-accumulates wrap at 32 bits, adds and subtracts of
// the column pass saturate at 16 bits, high multiplies keep the upper half.
#include <cstdint>

#include "filters/decode/video/core/VideoDsp.h"

// Row tables of 32 coefficients each, in the order RowPass reads them. t[0..15] pair with the even
// inputs (x0,x4 and x2,x6) and t[16..31] with the odd ones (x1,x5 and x3,x7). The SSE2 form
// rearranges these same arrays, so the two forms stay equal only while they share them.
const int16_t g_IdctTableA[32] = {16384, 16384, 16384, -16384, 21407,  8867,  8867,   -21407,
                                  16384, -16384, 16384, 16384, -8867,  21407, -21407, -8867,
                                  22725, 12873, 19266, -22725, 19266,  4520,  -4520,  -12873,
                                  12873, 4520,  4520,  19266,  -22725, 19266, -12873, -22725};
const int16_t g_IdctTableB[32] = {22725, 22725, 22725, -22725, 29692,  12299, 12299,  -29692,
                                  22725, -22725, 22725, 22725, -12299, 29692, -29692, -12299,
                                  31521, 17855, 26722, -31521, 26722,  6270,  -6270,  -17855,
                                  17855, 6270,  6270,  26722,  -31521, 26722, -17855, -31521};
const int16_t g_IdctTableC[32] = {21407, 21407, 21407, -21407, 27969,  11585, 11585,  -27969,
                                  21407, -21407, 21407, 21407, -11585, 27969, -27969, -11585,
                                  29692, 16819, 25172, -29692, 25172,  5906,  -5906,  -16819,
                                  16819, 5906,  5906,  25172,  -29692, 25172, -16819, -29692};
const int16_t g_IdctTableD[32] = {19266, 19266, 19266, -19266, 25172,  10426, 10426,  -25172,
                                  19266, -19266, 19266, 19266, -10426, 25172, -25172, -10426,
                                  26722, 15137, 22654, -26722, 22654,  5315,  -5315,  -15137,
                                  15137, 5315,  5315,  22654,  -26722, 22654, -15137, -26722};
// One rounder per row, added to the even half before the shift by 11. An all-zero row therefore
// comes out as rounder >> 11 alone, for example 3597 >> 11 = 1 and 1203 >> 11 = 0. The SSE2
// Transform hardcodes these results for skipped rows 1 to 6, so changing a value here changes what
// it must substitute.
const int32_t g_IdctRowRounders[8] = {65536, 3597, 2260, 1203, 0, 120, 512, 512};

namespace {

// Rows 0 and 4 share table A, 1 and 7 share B, 2 and 6 share C, and 3 and 5 share D.
const int16_t *const kRowTables[8] = {g_IdctTableA, g_IdctTableB, g_IdctTableC, g_IdctTableD,
                                      g_IdctTableA, g_IdctTableD, g_IdctTableC, g_IdctTableB};

constexpr int16_t kTan1 = 13036;    // tan(pi/16) * 65536
constexpr int16_t kTan2 = 27146;    // tan(2pi/16) * 65536
constexpr int16_t kTan3m1 = -21746; // (tan(3pi/16) - 1) * 65536
constexpr int16_t kCos4 = 23170;    // cos(pi/4) * 32768

// Clamps to int16 the way the saturating SIMD adds do: 30000 + 10000 gives 32767, not a wrapped
// negative.
inline int16_t Sat16(int32_t v) { return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }
inline int16_t AddS(int16_t a, int16_t b) { return Sat16(int32_t(a) + b); }
inline int16_t SubS(int16_t a, int16_t b) { return Sat16(int32_t(a) - b); }
// Takes the upper 16 bits of the 32-bit product with an arithmetic shift, so negative products
// round toward minus infinity: MulHi(-1, 1) is -1.
inline int16_t MulHi(int16_t a, int16_t b) { return static_cast<int16_t>((int32_t(a) * b) >> 16); }
// One pmaddwd lane: two products summed with 32-bit wrap-around.
inline uint32_t Madd(int16_t a, int16_t b, int16_t c, int16_t d) {
  // Each product fits in int32, but the sum of two may not. Adding them as unsigned makes an
  // overflow wrap, as pmaddwd does, instead of being undefined.
  return static_cast<uint32_t>(int32_t(a) * b) + static_cast<uint32_t>(int32_t(c) * d);
}
// Reads the wrapped 32-bit sum as signed, shifts it by 11 and saturates it, as the SSE2
// shift-then-pack does.
inline int16_t RowOut(uint32_t v) { return Sat16(static_cast<int32_t>(v) >> 11); }

// Works in place on one row. The even half a0..a3 is built from x0, x4, x2, x6 plus the rounder,
// and the odd half b0..b3 from x1, x5, x3, x7. Outputs 0..3 are a + b and outputs 7..4 are a - b,
// mirrored, so the rounder reaches every output.
void RowPass(int16_t *x, const int16_t *t, int32_t rounder) {
  const uint32_t r = static_cast<uint32_t>(rounder);
  const uint32_t a0 = Madd(x[0], t[0], x[4], t[1]) + r + Madd(x[2], t[4], x[6], t[5]);
  const uint32_t a1 = Madd(x[0], t[2], x[4], t[3]) + r + Madd(x[2], t[6], x[6], t[7]);
  const uint32_t a2 = Madd(x[0], t[8], x[4], t[9]) + r + Madd(x[2], t[12], x[6], t[13]);
  const uint32_t a3 = Madd(x[0], t[10], x[4], t[11]) + r + Madd(x[2], t[14], x[6], t[15]);
  const uint32_t b0 = Madd(x[1], t[16], x[5], t[17]) + Madd(x[3], t[20], x[7], t[21]);
  const uint32_t b1 = Madd(x[1], t[18], x[5], t[19]) + Madd(x[3], t[22], x[7], t[23]);
  const uint32_t b2 = Madd(x[1], t[24], x[5], t[25]) + Madd(x[3], t[28], x[7], t[29]);
  const uint32_t b3 = Madd(x[1], t[26], x[5], t[27]) + Madd(x[3], t[30], x[7], t[31]);
  x[0] = RowOut(a0 + b0);
  x[1] = RowOut(a1 + b1);
  x[2] = RowOut(a2 + b2);
  x[3] = RowOut(a3 + b3);
  x[4] = RowOut(a3 - b3);
  x[5] = RowOut(a2 - b2);
  x[6] = RowOut(a1 - b1);
  x[7] = RowOut(a0 - b0);
}

// One column; the order of operations is the one the SIMD form uses.
void ColumnPass(int16_t *c) {
  // Reads all eight values of the column (stride 8) before writing any, because the outputs
  // overwrite the same slots.
  const int16_t x0 = c[0], x1 = c[8], x2 = c[16], x3 = c[24], x4 = c[32], x5 = c[40], x6 = c[48], x7 = c[56];
  // tan(3pi/16) * 65536 does not fit in int16, so MulHi by (tan3 - 1) is followed by adding x3
  // back.
  const int16_t tm35 = SubS(AddS(MulHi(x3, kTan3m1), x3), x5);  // x3 * tan3 - x5
  const int16_t tp35 = AddS(AddS(MulHi(x5, kTan3m1), x3), x5);  // x3 + x5 * tan3
  const int16_t tp17 = AddS(MulHi(x7, kTan1), x1);              // x1 + x7 * tan1
  const int16_t tm17 = SubS(MulHi(x1, kTan1), x7);              // x1 * tan1 - x7
  const int16_t b0 = AddS(tp17, tp35);
  const int16_t b3 = SubS(tm17, tm35);
  const int16_t t1 = SubS(tp17, tp35);
  const int16_t t2 = AddS(tm17, tm35);
  // kCos4 is scaled by 32768 while MulHi divides by 65536, so h1 and h2 are half size; doubling
  // them in b1 and b2 restores the scale.
  const int16_t h1 = MulHi(AddS(t1, t2), kCos4);
  const int16_t h2 = MulHi(SubS(t1, t2), kCos4);
  const int16_t b1 = AddS(h1, h1);
  const int16_t b2 = AddS(h2, h2);
  const int16_t tm26 = SubS(MulHi(x2, kTan2), x6);  // x2 * tan2 - x6
  const int16_t tp26 = AddS(MulHi(x6, kTan2), x2);  // x2 + x6 * tan2
  const int16_t tp04 = AddS(x0, x4);
  const int16_t tm04 = SubS(x0, x4);
  const int16_t a0 = AddS(tp04, tp26);
  const int16_t a3 = SubS(tp04, tp26);
  const int16_t a1 = AddS(tm04, tm26);
  const int16_t a2 = SubS(tm04, tm26);
  // Each sum saturates first and is then shifted by 6, the same order as the SSE2 form; any other
  // order would give different results near the 16-bit limits.
  c[0] = static_cast<int16_t>(AddS(a0, b0) >> 6);
  c[8] = static_cast<int16_t>(AddS(a1, b1) >> 6);
  c[16] = static_cast<int16_t>(AddS(a2, b2) >> 6);
  c[24] = static_cast<int16_t>(AddS(a3, b3) >> 6);
  c[32] = static_cast<int16_t>(SubS(a3, b3) >> 6);
  c[40] = static_cast<int16_t>(SubS(a2, b2) >> 6);
  c[48] = static_cast<int16_t>(SubS(a1, b1) >> 6);
  c[56] = static_cast<int16_t>(SubS(a0, b0) >> 6);
}

}  // namespace

// All rows are transformed first, each with its own table and rounder, because each column pass
// reads one value from every row.
void InverseDctPlain(int16_t *block) {
  for (int r = 0; r < 8; ++r) RowPass(block + 8 * r, kRowTables[r], g_IdctRowRounders[r]);
  for (int c = 0; c < 8; ++c) ColumnPass(block + c);
}
