// CByteFifo, FrameRepeatFactor and the DVD LPCM sample layout.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "filters/common/CByteFifo.h"
#include "filters/common/StreamHelpers.h"

namespace {

std::vector<BYTE> Seq(int n, int from = 0) {
  std::vector<BYTE> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<BYTE>(from + i);
  return v;
}

TEST(ByteFifo, WritingTheFreeSpaceFillsTheRingAndOneMoreByteIsRefused) {
  CByteFifo fifo(8);
  auto a = Seq(8);
  EXPECT_TRUE(fifo.Write(a.data(), 8));
  EXPECT_EQ(fifo.GetCount(), 8);
  EXPECT_EQ(fifo.GetFree(), 0);
  BYTE one = 1;
  EXPECT_FALSE(fifo.Write(&one, 1));
  EXPECT_EQ(fifo.GetCount(), 8);
}

TEST(ByteFifo, OverfillIsRefusedWholeEvenWhenPartWouldFit) {
  CByteFifo fifo(10);
  auto a = Seq(6);
  ASSERT_TRUE(fifo.Write(a.data(), 6));
  auto b = Seq(5, 100);
  EXPECT_FALSE(fifo.Write(b.data(), 5));
  EXPECT_EQ(fifo.GetCount(), 6);
  std::vector<BYTE> out(6);
  EXPECT_EQ(fifo.Read(out.data(), 6), 6);
  EXPECT_EQ(out, a);
  EXPECT_FALSE(fifo.Write(b.data(), -1));
}

TEST(ByteFifo, ReadsAndWritesWrapAroundInOrder) {
  CByteFifo fifo(7);
  std::vector<BYTE> all;
  int next = 0;
  // Chunk sizes chosen so both writes and reads straddle the storage end.
  for (int round = 0; round < 20; ++round) {
    auto chunk = Seq(5, next);
    next += 5;
    ASSERT_TRUE(fifo.Write(chunk.data(), 5)) << round;
    std::vector<BYTE> out(5);
    ASSERT_EQ(fifo.Read(out.data(), 3), 3);
    ASSERT_EQ(fifo.Read(out.data() + 3, 2), 2);
    EXPECT_EQ(out, chunk) << round;
  }
  EXPECT_EQ(fifo.GetTaken(), 100);
}

TEST(ByteFifo, ReadReturnsOnlyWhatIsHeldAndSkipsWithoutDestination) {
  CByteFifo fifo(16);
  auto a = Seq(10);
  fifo.Write(a.data(), 10);
  EXPECT_EQ(fifo.Read(nullptr, 4), 4);
  std::vector<BYTE> out(20);
  EXPECT_EQ(fifo.Read(out.data(), 20), 6);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[5], 9);
  EXPECT_EQ(fifo.Read(out.data(), 1), 0);
  EXPECT_EQ(fifo.Read(out.data(), -3), 0);
}

TEST(ByteFifo, PutBackRestoresTheBytesJustRead) {
  CByteFifo fifo(8);
  auto a = Seq(6);
  fifo.Write(a.data(), 6);
  std::vector<BYTE> out(4);
  fifo.Read(nullptr, 3);  // read pointer at 3
  auto b = Seq(4, 50);
  ASSERT_TRUE(fifo.Write(b.data(), 4));  // write pointer wraps to 2
  ASSERT_EQ(fifo.Read(out.data(), 4), 4);
  EXPECT_TRUE(fifo.PutBack(4));
  EXPECT_EQ(fifo.GetCount(), 7);
  ASSERT_EQ(fifo.Read(out.data(), 4), 4);
  EXPECT_EQ(out, (std::vector<BYTE>{3, 4, 5, 50}));
  EXPECT_EQ(fifo.GetTaken(), 7);
}

TEST(ByteFifo, PutBackFailsBeyondWhatWasReadOrWasOverwritten) {
  struct Case {
    int write, read, write2, putBack;
    bool ok;
  } cases[] = {
      {4, 2, 0, 2, true},
      {4, 2, 0, 3, false},  // more than ever read
      {8, 8, 0, 8, true},  // empty ring: the whole storage is behind the read pointer
      {8, 4, 4, 1, false},  // full again: the bytes behind were overwritten
      {8, 4, 2, 2, true},
      {8, 4, 2, 3, false},
  };
  for (const auto &c : cases) {
    CByteFifo fifo(8);
    auto a = Seq(c.write);
    fifo.Write(a.data(), c.write);
    fifo.Read(nullptr, c.read);
    auto b = Seq(c.write2, 90);
    if (c.write2) fifo.Write(b.data(), c.write2);
    const LONG held = fifo.GetCount();
    EXPECT_EQ(fifo.PutBack(c.putBack), c.ok) << c.write << "/" << c.read << "/" << c.write2 << "/" << c.putBack;
    EXPECT_EQ(fifo.GetCount(), c.ok ? held + c.putBack : held);
  }
}

TEST(ByteFifo, ResetEmptiesButKeepsTheTakenCount) {
  CByteFifo fifo(8);
  auto a = Seq(5);
  fifo.Write(a.data(), 5);
  fifo.Read(nullptr, 2);
  fifo.Reset();
  EXPECT_EQ(fifo.GetCount(), 0);
  EXPECT_EQ(fifo.GetTaken(), 2);
  EXPECT_TRUE(fifo.Write(Seq(8).data(), 8));
}

TEST(ByteFifo, CopyOutPeeksAcrossTheWrap) {
  CByteFifo fifo(8);
  auto a = Seq(6);
  fifo.Write(a.data(), 6);
  fifo.Read(nullptr, 5);
  auto b = Seq(6, 6);
  fifo.Write(b.data(), 6);  // held 6..11, wrapped
  std::vector<BYTE> out(7, 0xEE);
  EXPECT_EQ(fifo.CopyOut(1, out.data(), 7), 6);
  EXPECT_EQ(out[0], 6);
  EXPECT_EQ(out[5], 11);
  EXPECT_EQ(fifo.GetCount(), 7);
  EXPECT_EQ(fifo.CopyOut(7, out.data(), 1), 0);
}

TEST(ByteFifo, ZeroCapacityRefusesWrites) {
  CByteFifo fifo(0);
  BYTE b = 0;
  EXPECT_FALSE(fifo.Write(&b, 1));
  EXPECT_TRUE(fifo.Write(&b, 0));
  EXPECT_EQ(fifo.Read(&b, 1), 0);
}

TEST(FrameRepeat, Combinations) {
  struct Case {
    int ps, pf, tff, rff;
    double factor;
  } cases[] = {
      {1, 1, 1, 1, 3.0}, {1, 1, 0, 1, 2.0}, {1, 1, 1, 0, 1.0}, {1, 0, 0, 0, 1.0},
      {0, 1, 1, 1, 1.5}, {0, 1, 0, 1, 1.5}, {0, 0, 1, 1, 1.0}, {0, 1, 1, 0, 1.0}, {0, 0, 0, 0, 1.0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(FrameRepeatFactor(c.ps, c.pf, c.tff, c.rff), c.factor) << c.ps << c.pf << c.tff << c.rff;
}

TEST(LpcmSwap, SixteenAndTwentyFourBitsAndIncompleteTails) {
  std::vector<BYTE> v = Seq(7, 1);
  SwapLpcmSampleBytes(v.data(), 7, 16);
  EXPECT_EQ(v, (std::vector<BYTE>{2, 1, 4, 3, 6, 5, 7}));
  v = Seq(7, 1);
  SwapLpcmSampleBytes(v.data(), 7, 24);
  EXPECT_EQ(v, (std::vector<BYTE>{3, 2, 1, 6, 5, 4, 7}));
  v = Seq(7, 1);
  SwapLpcmSampleBytes(v.data(), 7, 20);
  EXPECT_EQ(v, Seq(7, 1));
}

TEST(LpcmLayout, GroupSizesAndAcceptedFormats) {
  EXPECT_EQ(DvdLpcmGroupBytes(16, 2), 4);
  EXPECT_EQ(DvdLpcmGroupBytes(20, 2), 10);
  EXPECT_EQ(DvdLpcmGroupBytes(24, 1), 6);
  EXPECT_EQ(DvdLpcmGroupBytes(24, 6), 36);
  EXPECT_EQ(DvdLpcmGroupBytes(24, 9), 0);
  EXPECT_EQ(DvdLpcmGroupBytes(8, 2), 0);
  EXPECT_TRUE(IsPcmConvertibleToDvdLpcm(16, 6));
  EXPECT_TRUE(IsPcmConvertibleToDvdLpcm(24, 2));
  EXPECT_FALSE(IsPcmConvertibleToDvdLpcm(24, 6));
  EXPECT_FALSE(IsPcmConvertibleToDvdLpcm(20, 2));
}

TEST(LpcmLayout, TwentyFourBitStereoIsRegroupedAsOnDisc) {
  // Two stereo sample frames, little-endian: L0 = 0x123456, R0 = 0xABCDEF,
  // L1 = 0x010203, R1 = 0xFEDCBA; then half a group that stays as it is.
  std::vector<BYTE> v = {0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x03, 0x02, 0x01, 0xBA, 0xDC, 0xFE, 9, 9, 9};
  EXPECT_EQ(ConvertPcmToDvdLpcm(v.data(), 15, 24, 2), 12);
  EXPECT_EQ(v, (std::vector<BYTE>{0x12, 0x34, 0xAB, 0xCD, 0x01, 0x02, 0xFE, 0xDC, 0x56, 0xEF, 0x03, 0xBA, 9, 9, 9}));
  std::vector<BYTE> mono = {0x56, 0x34, 0x12, 0x03, 0x02, 0x01};
  EXPECT_EQ(ConvertPcmToDvdLpcm(mono.data(), 6, 24, 1), 6);
  EXPECT_EQ(mono, (std::vector<BYTE>{0x12, 0x34, 0x01, 0x02, 0x56, 0x03}));
  std::vector<BYTE> s16 = {1, 2, 3, 4, 5};
  EXPECT_EQ(ConvertPcmToDvdLpcm(s16.data(), 5, 16, 2), 4);
  EXPECT_EQ(s16, (std::vector<BYTE>{2, 1, 4, 3, 5}));
  std::vector<BYTE> s20 = Seq(12);
  EXPECT_EQ(ConvertPcmToDvdLpcm(s20.data(), 12, 20, 2), 0);
  EXPECT_EQ(s20, Seq(12));
}

}  // namespace
