// Decodes clips of every kind the decoder meets and compares each picture
// with ffmpeg's decode of the same clip: the same pictures in the same order,
// and per-picture PSNR bounds on intra pictures and at the end of each GOP.
#include <gtest/gtest.h>

#include <map>

#include "videocore_test_support.h"

using namespace vcoretest;
using trellant::test::ShellQuote;

namespace {

class Conformance : public ::testing::TestWithParam<ClipCase> {};

TEST_P(Conformance, MatchesFfmpegPictureByPicture) {
  const ClipCase &c = GetParam();
  const std::string clip = MakeClip(c);
  ASSERT_FALSE(clip.empty()) << "could not make " << c.name;
  const Bytes stream = ReadFile(clip);
  const std::vector<Picture> ours = DecodeAll(stream);
  const std::vector<Picture> theirs = FfmpegDecode(clip, c.pixFmt, c.width, c.height);
  const std::vector<std::string> types = FfprobePictureTypes(clip);
  ASSERT_FALSE(theirs.empty());
  ASSERT_EQ(ours.size(), theirs.size()) << c.name;
  ASSERT_EQ(types.size(), theirs.size());
  double minIntra = INFINITY, minGopEnd = INFINITY, minAll = INFINITY;
  for (size_t i = 0; i < ours.size(); ++i) {
    ASSERT_EQ(ours[i].width, c.width);
    ASSERT_EQ(ours[i].height, c.height);
    const double p = Psnr(ours[i], theirs[i]);
    minAll = std::min(minAll, p);
    if (types[i] == "I") {
      minIntra = std::min(minIntra, p);
      EXPECT_GE(p, 48.0) << c.name << " picture " << i << " (I)";
    }
    const bool gopEnd = i + 1 == ours.size() || types[i + 1] == "I";
    if (gopEnd) {
      minGopEnd = std::min(minGopEnd, p);
      EXPECT_GE(p, 40.0) << c.name << " picture " << i << " (end of GOP)";
    }
  }
  RecordProperty("min_psnr_intra", std::to_string(minIntra));
  std::printf("[ psnr ] %-24s %zu pictures: intra %.2f dB, GOP end %.2f dB, all %.2f dB\n", c.name, ours.size(), minIntra,
              minGopEnd, minAll);
}

// ffmpeg's "xvid" IDCT is the same fixed-point transform: with it every
// picture must come out identical, not just close.
TEST_P(Conformance, IdenticalToFfmpegWithTheSameIdct) {
  const ClipCase &c = GetParam();
  const std::string clip = MakeClip(c);
  ASSERT_FALSE(clip.empty()) << "could not make " << c.name;
  const std::vector<Picture> ours = DecodeAll(ReadFile(clip));
  const std::vector<Picture> theirs = FfmpegDecode(clip, c.pixFmt, c.width, c.height, "-idct xvid");
  ASSERT_EQ(ours.size(), theirs.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_TRUE(SamePixels(ours[i], theirs[i])) << c.name << " picture " << i;
}

INSTANTIATE_TEST_SUITE_P(Clips, Conformance, ::testing::ValuesIn(kClips),
                         [](const ::testing::TestParamInfo<ClipCase> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Sets top_field_first and repeat_first_field of every picture coding
// extension in a 3:2 cadence (coded order: 3, 2, 3, 2 ... fields).
void ApplyPulldownFlags(Bytes &s) {
  int k = 0;
  for (size_t i = 0; i + 8 < s.size(); ++i) {
    if (s[i] || s[i + 1] || s[i + 2] != 1 || s[i + 3] != 0xB5 || (s[i + 4] >> 4) != 8) continue;
    // Extension payload bits from the identifier: 4 id, 16 f_code, 2 dc, 2
    // structure, then top_field_first (bit 24) ... repeat_first_field (bit 30).
    const size_t base = i + 4;
    const bool rff = k % 2 == 0;
    const bool tff = k % 4 == 0;
    auto setBit = [&](int bit, bool v) {
      uint8_t &b = s[base + bit / 8];
      const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
      b = static_cast<uint8_t>(v ? (b | mask) : (b & ~mask));
    };
    setBit(24, tff);
    setBit(30, rff);
    ++k;
  }
}

TEST(Conformance, PulldownFlagsGiveRepeatFactorsAndNoExtraPictures) {
  const std::string clip = MakeClip(kClips[1]);
  ASSERT_FALSE(clip.empty());
  Bytes stream = ReadFile(clip);
  ApplyPulldownFlags(stream);
  const std::string patched = TempDir() + "/pulldown.m2v";
  {
    std::ofstream f(patched, std::ios::binary);
    f.write(reinterpret_cast<const char *>(stream.data()), static_cast<std::streamsize>(stream.size()));
  }
  const std::vector<Picture> ours = DecodeAll(stream);
  const std::vector<Picture> theirs = FfmpegDecode(patched, "yuv420p", 176, 144, "-idct xvid");
  const std::vector<std::string> repeat = FfprobeFrames(patched, "repeat_pict");
  ASSERT_EQ(ours.size(), theirs.size());
  ASSERT_EQ(repeat.size(), ours.size());
  int repeated = 0;
  // The last picture leaves through the end-of-stream step, which starts no
  // picture and reports 1.0.
  for (size_t i = 0; i + 1 < ours.size(); ++i) {
    EXPECT_TRUE(SamePixels(ours[i], theirs[i])) << i;
    const double expected = 1.0 + std::atoi(repeat[i].c_str()) / 2.0;
    EXPECT_EQ(ours[i].repeatFactor, expected) << "picture " << i;
    repeated += expected > 1.0;
  }
  EXPECT_GT(repeated, 5);
}

}  // namespace
