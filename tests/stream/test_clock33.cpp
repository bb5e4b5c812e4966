/*
 * Tests the 33-bit clock helpers: wrapping, comparing and measuring along the short way round the
 * wrap, and conversion to 100 ns units. It also checks the decoders for PES and pack time stamps,
 * GOP time codes and LPCM word lengths. Each decoder is fed bytes built by a local encoder from a
 * known value.
 */
#include <gtest/gtest.h>

#include "stream/Clock33.h"

namespace {

const LONGLONG kWrap = 1LL << 33;

TEST(Clock33, WrapBringsValuesIntoRange) {
  const struct {
    LONGLONG in, out;
  } cases[] = {{0, 0},           {-1, kWrap - 1},  {kWrap, 0},          {kWrap + 5, 5},
               {-kWrap, 0},      {-kWrap - 1, kWrap - 1}, {3 * kWrap + 7, 7}, {INT64_MIN, 0}};
  // Wrapping maps any value into [0, 2^33). -1 becomes kWrap - 1, and INT64_MIN becomes 0 because
  // it is -2^30 times kWrap.
  for (const auto &c : cases) EXPECT_EQ(c.out, WrapClock33(c.in)) << c.in;
}

TEST(Clock33, CompareAndDistanceAcrossTheWrap) {
  const struct {
    LONGLONG a, b;
    int order;
    LONGLONG distance;
  } cases[] = {
      {100, 200, -1, 100},
      {200, 100, 1, 100},
      {500, 500, 0, 0},
      {8589934000LL, 100, -1, 100 + kWrap - 8589934000LL},  // 100 lies just past the wrap
      {100, 8589934000LL, 1, 100 + kWrap - 8589934000LL},
      {kWrap - 1, 0, -1, 1},
      {0, kWrap / 2, 0, kWrap / 2},  // exactly half way: neither way is shorter
  };
  // 8589934000 lies 592 ticks before the wrap, so 100 is 692 ticks after it, and that value comes
  // first. Clock33Difference is distance signed negative when a comes first.
  for (const auto &c : cases) {
    EXPECT_EQ(c.order, CompareClock33(c.a, c.b)) << c.a << " " << c.b;
    EXPECT_EQ(c.distance, Clock33Distance(c.a, c.b)) << c.a << " " << c.b;
    EXPECT_EQ(c.order < 0 ? -c.distance : c.distance, Clock33Difference(c.a, c.b)) << c.a << " " << c.b;
  }
}

TEST(Clock33, RefTimeConversion) {
  EXPECT_EQ(10000000, ClockToRefTime(90000));
  EXPECT_EQ(90000, RefTimeToClock(10000000));
  // 90000 ticks are one second, or 10000000 units; one tick is 111.1, truncated to 111.
  EXPECT_EQ(111, ClockToRefTime(1));
}

// Encodes a 33-bit value into the 5-byte PES layout with a 4-bit prefix.
void EncodePes(LONGLONG v, BYTE prefix, BYTE *f) {
  // Bits 32 to 30 go to bits 3 to 1 of the first byte after the prefix nibble. Bits 29 to 15 and
  // 14 to 0 fill two 15-bit fields, each ending in a marker bit set to 1.
  f[0] = static_cast<BYTE>(prefix << 4 | ((v >> 29) & 0x0E) | 1);
  f[1] = static_cast<BYTE>(v >> 22);
  f[2] = static_cast<BYTE>(((v >> 14) & 0xFE) | 1);
  f[3] = static_cast<BYTE>(v >> 7);
  f[4] = static_cast<BYTE>(((v << 1) & 0xFE) | 1);
}

TEST(Clock33, TimestampDecoders) {
  for (LONGLONG v : {LONGLONG(0), LONGLONG(1), LONGLONG(90000), LONGLONG(0x123456789), kWrap - 1}) {
    BYTE f[5];
    EncodePes(v, 2, f);
    EXPECT_EQ(v, DecodePesTimestamp(f)) << v;
    EXPECT_EQ(v, DecodePackScr(f, 1)) << v;
  }
  // MPEG-2 SCR: '01' b32-30 1 b29-28 | b27-20 | b19-15 1 b14-13 | b12-5 | b4-0 1 ext | ext 1
  const LONGLONG scr = 0x1DEADBEEFLL;
  BYTE m[6];
  m[0] = static_cast<BYTE>(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03));
  m[1] = static_cast<BYTE>(scr >> 20);
  m[2] = static_cast<BYTE>(((scr >> 12) & 0xF8) | 0x04 | ((scr >> 13) & 0x03));
  m[3] = static_cast<BYTE>(scr >> 5);
  m[4] = static_cast<BYTE>(((scr << 3) & 0xF8) | 0x04 | 0x03);
  m[5] = 0xFF;
  EXPECT_EQ(scr, DecodePackScr(m, 2));
  EXPECT_EQ(0, DecodePackScr(m, 3));
}

// drop flag, hours 5, minutes 6, marker, seconds 6, pictures 6
void EncodeGop(int h, int m, int s, int p, BYTE *t) {
  // rate is in hundredths of a frame per second, so 2500 makes a picture 400000 units of 100 ns. A
  // rate of 0 leaves only the hours, minutes and seconds.
  const DWORD bits = static_cast<DWORD>(h) << 26 | static_cast<DWORD>(m) << 20 | 1u << 19 |
                     static_cast<DWORD>(s) << 13 | static_cast<DWORD>(p) << 7;
  t[0] = static_cast<BYTE>(bits >> 24);
  t[1] = static_cast<BYTE>(bits >> 16);
  t[2] = static_cast<BYTE>(bits >> 8);
  t[3] = static_cast<BYTE>(bits);
}

TEST(Clock33, GopTimeCodes) {
  const struct {
    int h, m, s, p;
    DWORD rate;
    LONGLONG time;
  } cases[] = {
      {0, 0, 0, 0, 2500, 0},
      {0, 0, 1, 12, 2500, 10000000 + 12 * 400000},
      {1, 2, 3, 0, 2997, (3600 + 120 + 3) * 10000000LL},
      {23, 59, 59, 24, 2500, (23 * 3600 + 59 * 60 + 59) * 10000000LL + 24 * 400000},
      {0, 0, 2, 29, 2997, 20000000 + 29LL * 1000000000 / 2997},
      {0, 0, 2, 10, 0, 20000000},  // unknown frame rate: pictures cannot count
  };
  for (const auto &c : cases) {
    BYTE t[4];
    EncodeGop(c.h, c.m, c.s, c.p, t);
    EXPECT_EQ(c.time, GopTimeCodeToTime(t, c.rate)) << c.h << ":" << c.m << ":" << c.s << "." << c.p;
  }
}

TEST(Clock33, LpcmWordLengths) {
  // Only the top two bits choose the length: 00, 01 and 10 give 16, 20 and 24, and 11 gives -1.
  EXPECT_EQ(16, LpcmBitsPerSample(0x01));
  EXPECT_EQ(20, LpcmBitsPerSample(0x41));
  EXPECT_EQ(24, LpcmBitsPerSample(0x80));
  EXPECT_EQ(-1, LpcmBitsPerSample(0xC0));
}

}  // namespace
