/*
 * Checks the mux timing helpers against hand-worked numbers. GetMuxTimingParams picks a rate, pack
 * time and video buffer from the stream kind and bit rates, and every other helper takes those
 * parameters. The helpers give timing values, offsets, start values and the video payload bytes
 * after the last time-stamped video packet of a hand-built MPEG-1 system stream.
 */
#include <gtest/gtest.h>

#include <vector>

#include "stream/MuxTiming.h"

namespace {

TEST(MuxTiming, ParametersByKind) {
  const MuxTimingParams vcd = GetMuxTimingParams(2, 224000, 1150000);
  EXPECT_EQ(176400u, vcd.dwMuxRate);
  EXPECT_EQ(1200, vcd.lPackTime);
  EXPECT_EQ(47104, vcd.lVideoBuffer);
  EXPECT_EQ(1200, GetMuxTimingParams(8, 0, 0).lPackTime);  // other kinds use the VCD values

  const MuxTimingParams slow = GetMuxTimingParams(4, 224000, 1900000);
  EXPECT_EQ(280000u, slow.dwMuxRate);
  EXPECT_EQ(747, slow.lPackTime);
  EXPECT_EQ(147456, slow.lVideoBuffer);
  // At 1,900,000 video the fixed 280,000 is expected. Here the two rates add to 2,984,000, and
  // that sum times the constants shown must match within 2.
  const MuxTimingParams fast = GetMuxTimingParams(4, 384000, 2600000);
  EXPECT_NEAR(2984000 * 0.0004364906 * 2324 * 0.125, fast.dwMuxRate, 2);
  // 209,160,000 is 2,324 × 90,000, truncated by the rate; at 280,000 it gives the 747 above.
  EXPECT_EQ(static_cast<LONG>(209160000 / fast.dwMuxRate), fast.lPackTime);
}

TEST(MuxTiming, HandComputedValues) {
  const MuxTimingParams p = GetMuxTimingParams(2, 224000, 1150000);
  // lead = trunc(1200 x 47104 x 0.75 / 2296) = 18464; audio: d = 28000,
  // trunc(2279 x 90000 / 56000) = 3662, trunc(368640000 / 28000) = 13165.
  EXPECT_NEAR((3662 - 18464 - 13165) * 111.111115, ComputeMuxTimingValue(p, 224000, 0), 2);
  EXPECT_NEAR((3662 + 5 * 1200 - 18464 - 13165) * 111.111115, ComputeMuxTimingValue(p, 224000, 5), 2);
  EXPECT_EQ((18464 + 13165 + 90000 - 3662 - 0) / 1200, ComputeMuxTimingOffset(p, 224000, 0, 90000));
  // Equal third and fourth arguments give zero, where the formula of the line above would give
  // 27,967 / 1,200 = 23.
  EXPECT_EQ(0, ComputeMuxTimingOffset(p, 224000, 4500, 4500));
  // audio: trunc(trunc(18464 + 3 x 90000 - 3662 + 13165) / 1200)
  EXPECT_EQ((18464 + 270000 - 3662 + 13165) / 1200, ComputeAudioStartValue(p, 224000, 3.0));
  // video: trunc((18464 + 2 x 90000) / 1200 - trunc((47104 - 2296 - 1000) x 90000 / 176400 / 1200))
  EXPECT_EQ(static_cast<LONGLONG>((18464.0 + 180000.0) / 1200 - 18), ComputeVideoStartValue(p, 2.0f, 1000));
}

TEST(MuxTiming, ZeroAudioBitRateIsNeverDividedBy) {
  const MuxTimingParams p = GetMuxTimingParams(2, 0, 1150000);
  EXPECT_EQ(0, ComputeAudioStartValue(p, 0, 3.0));
  EXPECT_EQ((18464 + 90000) / 1200, ComputeMuxTimingOffset(p, 0, 0, 90000));
  // With audio rate zero the 3,662 and 13,165 audio terms drop out of the offset and the timing
  // value, and they stay out here though 7 is passed.
  EXPECT_NEAR((5 * 1200 - 18464) * 111.111115, ComputeMuxTimingValue(p, 7, 5), 2);
}

// ---- trailing video bytes over a hand-made MPEG-1 system stream ---------------

void Pack(std::vector<BYTE> &v) {
  const BYTE h[] = {0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1, 0x80, 0x1B, 0x91};
  v.insert(v.end(), h, h + sizeof(h));
}

// A negative pts writes the single no-time-stamp byte 0x0F in place of the five PTS bytes; the
// length field covers both.
void Packet(std::vector<BYTE> &v, BYTE id, LONGLONG pts, size_t payload) {
  std::vector<BYTE> body;
  if (pts >= 0) {
    body = {static_cast<BYTE>(0x21 | ((pts >> 29) & 0x0E)), static_cast<BYTE>(pts >> 22),
            static_cast<BYTE>(((pts >> 14) & 0xFE) | 1), static_cast<BYTE>(pts >> 7),
            static_cast<BYTE>(((pts << 1) & 0xFE) | 1)};
  } else {
    body = {0x0F};
  }
  body.insert(body.end(), payload, 0x55);
  const BYTE h[] = {0, 0, 1, id, static_cast<BYTE>(body.size() >> 8), static_cast<BYTE>(body.size())};
  v.insert(v.end(), h, h + sizeof(h));
  v.insert(v.end(), body.begin(), body.end());
}

TEST(MuxTiming, TrailingVideoBytesCountFromTheLastTimedPacket) {
  std::vector<BYTE> s;
  Pack(s);
  Packet(s, 0xE0, 3600, 100);
  Pack(s);
  Packet(s, 0xC0, 1000, 50);
  Pack(s);
  Packet(s, 0xE0, 7200, 200);
  Pack(s);
  Packet(s, 0xE0, -1, 300);
  const LONGLONG lastPack = static_cast<LONGLONG>(s.size());
  Pack(s);
  Packet(s, 0xE0, -1, 150);
  Packet(s, 0xC0, -1, 20);
  CMemoryStream reader(s.data(), s.size());
  // The count starts at the last timed video packet (PTS 7200) and adds its 200 bytes, the untimed
  // 300 and the 150 after the last pack. It leaves out audio and the PTS bytes. An absent id or a
  // position of -1 gives zero.
  EXPECT_EQ(200 + 300 + 150, ComputeTrailingVideoBytes(&reader, 0xE0, lastPack));
  EXPECT_EQ(0, ComputeTrailingVideoBytes(&reader, 0xE1, lastPack));
  EXPECT_EQ(0, ComputeTrailingVideoBytes(&reader, 0xE0, -1));
}

}  // namespace
