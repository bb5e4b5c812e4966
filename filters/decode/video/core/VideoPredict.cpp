// Plain motion-compensated prediction, block addition and the MPEG-2
// saturation and mismatch pass.
#include <algorithm>
#include <cstring>

#include "filters/decode/video/core/VideoDsp.h"

namespace {

// Clamps to the byte range: -5 gives 0, 300 gives 255, and 77 stays 77.
inline uint8_t Clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Store forms and average forms with the rounding of the half-pel table.
template <int kHx, int kHy, bool kAverage>
void Predict(uint8_t *dst, ptrdiff_t dstStride, const uint8_t *src, ptrdiff_t srcStride, int width, int height) {
  // kHx and kHy choose horizontal and vertical half-pel interpolation, so src must hold width +
  // kHx columns and height + kHy rows. kAverage blends the prediction into what dst already holds
  // instead of overwriting it.
  for (int j = 0; j < height; ++j) {
    const uint8_t *s0 = src + j * srcStride;
    const uint8_t *s1 = s0 + srcStride;
    uint8_t *d = dst + j * dstStride;
    for (int i = 0; i < width; ++i) {
      int v;
      if (kHx == 0 && kHy == 0) {
        v = kAverage ? (d[i] + s0[i] + 1) >> 1 : s0[i];
      } else if (kHx == 0) {
        // The average form equals rounding the pair first and then averaging that with dst: d=10,
        // s0=11, s1=12 gives (20+23+3)>>2 = 11, and ((23+1)>>1 + 10 + 1)>>1 = 11.
        v = kAverage ? (2 * d[i] + s0[i] + s1[i] + 3) >> 2 : (s0[i] + s1[i] + 1) >> 1;
      } else if (kHy == 0) {
        v = kAverage ? (2 * d[i] + s0[i] + s0[i + 1] + 3) >> 2 : (s0[i] + s0[i + 1] + 1) >> 1;
      } else {
        const int sum = s0[i] + s0[i + 1] + s1[i] + s1[i + 1];
        // This is likewise the rounded mean of dst and the rounded four-pixel mean: d=10, sum=41
        // gives (40+41+6)>>3 = 10, and (41+2)>>2 = 10, then (10+10+1)>>1 = 10.
        v = kAverage ? (4 * d[i] + sum + 6) >> 3 : (sum + 2) >> 2;
      }
      d[i] = static_cast<uint8_t>(v);
    }
  }
}

// Writes block + 128, clamped, over the 8x8 pixels: a block value of -200 gives 0 and 140 gives
// 255.
void AddBlockIntra(const int16_t *block, uint8_t *dst, ptrdiff_t stride) {
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 8; ++i) dst[j * stride + i] = Clamp255(block[8 * j + i] + 128);
}

// Adds the residual to the prediction already in dst and clamps the result: 250 + 20 gives 255.
void AddBlockInter(const int16_t *block, uint8_t *dst, ptrdiff_t stride) {
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 8; ++i) dst[j * stride + i] = Clamp255(dst[j * stride + i] + block[8 * j + i]);
}

// The plain path transforms every row, whatever the hint says.
void InverseDctIntra(int16_t *block, int, uint8_t *dst, ptrdiff_t stride) {
  InverseDctPlain(block);
  AddBlockIntra(block, dst, stride);
  // The block is left all zero, ready to be filled for the next block.
  std::memset(block, 0, 64 * sizeof(int16_t));
}

void InverseDctInter(int16_t *block, int, uint8_t *dst, ptrdiff_t stride) {
  InverseDctPlain(block);
  AddBlockInter(block, dst, stride);
  std::memset(block, 0, 64 * sizeof(int16_t));
}

// Clamps each coefficient to -2048..2047. When the sum of the clamped values is even, it flips bit
// 0 of the last coefficient so the sum turns odd: a sum of 10 with block[63] = 4 sets block[63] to
// 5 and the sum to 11.
void SaturateMismatch(int16_t *block) {
  int sum = 0;
  for (int i = 0; i < 64; ++i) {
    const int v = std::clamp<int>(block[i], -2048, 2047);
    block[i] = static_cast<int16_t>(v);
    sum += v;
  }
  if ((sum & 1) == 0) block[63] = static_cast<int16_t>(block[63] ^ 1);
}

}  // namespace

// In predict[a][k], a = 1 averages into dst, bit 0 of k selects the horizontal half-pel and bit 1
// the vertical.
void FillPlainPrediction(VideoDspFunctions *f) {
  f->inverseDct = InverseDctPlain;
  f->saturateMismatch = SaturateMismatch;
  f->addBlockIntra = AddBlockIntra;
  f->addBlockInter = AddBlockInter;
  f->inverseDctIntra = InverseDctIntra;
  f->inverseDctInter = InverseDctInter;
  f->predict[0][0] = Predict<0, 0, false>;
  f->predict[0][1] = Predict<1, 0, false>;
  f->predict[0][2] = Predict<0, 1, false>;
  f->predict[0][3] = Predict<1, 1, false>;
  f->predict[1][0] = Predict<0, 0, true>;
  f->predict[1][1] = Predict<1, 0, true>;
  f->predict[1][2] = Predict<0, 1, true>;
  f->predict[1][3] = Predict<1, 1, true>;
}
