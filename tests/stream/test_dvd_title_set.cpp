/*
 * Tests how CDvdTitleSet sorts VOB names into kinds, finds the IFO file for a name, and reads
 * stream counts and attributes from that IFO. Files are written into a temporary folder per
 * process, which TearDown removes. The last test reads an authored disc set from the media folder.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "media.h"
#include "stream/CDvdTitleSet.h"
#include "win32/win32.h"

namespace {

std::u16string W(const std::string &s) { return Utf8ToWide(s); }

std::u16string IfoFor(CDvdTitleSet &set, const std::u16string &path, DWORD *kind) {
  // The returned string belongs to the caller and is released with LocalFree. Kind is read after
  // the call so it describes the path just given.
  LPWSTR ifo = set.GetDvdIfoPath(path.c_str());
  *kind = set.GetKind();
  std::u16string result = ifo ? std::u16string(ifo) : u"(none)";
  if (ifo) LocalFree(ifo);
  return result;
}

TEST(DvdTitleSet, ClassifiesNamesInAnyCase) {
  const struct {
    const char16_t *name;
    DWORD kind;
  } cases[] = {
      {u"/d/VIDEO_TS.VOB", 2}, {u"/d/video_ts.vob", 2},   {u"/d/VTS_01_0.VOB", 3}, {u"/d/vts_01_0.vob", 3},
      {u"/d/VTS_01_5.vob", 4}, {u"/d/Vts_12_9.VoB", 4},   {u"/d/vts_1_1.vob", 0},  {u"/d/my_vts_01_1.vob", 0},
      {u"/d/VTS_01_1.IFO", 0}, {u"/VTS_01_1.VOB/x.mpg", 0},
  };
  // 2 is VIDEO_TS.VOB, 3 a VTS_nn_0 menu VOB and 4 a VTS_nn_1 to 9 title VOB, in any case. A
  // one-digit title number, a prefix, an IFO extension or a directory named like a VOB gives 0.
  for (const auto &c : cases) EXPECT_EQ(c.kind, ClassifyVobName(c.name)) << WideToUtf8(c.name);
}

class DvdFolder : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("streamA_dvd_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // ASSERT_TRUE returns only from this helper; an empty vector makes an empty file.
  void Write(const std::string &name, const std::vector<BYTE> &bytes) {
    std::FILE *f = std::fopen((dir_ / name).c_str(), "wb");
    ASSERT_TRUE(f);
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  std::u16string Path(const std::string &name) const { return W((dir_ / name).string()); }
  std::filesystem::path dir_;
};

TEST_F(DvdFolder, IfoNamesAreFoundWhateverTheirCase) {
  Write("VTS_01_0.IFO", {});
  Write("video_ts.ifo", {});
  CDvdTitleSet set;
  DWORD kind;
  const struct {
    const char *vob;
    const char *ifo;
    DWORD kind;
  } cases[] = {
      {"VIDEO_TS.VOB", "video_ts.ifo", 2}, {"VTS_01_0.VOB", "VTS_01_0.IFO", 3}, {"vts_01_5.vob", "VTS_01_0.IFO", 4},
      {"VTS_03_2.VOB", "VTS_03_0.ifo", 4},  // not on disk: the derived name
  };
  // Names on disk are matched in any case, and title VOBs share their set's _0 IFO. With no file
  // present, the expected result is the derived name.
  for (const auto &c : cases) {
    EXPECT_EQ(Path(c.ifo), IfoFor(set, Path(c.vob), &kind)) << c.vob;
    EXPECT_EQ(c.kind, kind) << c.vob;
  }
  EXPECT_EQ(u"(none)", IfoFor(set, Path("vts_1_1.vob"), &kind));
  EXPECT_EQ(0u, kind);
  EXPECT_EQ(u"(none)", IfoFor(set, Path("movie.mpg"), &kind));
  // An IFO path is returned as given, with kind 4 for a title set and 2 for VIDEO_TS.
  EXPECT_EQ(Path("VTS_02_0.IFO"), IfoFor(set, Path("VTS_02_0.IFO"), &kind));
  EXPECT_EQ(4u, kind);
  EXPECT_EQ(Path("Video_TS.IFO"), IfoFor(set, Path("Video_TS.IFO"), &kind));
  EXPECT_EQ(2u, kind);
  EXPECT_EQ(E_FAIL, set.Open(Path("VTS_01_1.VOB").c_str()));  // an empty IFO holds nothing
  EXPECT_EQ(E_FAIL, set.Open(Path("VTS_05_1.VOB").c_str()));  // no IFO at all
  EXPECT_EQ(E_FAIL, set.Open(nullptr));
}

TEST_F(DvdFolder, StreamCountsFromTheFileAreClamped) {
  // The test builds a 0x400-byte IFO header. Byte 0x203 claims 200 audio streams in 8-byte entries
  // from 0x204, and byte 0x255 claims 99 sub-pictures in 6-byte entries from 0x256. Both counts
  // must be clamped to the table sizes, 8 and 32.
  std::vector<BYTE> ifo(0x400, 0);
  std::memcpy(ifo.data(), "DVDVIDEO-VTS", 12);
  ifo[0x200] = 0x51;
  ifo[0x201] = 0x00;
  ifo[0x203] = 200;  // title audio streams: more than the 8 the table holds
  ifo[0x255] = 99;   // sub-pictures: more than 32
  // Byte 2 of each audio entry is a letter, so entry 7 reads back as 'h'.
  for (int i = 0; i < 8; ++i) ifo[0x204 + 8 * i + 2] = static_cast<BYTE>('a' + i);
  ifo[0x256 + 31 * 6] = 0x77;
  Write("VTS_02_0.IFO", ifo);
  CDvdTitleSet set;
  ASSERT_EQ(S_OK, set.Open(Path("VTS_02_3.VOB").c_str()));
  EXPECT_EQ(4u, set.GetKind());
  EXPECT_EQ(8, set.GetStreamCount(DVD_ATTR_AUDIO));
  EXPECT_EQ(32, set.GetStreamCount(DVD_ATTR_SUBPICTURE));
  BYTE out[8];
  EXPECT_EQ(8, set.GetStreamAttributes(out, DVD_ATTR_AUDIO, 7));
  EXPECT_EQ('h', out[2]);
  EXPECT_EQ(-1, set.GetStreamAttributes(out, DVD_ATTR_AUDIO, 8));
  EXPECT_EQ(6, set.GetStreamAttributes(out, DVD_ATTR_SUBPICTURE, 31));
  EXPECT_EQ(0x77, out[0]);
  EXPECT_EQ(-1, set.GetStreamAttributes(out, DVD_ATTR_SUBPICTURE, 32));
  WORD video = 0;
  // The video attribute bytes 0x51 0x00 read back as the word 0x5100, high byte first. Asked with
  // a null buffer, the call still returns the size, 2.
  EXPECT_EQ(2, set.GetStreamAttributes(&video, DVD_ATTR_VIDEO, 0));
  EXPECT_EQ(0x5100, video);
  EXPECT_EQ(-1, set.GetStreamAttributes(&video, DVD_ATTR_VIDEO, 1));
  EXPECT_EQ(-1, set.GetStreamAttributes(nullptr, 3, 0));
  EXPECT_EQ(2, set.GetStreamAttributes(nullptr, DVD_ATTR_VIDEO, 0));
}

TEST(DvdTitleSetMedia, AttributesOfTheAuthoredSet) {
  ASSERT_TRUE(HaveMedia("dvdset/VIDEO_TS/VTS_01_0.IFO")) << "fixture missing (run scripts/make-media.sh)";
  const std::u16string folder = W(MediaPath("dvdset/VIDEO_TS/"));
  CDvdTitleSet set;
  // The title VOB named in lower case still finds the upper-case IFO.
  ASSERT_EQ(S_OK, set.Open((folder + u"vts_01_1.vob").c_str()));
  EXPECT_EQ(4u, set.GetKind());
  ASSERT_NE(nullptr, set.GetVtsInfo());
  EXPECT_EQ(0, std::memcmp(set.GetVtsInfo()->abIdentifier, "DVDVIDEO-VTS", 12));
  EXPECT_EQ(1, set.GetStreamCount(DVD_ATTR_AUDIO));
  BYTE audio[8];
  ASSERT_EQ(8, set.GetStreamAttributes(audio, DVD_ATTR_AUDIO, 0));
  EXPECT_EQ('e', audio[2]);
  EXPECT_EQ('n', audio[3]);
  EXPECT_EQ(0, audio[0] >> 5);  // coding mode 0: AC-3
  EXPECT_EQ(-1, set.GetStreamAttributes(audio, DVD_ATTR_AUDIO, 1));
  EXPECT_EQ(-1, set.GetStreamAttributes(audio, DVD_ATTR_SUBPICTURE, 0));
  WORD video = 0;
  ASSERT_EQ(2, set.GetStreamAttributes(&video, DVD_ATTR_VIDEO, 0));
  EXPECT_EQ(1, (video >> 12) & 3);  // PAL

  CDvdTitleSet manager;
  ASSERT_EQ(S_OK, manager.Open((folder + u"VIDEO_TS.VOB").c_str()));
  EXPECT_EQ(2u, manager.GetKind());
  ASSERT_NE(nullptr, manager.GetVmgInfo());
  EXPECT_EQ(0, std::memcmp(manager.GetVmgInfo()->abIdentifier, "DVDVIDEO-VMG", 12));
  EXPECT_EQ(1, manager.GetVmgInfo()->wTitleSetCount);
}

}  // namespace
