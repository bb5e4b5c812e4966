// The pieces of the frame decoders that need no stream: liba52's biased
// float samples as 16-bit PCM, the DVD LPCM layouts and the AC-3 CRC.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "filters/common/StreamHelpers.h"
#include "filters/decode/audio/CAudioFrameDecoder.h"

namespace {

TEST(Ac3Samples, BiasedFloatBitsBecomeSixteenBitSamples) {
  struct Case {
    DWORD bits;
    short pcm;
  };
  const Case cases[] = {
      {0x43C00000, 0},      {0x43C00005, 5},      {0x43BFFFFB, -5},     {0x43C07FFF, 32767},
      {0x43C08000, 32767},  {0x44000000, 32767},  {0x43BF8000, -32768}, {0x43BF7FFF, -32768},
      {0x00000000, -32768},
  };
  for (const Case &c : cases) EXPECT_EQ(c.pcm, CAc3FrameDecoder::SampleFromBits(c.bits)) << std::hex << c.bits;
  // The bit pattern agrees with the arithmetic over the whole range.
  for (int v = -32768; v <= 32767; v += 7) {
    const float f = 384.0f + static_cast<float>(v) / 32768.0f;
    DWORD bits;
    std::memcpy(&bits, &f, sizeof(bits));
    ASSERT_EQ(v, CAc3FrameDecoder::SampleFromBits(bits));
  }
}

TEST(Crc, Ac3PolynomialCheckValue) {
  const char *text = "123456789";
  EXPECT_EQ(0xFEE8, CAudioFrameDecoder::Crc16(reinterpret_cast<const BYTE *>(text), 9));
  // Any length and starting value, against the register shifted bit by bit.
  std::mt19937 random(3);
  std::vector<BYTE> data(64);
  for (BYTE &b : data) b = static_cast<BYTE>(random());
  for (size_t length = 0; length <= data.size(); ++length) {
    const WORD start = static_cast<WORD>(random());
    WORD crc = start;
    for (size_t i = 0; i < length; ++i) {
      crc ^= static_cast<WORD>(data[i] << 8);
      for (int bit = 0; bit < 8; ++bit) crc = static_cast<WORD>(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
    }
    ASSERT_EQ(crc, CAudioFrameDecoder::Crc16(data.data(), length, start)) << length;
  }
}

// What the multiplexer writes for PCM input comes back unchanged.
TEST(LpcmLayout, UndoesTheMultiplexersConversion) {
  std::mt19937 random(7);
  const struct {
    int bits, channels;
  } formats[] = {{16, 1}, {16, 2}, {16, 6}, {16, 8}, {24, 1}, {24, 2}};
  for (const auto &f : formats) {
    const LONG group = DvdLpcmGroupBytes(f.bits, f.channels);
    std::vector<BYTE> pcm(static_cast<size_t>(group * 37));
    for (BYTE &b : pcm) b = static_cast<BYTE>(random());
    std::vector<BYTE> lpcm = pcm;
    ASSERT_EQ(static_cast<LONG>(lpcm.size()),
              ConvertPcmToDvdLpcm(lpcm.data(), static_cast<LONG>(lpcm.size()), f.bits, f.channels));
    std::vector<BYTE> back(pcm.size() + 16);
    const LONG n = CLpcmFrameDecoder::ConvertGroups(lpcm.data(), static_cast<LONG>(lpcm.size()), back.data(), f.bits,
                                                    f.channels);
    ASSERT_EQ(static_cast<LONG>(pcm.size()), n);
    back.resize(pcm.size());
    EXPECT_TRUE(back == pcm) << f.bits << " bits, " << f.channels << " channels";
  }
}

TEST(LpcmLayout, TwentyBitGroupsBecomeTwentyFourBitSamples) {
  // Mono: two samples 0x12345 and 0xABCDE: upper 16 bits of each, then their
  // low nibbles in one byte.
  const BYTE group[] = {0x12, 0x34, 0xAB, 0xCD, 0x5E};
  BYTE out[6] = {};
  ASSERT_EQ(6, CLpcmFrameDecoder::ConvertGroups(group, 5, out, 20, 1));
  const BYTE expected[] = {0x50, 0x34, 0x12, 0xE0, 0xCD, 0xAB};
  EXPECT_EQ(0, std::memcmp(expected, out, 6));
  // An incomplete group is left for later.
  EXPECT_EQ(0, CLpcmFrameDecoder::ConvertGroups(group, 4, out, 20, 1));
  EXPECT_EQ(0, CLpcmFrameDecoder::ConvertGroups(group, 5, out, 12, 1));
}

}  // namespace
