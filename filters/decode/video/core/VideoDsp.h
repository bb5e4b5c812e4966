// The pixel routines of the video decoding core: IDCT, the MPEG-2 saturation
// and mismatch pass, block addition, motion-compensated prediction and the
// row packers. Two sets compute the same bytes: a plain one (VideoIdct.cpp,
// VideoPredict.cpp, VideoPack.cpp) and an SSE2 one (the *Sse2.cpp files);
// SelectVideoDsp picks one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "filters/decode/video/core/CMpegVideoDecoderCore.h"

// One row of a frame store converted by a packer. y has width pixels; cb and
// cr have (width + 1) / 2 samples (4:2:0, 4:2:2) or width samples (4:4:4).
typedef void (*VideoPackRowFn)(uint8_t *dst, const uint8_t *y, const uint8_t *cb, const uint8_t *cr, int width);

struct VideoDspFunctions {
  // The fixed-point IDCT (rows, then columns), in place on 64 coefficients.
  void (*inverseDct)(int16_t *block);
  // MPEG-2 7.4.3/7.4.4 on one coded block: saturate to [-2048, 2047], then
  // toggle bit 0 of coefficient 63 when the sum is even.
  void (*saturateMismatch)(int16_t *block);
  // pixel = clamp(coefficient + 128) (intra) or clamp(prediction +
  // coefficient) (non-intra), 8 x 8 at dst with the given row stride.
  void (*addBlockIntra)(const int16_t *block, uint8_t *dst, ptrdiff_t stride);
  void (*addBlockInter)(const int16_t *block, uint8_t *dst, ptrdiff_t stride);
  // inverseDct, then addBlockIntra or addBlockInter, leaving the block all
  // zero. rows: bit r clear only when row r of the block is all zero (a hint
  // a path may ignore: the pixels are the same).
  void (*inverseDctIntra)(int16_t *block, int rows, uint8_t *dst, ptrdiff_t stride);
  void (*inverseDctInter)(int16_t *block, int rows, uint8_t *dst, ptrdiff_t stride);
  // Prediction of a width x height block (width 8 or 16) from src, with the
  // half-pel flags giving the index (hx + 2 * hy); [1] averages into dst.
  // The row below a source row is src + srcStride.
  void (*predict[2][4])(uint8_t *dst, ptrdiff_t dstStride, const uint8_t *src, ptrdiff_t srcStride, int width,
                        int height);
  // Row packers [mode 0..11][chroma: 0 subsampled horizontally, 1 4:4:4].
  VideoPackRowFn packRow[12][2];
};

const VideoDspFunctions &PlainVideoDsp();
#if TRELLANT_VIDEO_SSE2
const VideoDspFunctions &Sse2VideoDsp();
#endif
const VideoDspFunctions &SelectVideoDsp(VideoDspPath path);

// Plain pieces the SSE2 set reuses or the tests call directly.
void InverseDctPlain(int16_t *block);
void InverseDctSse2(int16_t *block);
void InverseDctIntraSse2(int16_t *block, int rows, uint8_t *dst, ptrdiff_t stride);
void InverseDctInterSse2(int16_t *block, int rows, uint8_t *dst, ptrdiff_t stride);
extern const int16_t g_IdctTableA[32], g_IdctTableB[32], g_IdctTableC[32], g_IdctTableD[32];
extern const int32_t g_IdctRowRounders[8];
// The YUV to RGB arithmetic of the packers, on one pixel.
void YuvToRgbPixel(int y, int cb, int cr, uint8_t *r, uint8_t *g, uint8_t *b);
// Plain row packers, by mode and chroma layout (the SSE2 ones use them for tails).
VideoPackRowFn PlainPackRow(int mode, bool chroma444);
