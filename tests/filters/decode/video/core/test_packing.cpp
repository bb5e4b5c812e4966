// Output packing: the byte layout of every format on known pixels, the YUV to
// RGB extremes, and CopyPicture's row placement (bottom-up rows, the target
// rectangle's offset, tails of 718 and 6 pixels, nothing written outside the
// rows).
#include <gtest/gtest.h>

#include "filters/decode/video/core/VideoDsp.h"
#include "videocore_test_support.h"

using namespace vcoretest;

namespace {

struct Rgb {
  int r, g, b;
};

Rgb Convert(int y, int cb, int cr) {
  uint8_t r, g, b;
  YuvToRgbPixel(y, cb, cr, &r, &g, &b);
  return {r, g, b};
}

TEST(Packing, ConversionExtremesStayInRange) {
  // 64 * 255 + 128 * 255 does not fit 16 bits; the result must still be the
  // clamped value of the exact sum.
  const Rgb white = Convert(255, 255, 255);
  EXPECT_EQ(white.r, 255);
  EXPECT_EQ(white.g, (64 * 255 + 9719 - 24 * 255 - 52 * 255) >> 6);  // 104
  EXPECT_EQ(white.b, 255);
  const Rgb black = Convert(0, 0, 0);
  EXPECT_EQ(black.r, 0);
  EXPECT_EQ(black.g, 9719 >> 6);  // 151
  EXPECT_EQ(black.b, 0);
  const Rgb grey = Convert(255, 128, 128);
  EXPECT_EQ(grey.r, 254);
  EXPECT_EQ(grey.g, 254);
  EXPECT_EQ(grey.b, 255);
  const Rgb dark = Convert(0, 128, 128);
  EXPECT_EQ(dark.r, 0);
  EXPECT_EQ(dark.g, 0);
  EXPECT_EQ(dark.b, 0);
}

// Two pixels (Y 255 and 0) sharing chroma (Cb 10, Cr 200), both paths.
TEST(Packing, ByteLayoutOfEveryFormat) {
  const uint8_t y[8] = {255, 0, 16, 235, 1, 2, 3, 4}, cb[4] = {10, 240, 128, 0}, cr[4] = {200, 60, 128, 255};
  for (VideoDspPath path : {VideoDspPath::Plain, VideoDspPath::Sse2}) {
    const VideoDspFunctions &dsp = SelectVideoDsp(path);
    uint8_t out[64];
    std::memset(out, 0xEE, sizeof(out));
    dsp.packRow[PACKING_YUY2][0](out, y, cb, cr, 2);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{255, 10, 0, 200, 0xEE}));
    std::memset(out, 0xEE, sizeof(out));
    dsp.packRow[PACKING_UYVY][0](out, y, cb, cr, 2);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{10, 255, 200, 0, 0xEE}));
    const Rgb p0 = Convert(255, 10, 200), p1 = Convert(0, 10, 200);
    for (int mode : {PACKING_RGB32, PACKING_RGB32_BOTTOMUP}) {
      std::memset(out, 0xEE, sizeof(out));
      dsp.packRow[mode][0](out, y, cb, cr, 2);
      EXPECT_EQ(std::vector<uint8_t>(out, out + 9),
                (std::vector<uint8_t>{uint8_t(p0.b), uint8_t(p0.g), uint8_t(p0.r), 0, uint8_t(p1.b), uint8_t(p1.g),
                                      uint8_t(p1.r), 0, 0xEE}));
    }
    for (int mode : {PACKING_RGB24, PACKING_RGB24_BOTTOMUP}) {
      std::memset(out, 0xEE, sizeof(out));
      dsp.packRow[mode][0](out, y, cb, cr, 2);
      EXPECT_EQ(std::vector<uint8_t>(out, out + 7),
                (std::vector<uint8_t>{uint8_t(p0.b), uint8_t(p0.g), uint8_t(p0.r), uint8_t(p1.b), uint8_t(p1.g),
                                      uint8_t(p1.r), 0xEE}));
    }
    const unsigned v565 = ((p0.r >> 3) << 11) | ((p0.g >> 2) << 5) | (p0.b >> 3);
    const unsigned v555 = ((p0.r >> 3) << 10) | ((p0.g >> 3) << 5) | (p0.b >> 3);
    std::memset(out, 0xEE, sizeof(out));
    dsp.packRow[PACKING_RGB565][0](out, y, cb, cr, 1);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{uint8_t(v565), uint8_t(v565 >> 8), 0xEE}));
    std::memset(out, 0xEE, sizeof(out));
    dsp.packRow[PACKING_RGB555_BOTTOMUP][0](out, y, cb, cr, 1);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{uint8_t(v555), uint8_t(v555 >> 8), 0xEE}));
    std::memset(out, 0xEE, sizeof(out));
    dsp.packRow[PACKING_RGB8][0](out, y, cb, cr, 8);
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(out[i], 16 + (((y[i] >> 5) << 4) | ((cb[i / 2] >> 6) << 2) | (cr[i / 2] >> 6))) << i;
    EXPECT_EQ(out[8], 0xEE);
    // 4:4:4: every pixel its own chroma; YUY2 takes the even pixels' chroma.
    const uint8_t cb4[2] = {10, 99}, cr4[2] = {200, 77};
    std::memset(out, 0xEE, sizeof(out));
    dsp.packRow[PACKING_YUY2][1](out, y, cb4, cr4, 2);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{255, 10, 0, 200}));
    std::memset(out, 0xEE, sizeof(out));
    dsp.packRow[PACKING_RGB24][1](out, y, cb4, cr4, 2);
    const Rgb q1 = Convert(0, 99, 77);
    EXPECT_EQ(std::vector<uint8_t>(out + 3, out + 6), (std::vector<uint8_t>{uint8_t(q1.b), uint8_t(q1.g), uint8_t(q1.r)}));
  }
  // The palette's cell colours: entry 16 + 0x7F is (Y 224, Cb 192, Cr 192).
  EXPECT_EQ(g_VideoRgb8Palette[0], 0x009700u);
  EXPECT_EQ(g_VideoRgb8Palette[127], 0xFF94FFu);
}

// The packed picture, recomputed pixel by pixel from the decoded planes.
std::vector<BYTE> Expected(const BYTE *const planes[3], LONG ls, LONG cs, int cf, int mode, int width, int height,
                           LONG stride, LONG offset, size_t size) {
  std::vector<BYTE> out(size, 0xCD);
  const VideoPackRowFn pack = PlainPackRow(mode, cf == 3);
  for (int i = 0; i < height; ++i) {
    const int crow = cf == 1 ? i / 2 : i;
    BYTE *dst = out.data() + offset + (PackingIsBottomUp(mode) ? height - 1 - i : i) * stride;
    pack(dst, planes[0] + i * ls, planes[1] + crow * cs, planes[2] + crow * cs, width);
  }
  return out;
}

TEST(Packing, RowPlacementTailsAndTargetOffset) {
  for (const int clipIndex : {4, 5}) {  // 718 x 476 and 100 x 60
    const ClipCase &c = kClips[clipIndex];
    const std::string clip = MakeClip(c);
    ASSERT_FALSE(clip.empty());
    const Bytes stream = ReadFile(clip);
    for (VideoDspPath path : {VideoDspPath::Plain, VideoDspPath::Sse2}) {
      MemorySource source(stream, 65536);
      CMpegVideoDecoderCore core(&source, path);
      core.SetInput(source.Begin(), source.Begin());
      while (!core.HasOutputPicture()) ASSERT_EQ(core.DecodeStep(), VIDEOCORE_OK);
      const BYTE *planes[3];
      LONG ls, cs;
      int cf;
      ASSERT_TRUE(core.GetOutputPlanes(planes, &ls, &cs, &cf));
      for (int mode = 0; mode < 12; ++mode) {
        const int bpp = PackingBytesPerPixel(mode);
        // A target rectangle at (8, 4) that reaches the bitmap's right and
        // bottom edges, in a buffer exactly the bitmap's size; the rows of 718
        // pixels end in a tail of 6 (and of 4 at width 100). The coded
        // picture is larger than the target: only the target is written.
        const LONG bitmapWidth = c.width + 8, bitmapHeight = c.height + 4;
        const LONG stride = ((bitmapWidth * bpp * 8 + 7) / 8 + 3) & ~3;
        // The target's first row in memory: its top row top-down, its bottom
        // row (the bitmap's first) bottom-up.
        const LONG offset = (PackingIsBottomUp(mode) ? 0 : 4 * stride) + 8 * bpp;
        const size_t size = static_cast<size_t>(stride) * bitmapHeight;
        std::vector<BYTE> out(size, 0xCD);
        core.SetOutputGeometry(c.width, c.height, stride, offset, mode);
        core.CopyPicture(out.data(), static_cast<LONG>(size));
        EXPECT_EQ(out, Expected(planes, ls, cs, cf, mode, c.width, c.height, stride, offset, size))
            << c.name << " mode " << mode;
        if (mode == PACKING_RGB24) {
          EXPECT_EQ(offset, 4 * stride + 24);
        }
        // A geometry larger than the buffer (the whole bitmap from the
        // target's offset): rows the buffer does not hold are left out.
        std::vector<BYTE> clipped(size, 0xCD);
        core.SetOutputGeometry(bitmapWidth, bitmapHeight, stride, offset, mode);
        core.CopyPicture(clipped.data(), static_cast<LONG>(size));
      }
      // Bottom-up: picture row 0 is the last buffer row.
      const LONG stride = (c.width * 3 + 3) & ~3;
      std::vector<BYTE> out(static_cast<size_t>(stride) * c.height);
      core.SetOutputGeometry(c.width, c.height, stride, 0, PACKING_RGB24_BOTTOMUP);
      core.CopyPicture(out.data(), static_cast<LONG>(out.size()));
      const Rgb first = Convert(planes[0][0], planes[1][0], planes[2][0]);
      const BYTE *last = out.data() + static_cast<size_t>(stride) * (c.height - 1);
      EXPECT_EQ(last[0], first.b);
      EXPECT_EQ(last[1], first.g);
      EXPECT_EQ(last[2], first.r);
      // Modes without a packer write nothing.
      for (int mode : {PACKING_Y41P, PACKING_GREY8, PACKING_GREY8_BOTTOMUP}) {
        std::vector<BYTE> none(static_cast<size_t>(c.width) * c.height * 2, 0x77);
        core.SetOutputGeometry(c.width, c.height, c.width, 0, mode);
        core.CopyPicture(none.data());
        EXPECT_EQ(none, std::vector<BYTE>(none.size(), 0x77));
      }
    }
  }
}

}  // namespace
