/*
 * Tests for the buffered file and memory streams, the file wrapper functions and the start-code
 * searches, each checked against a known byte buffer. TempFile writes the data to disk and
 * OpenFileStream reads it back. Every read is compared with the same vector, so a wrong offset
 * shows up as a mismatched byte. The start-code tests build buffers with WithCodes and search them
 * through a CMemoryStream, then check where Tell lands.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "stream/CBufferedStream.h"
#include "stream/FileWrappers.h"
#include "stream/StartCodeSearch.h"
#include "win32/win32.h"

namespace {

// Owns one file in the temporary directory and deletes it on destruction. The process id keeps
// separate test processes apart, and counter_ keeps files within one process apart. If fopen
// fails, nothing is written and the later open fails instead.
class TempFile {
public:
  explicit TempFile(const std::vector<BYTE> &data) {
    path_ = std::filesystem::temp_directory_path() /
            ("streamA_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++) + ".bin");
    std::FILE *f = std::fopen(path_.c_str(), "wb");
    if (f) {
      std::fwrite(data.data(), 1, data.size(), f);
      std::fclose(f);
    }
  }
  ~TempFile() { std::filesystem::remove(path_); }
  std::u16string WidePath() const { return Utf8ToWide(path_.string()); }

private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

std::vector<BYTE> Pattern(size_t n) {
  std::vector<BYTE> d(n);
  // The i / 256 term makes bytes 256 apart differ: d[1] is 7 and d[257] is (1799 + 1) & 0xFF = 8.
  // A read off by a multiple of 256 is therefore caught, which i * 7 alone would miss.
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<BYTE>(i * 7 + i / 256);
  return d;
}

TEST(CFileStream, ReadsAcrossWindowEdgesAndPastTheEnd) {
  const auto data = Pattern(200000);
  TempFile file(data);
  std::unique_ptr<CFileStream> s(OpenFileStream(file.WidePath().c_str()));
  ASSERT_TRUE(s);
  EXPECT_EQ(200000, s->GetLength());

  // (position, count): around the window size, the 256-byte raw reads, 2,048 blocks and the end.
  const struct {
    LONGLONG pos;
    DWORD count;
  } steps[] = {{0, 1},       {1, 255},    {256, 1},     {257, 256},   {54990, 20},  {54999, 2},
               {55000, 5},   {2046, 4},   {110000, 300}, {109996, 8}, {199990, 20}, {199999, 1},
               {200000, 10}, {250000, 5}, {0, 60000},   {60000, 3}};
  for (const auto &st : steps) {
    ASSERT_EQ(st.pos, s->Seek(st.pos, 0)) << st.pos;
    std::vector<BYTE> buf(st.count + 1, 0xEE);
    // Bytes the file can still supply. Position 199990 with count 20 gives 10, and 250000 gives
    // max(0, -50000) = 0, so a read past the end returns 0 instead of failing.
    const LONGLONG avail = std::max<LONGLONG>(0, std::min<LONGLONG>(st.count, 200000 - st.pos));
    ASSERT_EQ(avail, s->Read(buf.data(), st.count)) << st.pos;
    for (LONGLONG i = 0; i < avail; ++i) ASSERT_EQ(data[st.pos + i], buf[i]) << st.pos + i;
    EXPECT_EQ(st.pos + avail, s->Tell());
  }
}

TEST(CFileStream, RandomWalkMatchesTheFile) {
  const auto data = Pattern(130000);
  TempFile file(data);
  std::unique_ptr<CFileStream> s(OpenFileStream(file.WidePath().c_str()));
  ASSERT_TRUE(s);
  std::mt19937 rng(12345);
  const DWORD sizes[] = {1, 3, 4, 5, 255, 256, 257, 2048, 5000};
  LONGLONG pos = 0;
  for (int step = 0; step < 3000; ++step) {
    switch (rng() % 4) {
    case 0: {  // short seek back, the case the kept bytes serve
      const LONGLONG back = rng() % 6;
      // Clamped at 0 so the relative seek never asks for a position before the start.
      const LONGLONG want = std::max<LONGLONG>(0, pos - back);
      ASSERT_EQ(want, s->Seek(want - pos, 1));
      pos = want;
      break;
    }
    case 1: {
      // Targets reach 999 bytes past the 130000-byte end, so some reads must return 0.
      const LONGLONG target = rng() % 131000;
      ASSERT_EQ(target, s->Seek(target, 0));
      pos = target;
      break;
    }
    default: {
      const DWORD n = sizes[rng() % 9];
      std::vector<BYTE> buf(n);
      const DWORD got = s->Read(buf.data(), n);
      const LONGLONG avail = std::max<LONGLONG>(0, std::min<LONGLONG>(n, 130000 - pos));
      ASSERT_EQ(avail, got) << "step " << step;
      for (DWORD i = 0; i < got; ++i) ASSERT_EQ(data[pos + i], buf[i]) << "step " << step;
      pos += got;
    }
    }
    ASSERT_EQ(pos, s->Tell()) << "step " << step;
  }
}

// Long runs of reads in order (so the read-ahead worker starts), broken by
// seeks near and far, large reads and the end of the file (which stop it).
TEST(CFileStream, ReadingAheadInOrderMatchesTheFile) {
  // The extra 777 bytes keep the end off any block or window boundary.
  const LONGLONG size = 3 * 1024 * 1024 + 777;
  const auto data = Pattern(static_cast<size_t>(size));
  TempFile file(data);
  std::unique_ptr<CFileStream> s(OpenFileStream(file.WidePath().c_str()));
  ASSERT_TRUE(s);
  std::mt19937 rng(99);
  const DWORD sizes[] = {4, 256, 1792, 2048, 2044, 188};
  LONGLONG pos = 0;
  for (int step = 0; step < 40000; ++step) {
    // r picks the step: 0 (1 in 4000) is a far seek, 1 to 39 a nearby seek, and r % 500 == 1 a
    // large read; r = 1 does both.
    const unsigned r = rng() % 4000;
    if (r == 0) {  // far
      pos = rng() % (size + 100);
      ASSERT_EQ(pos, s->Seek(pos, 0));
    } else if (r < 40) {  // a little back or ahead
      const LONGLONG target = std::max<LONGLONG>(0, pos + static_cast<LONGLONG>(rng() % 9000) - 4000);
      ASSERT_EQ(target, s->Seek(target - pos, 1));
      pos = target;
    }
    const DWORD n = r % 500 == 1 ? 100000 + rng() % 50000 : sizes[rng() % 6];
    std::vector<BYTE> buf(n);
    const DWORD got = s->Read(buf.data(), n);
    const LONGLONG avail = std::max<LONGLONG>(0, std::min<LONGLONG>(n, size - pos));
    ASSERT_EQ(avail, got) << "step " << step;
    for (DWORD i = 0; i < got; ++i) ASSERT_EQ(data[pos + i], buf[i]) << "step " << step;
    pos += got;
    ASSERT_EQ(pos, s->Tell()) << "step " << step;
    if (pos >= size) {
      pos = rng() % 4096;
      ASSERT_EQ(pos, s->Seek(pos, 0));
    }
  }
}

TEST(CBufferedStream, SeekToEndAnswersTheLengthWithoutMoving) {
  const auto data = Pattern(1000);
  CMemoryStream s(data.data(), data.size());
  BYTE b[4];
  ASSERT_EQ(4u, s.Read(b, 4));
  // Seeking to the end returns the length. The next read returns 0 and Seek(0, 1) shows the
  // position is 1000.
  EXPECT_EQ(1000, s.Seek(0, 2));
  EXPECT_EQ(0u, s.Read(b, 4));
  EXPECT_EQ(1000, s.Seek(0, 1));
  EXPECT_EQ(990, s.Seek(-10, 1));
  ASSERT_EQ(4u, s.Read(b, 4));
  EXPECT_EQ(data[990], b[0]);
  EXPECT_EQ(996, s.Seek(-4, 2));
  // An unknown origin returns -1 and a seek before the start returns a negative value; neither
  // moves the position, which stays at 996.
  EXPECT_EQ(-1, s.Seek(0, 7));
  EXPECT_LT(s.Seek(-5000, 1), 0);
  EXPECT_EQ(996, s.Tell());
}

TEST(FileWrappers, ModesAndFailures) {
  const auto data = Pattern(100);
  TempFile file(data);
  const auto path = file.WidePath();
  // Mode 4 is rejected, as is a path whose folder does not exist.
  EXPECT_EQ(INVALID_HANDLE_VALUE, OpenFileByMode(path.c_str(), 4));
  EXPECT_EQ(INVALID_HANDLE_VALUE, OpenFileByMode(u"/nonexistent/dir/file.mpg", 0));
  EXPECT_EQ(nullptr, OpenFileStream(u"/nonexistent/dir/file.mpg"));
  HANDLE h = OpenFileByMode(path.c_str(), 0);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  BYTE b[10];
  EXPECT_EQ(10u, ReadFromFile(h, b, 10));
  // SeekFile returns the new absolute position: 10 read plus 40 gives 50, and 5 before the
  // 100-byte end gives 95, so only 5 bytes remain.
  EXPECT_EQ(50, SeekFile(h, 40, FILE_CURRENT));
  EXPECT_EQ(95, SeekFile(h, -5, FILE_END));
  EXPECT_EQ(5u, ReadFromFile(h, b, 10));
  EXPECT_EQ(0u, WriteToFile(h, b, 4));  // read-only handle
  CloseFile(h);

  h = OpenFileByMode(path.c_str(), 1);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  EXPECT_EQ(4u, WriteToFile(h, "abcd", 4));
  CloseFile(h);
}

TEST(FileWrappers, NameHelpers) {
  const struct {
    const char16_t *path;
    bool mpeg;
  } names[] = {{u"a/b.mpg", true}, {u"x.MP3", true}, {u"x.m2v", true}, {u"x.M1A", true}, {u"x.mpeg", true},
               {u"x.vob", false},  {u"x.m", false},   {u"x", false},     {u"dir.mpg/x", false}, {u"x.ac3", false}};
  // Extensions match in any case but only on the last component, so dir.mpg/x fails.
  for (const auto &n : names) EXPECT_EQ(n.mpeg, HasMpegFileExtension(n.path)) << WideToUtf8(n.path);
  // Prefixes match in any case and only on whole components: /media/di does not cover /media/dir,
  // and an empty prefix matches nothing.
  EXPECT_TRUE(PathIsPrefixOf(u"/media/Dir", u"/media/dir/x.mpg"));
  EXPECT_TRUE(PathIsPrefixOf(u"/media/dir/", u"/media/dir/x.mpg"));
  EXPECT_FALSE(PathIsPrefixOf(u"/media/di", u"/media/dir/x.mpg"));
  EXPECT_FALSE(PathIsPrefixOf(u"", u"/media"));
  CNarrowString narrow(u"caf\u00e9");
  EXPECT_STREQ("caf\xc3\xa9", narrow.c_str());
  CWideString wide("caf\xc3\xa9");
  EXPECT_EQ(std::u16string(u"caf\u00e9"), std::u16string(wide.c_str()));
}

// ---- start-code searches ------------------------------------------------------

std::vector<BYTE> WithCodes(size_t size, std::initializer_list<std::pair<size_t, BYTE>> codes) {
  // Filling with 0xAA keeps any byte other than the placed ones from forming 00 00 01. Each code
  // takes 4 bytes from pos, so pos + 3 must lie inside size.
  std::vector<BYTE> d(size, 0xAA);
  for (auto [pos, id] : codes) {
    d[pos] = 0;
    d[pos + 1] = 0;
    d[pos + 2] = 1;
    d[pos + 3] = id;
  }
  return d;
}

TEST(StartCodeSearch, ForwardFindsCodesStraddlingBlocks) {
  // Positions 2045 to 2047 put the code across the first 2048-byte boundary, 2048 starts exactly
  // on it, and 4093 crosses the second.
  for (size_t at : {size_t(0), size_t(2045), size_t(2046), size_t(2047), size_t(2048), size_t(4093), size_t(9000)}) {
    const auto d = WithCodes(12000, {{at, 0xB3}});
    CMemoryStream s(d.data(), d.size());
    ASSERT_TRUE(SeekToStartCode(&s, MakeStartCode(0xB3), true)) << at;
    EXPECT_EQ(static_cast<LONGLONG>(at + 4), s.Tell()) << at;
    EXPECT_FALSE(SeekToStartCode(&s, MakeStartCode(0xB3), false)) << at;
  }
  const BYTE pattern[] = {0xAA, 0x00, 0x00, 0x01, 0xB8};
  const auto d = WithCodes(5000, {{3000, 0xB8}});
  CMemoryStream s(d.data(), d.size());
  // The pattern starts with the 0xAA before the code at 3000, so it matches at 2999 and leaves the
  // stream at 3004, just past its last byte.
  EXPECT_TRUE(SeekToBytePattern(&s, pattern, sizeof(pattern), true));
  EXPECT_EQ(3004, s.Tell());
  std::vector<BYTE> tooLong(2001, 0xAA);
  EXPECT_FALSE(SeekToBytePattern(&s, tooLong.data(), 2001, true));
}

TEST(StartCodeSearch, LimitedSearchGivesUpEarly) {
  const auto d = WithCodes(900000, {{850000, 0xBA}});
  CMemoryStream s(d.data(), d.size());
  // The limited search stops short of 850000, leaving the position below 510000. The full search
  // then continues from there.
  EXPECT_FALSE(SeekToStartCodeLimited(&s, MakeStartCode(0xBA), true));
  EXPECT_LT(s.Tell(), 510000);
  EXPECT_TRUE(SeekToStartCode(&s, MakeStartCode(0xBA), true));
  EXPECT_EQ(850004, s.Tell());
}

TEST(StartCodeSearch, BackwardTakesTheLastCodeBeforeThePosition) {
  const auto d = WithCodes(10000, {{100, 0xBA}, {2046, 0xBA}, {6000, 0xBA}, {6100, 0xB3}});
  CMemoryStream s(d.data(), d.size());
  // From a fresh stream with true, the result is the 0xBA code at 6000, not the later 0xB3; Tell
  // ends 4 past the code's start.
  ASSERT_TRUE(SeekToStartCodeBackward(&s, MakeStartCode(0xBA), true));
  EXPECT_EQ(6004, s.Tell());
  // A code beginning right at the starting point counts; one beginning after it does not.
  s.Seek(6000, 0);
  ASSERT_TRUE(SeekToStartCodeBackward(&s, MakeStartCode(0xBA), false));
  EXPECT_EQ(6004, s.Tell());
  s.Seek(5999, 0);
  ASSERT_TRUE(SeekToStartCodeBackward(&s, MakeStartCode(0xBA), false));
  EXPECT_EQ(2050, s.Tell());  // straddles a 2,048-byte block edge
  s.Seek(2045, 0);
  ASSERT_TRUE(SeekToStartCodeBackward(&s, MakeStartCode(0xBA), false));
  EXPECT_EQ(104, s.Tell());
  s.Seek(99, 0);
  EXPECT_FALSE(SeekToStartCodeBackward(&s, MakeStartCode(0xBA), false));
}

}  // namespace
