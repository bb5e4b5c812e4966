// The SSE2 routines against the plain ones: the same bytes for the IDCT,
// prediction, block addition, saturation and every packer on random and
// extreme input, and for whole streams decoded and packed both ways.
#include <gtest/gtest.h>

#include <random>

#include "filters/decode/video/core/VideoDsp.h"
#include "videocore_test_support.h"

using namespace vcoretest;

namespace {

bool HaveSse2() { return VideoDspHasSse2(); }

TEST(SimdIdentity, InverseDctOnRandomAndExtremeBlocks) {
  if (!HaveSse2()) GTEST_SKIP() << "no SSE2 path in this build";
  const VideoDspFunctions &plain = SelectVideoDsp(VideoDspPath::Plain);
  const VideoDspFunctions &sse2 = SelectVideoDsp(VideoDspPath::Sse2);
  ASSERT_NE(&plain, &sse2);
  std::mt19937 rng(1);
  for (int n = 0; n < 200000; ++n) {
    alignas(16) int16_t a[64] = {}, b[64];
    const int kind = n % 5;
    for (int i = 0; i < 64; ++i) {
      switch (kind) {
        case 0: a[i] = static_cast<int16_t>(static_cast<int>(rng() % 4096) - 2048); break;     // saturated range
        case 1: a[i] = static_cast<int16_t>(rng());                                           // anything
        break;
        case 2: if (rng() % 8 == 0) a[i] = static_cast<int16_t>(static_cast<int>(rng() % 512) - 256); break;  // sparse
        case 3: a[i] = (rng() & 1) ? 2047 : -2048; break;                                      // extremes
        default: a[i] = (rng() & 1) ? 32767 : -32768; break;                                   // 16-bit extremes
      }
    }
    std::memcpy(b, a, sizeof(a));
    plain.inverseDct(a);
    sse2.inverseDct(b);
    ASSERT_EQ(0, std::memcmp(a, b, sizeof(a))) << "block " << n << " kind " << kind;
  }
}

// The transform-and-add forms against the plain IDCT followed by the plain
// block addition, on blocks shaped like decoded ones (DC only, DC with the
// mismatch bit in coefficient 63, a few coefficients, full) with the exact
// row mask, and on dense blocks with every row flagged; the block must come
// back all zero.
TEST(SimdIdentity, TransformAndAddMatchesPlainSteps) {
  const VideoDspFunctions &plain = SelectVideoDsp(VideoDspPath::Plain);
  std::vector<const VideoDspFunctions *> paths = {&plain};
  if (HaveSse2()) paths.push_back(&SelectVideoDsp(VideoDspPath::Sse2));
  std::mt19937 rng(5);
  for (int n = 0; n < 120000; ++n) {
    alignas(16) int16_t coefficients[64] = {};
    const int kind = n % 6;
    auto value = [&](int range) { return static_cast<int16_t>(static_cast<int>(rng() % (2 * range)) - range); };
    if (kind == 0 || kind == 1) {
      coefficients[0] = value(2048);  // every DC value over the run
      if (kind == 1) coefficients[63] = static_cast<int16_t>((rng() & 1) ? 1 : -1);
    } else if (kind == 2 || kind == 3) {
      const int count = 1 + static_cast<int>(rng() % (kind == 2 ? 3 : 10));
      for (int k = 0; k < count; ++k) coefficients[rng() % 64] = value(kind == 2 ? 64 : 2048);
    } else if (kind == 4) {
      for (auto &c : coefficients) c = value(2048);
    } else {
      for (auto &c : coefficients) c = static_cast<int16_t>(rng());
    }
    int rows = 0;
    for (int i = 0; i < 64; ++i)
      if (coefficients[i]) rows |= 1 << (i >> 3);
    if (kind == 5) rows = 0xFF;
    const bool intra = (n / 6) & 1;
    uint8_t picture[8 * 24];
    for (auto &v : picture) v = static_cast<uint8_t>(rng());
    // The reference: the separate steps of the plain path.
    alignas(16) int16_t block[64];
    std::memcpy(block, coefficients, sizeof(block));
    uint8_t expected[sizeof(picture)];
    std::memcpy(expected, picture, sizeof(picture));
    InverseDctPlain(block);
    if (intra)
      plain.addBlockIntra(block, expected + 5, 24);
    else
      plain.addBlockInter(block, expected + 5, 24);
    for (const VideoDspFunctions *dsp : paths) {
      std::memcpy(block, coefficients, sizeof(block));
      uint8_t got[sizeof(picture)];
      std::memcpy(got, picture, sizeof(picture));
      (intra ? dsp->inverseDctIntra : dsp->inverseDctInter)(block, rows, got + 5, 24);
      ASSERT_EQ(0, std::memcmp(expected, got, sizeof(got))) << "block " << n << " kind " << kind;
      for (int i = 0; i < 64; ++i) ASSERT_EQ(block[i], 0) << "block " << n << " not cleared at " << i;
    }
  }
}

// An uncoded block is all zeros and stays so: the transform of zeros is zeros
// (so skipping it changes nothing), while the mismatch pass would not leave
// it alone, which is why it runs on coded blocks only.
TEST(SimdIdentity, UncodedBlocksStayZero) {
  for (VideoDspPath path : {VideoDspPath::Plain, VideoDspPath::Sse2}) {
    const VideoDspFunctions &dsp = SelectVideoDsp(path);
    alignas(16) int16_t block[64] = {};
    dsp.inverseDct(block);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(block[i], 0) << i;
    dsp.saturateMismatch(block);
    EXPECT_EQ(block[63], 1);
  }
}

TEST(SimdIdentity, SaturationMismatchAndBlockAddition) {
  if (!HaveSse2()) GTEST_SKIP();
  const VideoDspFunctions &plain = SelectVideoDsp(VideoDspPath::Plain);
  const VideoDspFunctions &sse2 = SelectVideoDsp(VideoDspPath::Sse2);
  std::mt19937 rng(2);
  for (int n = 0; n < 20000; ++n) {
    alignas(16) int16_t a[64], b[64];
    for (int i = 0; i < 64; ++i) a[i] = static_cast<int16_t>(n % 2 ? rng() : rng() % 5000 - 2500);
    std::memcpy(b, a, sizeof(a));
    plain.saturateMismatch(a);
    sse2.saturateMismatch(b);
    ASSERT_EQ(0, std::memcmp(a, b, sizeof(a)));
    uint8_t p1[8 * 24], p2[8 * 24];
    for (auto &v : p1) v = static_cast<uint8_t>(rng());
    std::memcpy(p2, p1, sizeof(p1));
    if (n % 2) {
      plain.addBlockIntra(a, p1 + 3, 24);
      sse2.addBlockIntra(b, p2 + 3, 24);
    } else {
      plain.addBlockInter(a, p1 + 3, 24);
      sse2.addBlockInter(b, p2 + 3, 24);
    }
    ASSERT_EQ(0, std::memcmp(p1, p2, sizeof(p1)));
  }
}

TEST(SimdIdentity, EveryPredictionForm) {
  if (!HaveSse2()) GTEST_SKIP();
  const VideoDspFunctions &plain = SelectVideoDsp(VideoDspPath::Plain);
  const VideoDspFunctions &sse2 = SelectVideoDsp(VideoDspPath::Sse2);
  std::mt19937 rng(3);
  std::vector<uint8_t> src(64 * 40);
  for (int n = 0; n < 4000; ++n) {
    for (auto &v : src) v = static_cast<uint8_t>(n % 7 == 0 ? ((rng() & 1) ? 255 : 0) : rng());
    uint8_t d1[48 * 20], d2[48 * 20];
    for (auto &v : d1) v = static_cast<uint8_t>(rng());
    std::memcpy(d2, d1, sizeof(d1));
    const int width = (n & 1) ? 16 : 8;
    const int height = (n / 2) % 3 == 0 ? 4 : (n / 2) % 3 == 1 ? 8 : 16;
    const int average = (n / 6) & 1;
    const int form = (n / 12) & 3;
    plain.predict[average][form](d1 + 5, 48, src.data() + 70, 64, width, height);
    sse2.predict[average][form](d2 + 5, 48, src.data() + 70, 64, width, height);
    ASSERT_EQ(0, std::memcmp(d1, d2, sizeof(d1))) << "form " << form << " average " << average;
  }
}

TEST(SimdIdentity, EveryPackerAndWidth) {
  if (!HaveSse2()) GTEST_SKIP();
  const VideoDspFunctions &plain = SelectVideoDsp(VideoDspPath::Plain);
  const VideoDspFunctions &sse2 = SelectVideoDsp(VideoDspPath::Sse2);
  std::mt19937 rng(4);
  std::vector<uint8_t> y(736), cb(736), cr(736);
  for (int mode = 0; mode < 12; ++mode) {
    for (int c444 = 0; c444 < 2; ++c444) {
      for (int width : {1, 2, 6, 7, 8, 9, 15, 16, 17, 31, 33, 100, 718, 720}) {
        for (int rep = 0; rep < 4; ++rep) {
          for (size_t i = 0; i < y.size(); ++i) {
            y[i] = static_cast<uint8_t>(rep == 0 ? 255 : rep == 1 ? 0 : rng());
            cb[i] = static_cast<uint8_t>(rep == 0 ? 255 : rep == 1 ? 0 : rng());
            cr[i] = static_cast<uint8_t>(rep == 0 ? 255 : rep == 1 ? 0 : rng());
          }
          std::vector<uint8_t> o1(720 * 4 + 64, 0xAB), o2(720 * 4 + 64, 0xAB);
          plain.packRow[mode][c444](o1.data(), y.data(), cb.data(), cr.data(), width);
          sse2.packRow[mode][c444](o2.data(), y.data(), cb.data(), cr.data(), width);
          ASSERT_EQ(o1, o2) << "mode " << mode << " 444 " << c444 << " width " << width;
        }
      }
    }
  }
}

// Whole clips: pictures and every packed output identical on both paths.
TEST(SimdIdentity, WholeStreamsDecodeAndPackIdentically) {
  if (!HaveSse2()) GTEST_SKIP();
  for (const ClipCase &c : kClips) {
    const std::string clip = MakeClip(c);
    ASSERT_FALSE(clip.empty()) << c.name;
    const Bytes stream = ReadFile(clip);
    const std::vector<Picture> plain = DecodeAll(stream, VideoDspPath::Plain, 1000);
    const std::vector<Picture> sse2 = DecodeAll(stream, VideoDspPath::Sse2, 7000);
    ASSERT_EQ(plain.size(), sse2.size()) << c.name;
    for (size_t i = 0; i < plain.size(); ++i) ASSERT_TRUE(SamePixels(plain[i], sse2[i])) << c.name << " picture " << i;

    // Packed output of the first pictures in every mode.
    MemorySource s1(stream, 4096), s2(stream, 4096);
    CMpegVideoDecoderCore a(&s1, VideoDspPath::Plain), b(&s2, VideoDspPath::Sse2);
    a.SetInput(s1.Begin(), s1.Begin());
    b.SetInput(s2.Begin(), s2.Begin());
    int packed = 0;
    for (int step = 0; step < 8; ++step) {
      a.DecodeStep();
      b.DecodeStep();
      if (!a.HasOutputPicture()) continue;
      ASSERT_TRUE(b.HasOutputPicture());
      for (int mode = 0; mode < 12; ++mode) {
        const LONG bpp = PackingBytesPerPixel(mode);
        const LONG stride = ((c.width * bpp * 8 + 7) / 8 + 3) & ~3;
        std::vector<BYTE> o1(static_cast<size_t>(stride) * c.height, 0x5A), o2(o1.size(), 0x5A);
        a.SetOutputGeometry(c.width, c.height, stride, 0, mode);
        b.SetOutputGeometry(c.width, c.height, stride, 0, mode);
        a.CopyPicture(o1.data());
        b.CopyPicture(o2.data());
        ASSERT_EQ(o1, o2) << c.name << " mode " << mode;
        ++packed;
      }
    }
    EXPECT_GT(packed, 0);
  }
}

}  // namespace
