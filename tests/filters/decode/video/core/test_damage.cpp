// Damaged streams: random bytes, pictures cut short, corrupted slices. The
// sanitizers watch every access; damage stays inside its slice.
#include <gtest/gtest.h>

#include <random>

#include "videocore_test_support.h"

using namespace vcoretest;

namespace {

std::vector<size_t> FindCodes(const Bytes &s, uint8_t lo, uint8_t hi) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 3 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] >= lo && s[i + 3] <= hi) at.push_back(i);
  return at;
}

TEST(Damage, RandomBytesDecodeNothingAndEnd) {
  std::mt19937 rng(7);
  for (int round = 0; round < 4; ++round) {
    Bytes junk(200000);
    for (auto &b : junk) b = static_cast<uint8_t>(rng());
    EXPECT_TRUE(DecodeAll(junk, VideoDspPath::Automatic, 3000).empty());
    // Random bytes behind a valid sequence header: the geometry is set up,
    // what follows is garbage with start codes sprinkled in.
    Bytes stream = ReadFile(MakeClip(kClips[1]));
    stream.resize(200);
    for (int i = 0; i < 3000; ++i) {
      const uint8_t code = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : (rng() % 0xB0) + 1);
      stream.insert(stream.end(), {0, 0, 1, code});
      for (int k = rng() % 60; k > 0; --k) stream.push_back(static_cast<uint8_t>(rng()));
    }
    DecodeAll(stream, round % 2 ? VideoDspPath::Plain : VideoDspPath::Automatic, 1 + rng() % 5000);
  }
}

TEST(Damage, TruncatedPicturesEndCleanly) {
  for (const int index : {0, 2, 3, 6}) {
    const Bytes full = ReadFile(MakeClip(kClips[index]));
    const size_t all = DecodeAll(full).size();
    for (size_t cut = 100; cut < full.size(); cut += full.size() / 17) {
      const Bytes part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
      const size_t n = DecodeAll(part, VideoDspPath::Automatic, 1500).size();
      EXPECT_LE(n, all) << kClips[index].name << " cut at " << cut;
    }
  }
}

// Garbage in the middle of one slice of the first I picture: the other rows
// of the picture come out exactly as without the damage.
TEST(Damage, CorruptedSliceStaysInItsSlice) {
  for (const int index : {0, 1, 2, 3}) {
    const ClipCase &c = kClips[index];
    const Bytes clean = ReadFile(MakeClip(c));
    const std::vector<size_t> pictures = FindCodes(clean, 0x00, 0x00);
    ASSERT_GE(pictures.size(), 2u);
    std::vector<size_t> slices;
    for (size_t s : FindCodes(clean, 0x01, 0xAF))
      if (s > pictures[0] && s < pictures[1]) slices.push_back(s);
    ASSERT_GE(slices.size(), 4u) << c.name;
    const size_t victim = slices.size() / 2;
    const int victimRow = clean[slices[victim] + 3] - 1;
    std::mt19937 rng(11 + index);
    int visible = 0;
    for (int round = 0; round < 6; ++round) {
      Bytes damaged = clean;
      const size_t from = slices[victim] + 8, to = slices[victim + 1];
      for (size_t i = from + (to - from) / 3; i < to - 2; i += 1 + rng() % 3)
        damaged[i] = static_cast<uint8_t>(rng() | 0x10);  // never zero: no false start codes
      const std::vector<Picture> a = DecodeAll(clean), b = DecodeAll(damaged);
      ASSERT_FALSE(a.empty());
      ASSERT_FALSE(b.empty());
      // The I picture is the first output (a reference, output one later).
      const Picture &pa = a[0], &pb = b[0];
      const int rowsPerMb = 16;
      for (int y = 0; y < pa.height; ++y) {
        const int mbRow = y / rowsPerMb;
        if (mbRow == victimRow) continue;
        ASSERT_EQ(0, std::memcmp(pa.y.data() + y * pa.width, pb.y.data() + y * pb.width, pa.width))
            << c.name << " row " << y << " (damaged macroblock row " << victimRow << ")";
      }
      visible += pa.y != pb.y;
    }
    EXPECT_GT(visible, 0) << c.name << ": the damage never showed";
  }
}

}  // namespace
