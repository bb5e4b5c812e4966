// Field writers of pack and PES headers and the small helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filters/mux/MuxFields.h"

namespace {

std::string Hex(const BYTE *p, int n) {
  std::string s;
  char b[4];
  for (int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    s += b;
  }
  return s;
}

TEST(MuxFields, ScrFieldMpeg1) {
  struct Case {
    LONGLONG scr;
    const char *bytes;
  } cases[] = {
      {0, "21 00 01 00 01"},
      {1, "21 00 01 00 03"},
      {90000, "21 00 05 BF 21"},
      {0x123456789LL, "29 8D 15 CF 13"},
      {(1LL << 33) - 1, "2F FF FF FF FF"},
      {1LL << 33, "21 00 01 00 01"},  // wraps at 2^33
  };
  for (const auto &c : cases) {
    BYTE out[6] = {};
    ASSERT_EQ(WriteScrField(out, c.scr, MUX_OUTPUT_MPEG1_SYSTEM), 5);
    EXPECT_EQ(Hex(out, 5), c.bytes) << c.scr;
  }
  EXPECT_EQ(WriteScrField(nullptr, 0, MUX_OUTPUT_MPEG1_SYSTEM), 5);
}

TEST(MuxFields, ScrFieldMpeg2In27MHz) {
  struct Case {
    LONGLONG value;
    const char *bytes;
  } cases[] = {
      {0, "44 00 04 00 04 01"},
      {299, "44 00 04 00 06 57"},  // extension only
      {300, "44 00 04 00 0C 01"},  // base 1
      {27000000, "44 00 16 FC 84 01"},  // one second
      {((1LL << 33) - 1) * 300 + 299, "7F FF FF FF FE 57"},
      {(1LL << 33) * 300 + 7, "44 00 04 00 04 0F"},  // base wraps
  };
  for (DWORD type : {MUX_OUTPUT_MPEG2_PROGRAM, MUX_OUTPUT_MPEG2_TRANSPORT}) {
    for (const auto &c : cases) {
      BYTE out[6] = {};
      ASSERT_EQ(WriteScrField(out, c.value, type), 6);
      EXPECT_EQ(Hex(out, 6), c.bytes) << c.value;
    }
  }
  EXPECT_EQ(WriteScrField(nullptr, 5, MUX_OUTPUT_ELEMENTARY), 0);
}

TEST(MuxFields, PtsDtsField) {
  const LONGLONG none = MUX_NO_TIME;
  struct Case {
    LONGLONG pts, dts;
    bool video;
    DWORD type;
    const char *bytes;
  } cases[] = {
      // PTS and DTS of video: '0011' then '0001'.
      {90000, 0, true, 4, "31 00 05 BF 21 11 00 01 00 01"},
      {0x123456789LL, 90000, true, 2, "39 8D 15 CF 13 11 00 05 BF 21"},
      // DTS of audio is never written.
      {0, 0, false, 4, "21 00 01 00 01"},
      {0, none, false, 4, "21 00 01 00 01"},
      {1LL << 33, none, false, 8, "21 00 01 00 01"},
      // Video without DTS keeps 10 bytes: MPEG-1 stuffs in front, MPEG-2 behind.
      {90000, none, true, 2, "FF FF FF FF FF 21 00 05 BF 21"},
      {90000, none, true, 4, "21 00 05 BF 21 FF FF FF FF FF"},
      {90000, -5, true, 8, "21 00 05 BF 21 FF FF FF FF FF"},
      // No PTS: stuffing of the same size; MPEG-1 ends with the no-time byte.
      {none, none, true, 4, "FF FF FF FF FF FF FF FF FF FF"},
      {none, 0, false, 8, "FF FF FF FF FF"},
      {-1, none, true, 2, "FF FF FF FF FF FF FF FF FF 0F"},
      {none, none, false, 2, "FF FF FF FF 0F"},
  };
  for (const auto &c : cases) {
    BYTE out[10] = {};
    const int n = WritePtsDtsField(out, c.pts, c.dts, c.video, c.type);
    EXPECT_EQ(n, c.video ? 10 : 5);
    EXPECT_EQ(Hex(out, n), c.bytes) << c.pts << " " << c.dts << " " << c.video << " " << c.type;
    EXPECT_EQ(WritePtsDtsField(nullptr, c.pts, c.dts, c.video, c.type), n);
  }
}

TEST(MuxFields, LpcmHeaderBytes) {
  struct Case {
    WORD channels, bits;
    DWORD rate;
    BYTE b0;
  } cases[] = {
      {2, 16, 48000, 0x01}, {6, 24, 96000, 0x95}, {1, 16, 48000, 0x00},
      {8, 20, 48000, 0x47}, {2, 24, 48000, 0x81}, {2, 16, 96000, 0x11},
  };
  for (const auto &c : cases) {
    WAVEFORMATEX wfx{};
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nChannels = c.channels;
    wfx.wBitsPerSample = c.bits;
    wfx.nSamplesPerSec = c.rate;
    BYTE out[2] = {};
    EXPECT_EQ(BuildLpcmHeader(out, wfx), 2);
    EXPECT_EQ(out[0], c.b0) << c.channels << "/" << c.bits << "/" << c.rate;
    EXPECT_EQ(out[1], 0x80);
  }
}

TEST(MuxFields, SmallHelpers) {
  EXPECT_EQ(PictureTypeMask(1), 1u);
  EXPECT_EQ(PictureTypeMask(2), 2u);
  EXPECT_EQ(PictureTypeMask(3), 4u);
  EXPECT_EQ(PictureTypeMask(4), 8u);
  EXPECT_EQ(PictureTypeMask(0), 0u);
  EXPECT_EQ(PictureTypeMask(5), 0u);
  EXPECT_EQ(RoundHalfAway(2.5), 3);
  EXPECT_EQ(RoundHalfAway(-2.5), -3);
  EXPECT_EQ(RoundHalfAway(-2.4), -2);
  EXPECT_EQ(RoundHalfAway(2.49), 2);
  EXPECT_TRUE(IsValidTime(0));
  EXPECT_FALSE(IsValidTime(static_cast<LONGLONG>(0x8000000000000000ULL)));
  EXPECT_EQ(TimeLow32(0x123456789LL), 0x23456789u);
  EXPECT_EQ(MuxMulDiv(1152, 90000, 44100), 2351);
  EXPECT_EQ(MuxMulDiv(1536, 90000, 44100), 3135);
  EXPECT_EQ(MuxMulDiv(-3, 1, 2), -2);
  EXPECT_EQ(MuxMulDiv(1, 1, 0), -1);
}

}  // namespace
