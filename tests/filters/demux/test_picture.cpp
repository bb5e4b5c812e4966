// The single picture (control id 13): the first picture of the first input,
// decoded by Ostrilane's still-picture service, equals what Nerithon gives
// for the same file.
#include <algorithm>

#include "demux_test_support.h"

using namespace demuxtest;

namespace {

class PictureTest : public DemuxTest, public ::testing::WithParamInterface<const char *> {
 protected:
  void SetUp() override {
    DemuxTest::SetUp();
    ASSERT_EQ(S_OK, muxtest::RegisterServer("Ostrilane.so")) << "Ostrilane is not built";
  }
};

TEST_P(PictureTest, FirstPictureEqualsNerithons) {
  const char *file = GetParam();
  ASSERT_TRUE(Require(file));
  const std::string path = MediaPath(file);

  // Nerithon's picture of the file.
  CComPtr<IBaseFilter> source;
  ASSERT_NO_FATAL_FAILURE(LoadNerithon(path, source));
  auto info = Query<IMpegInformation>(source, IID_IMpegInformation);
  ASSERT_TRUE(info);
  std::vector<BYTE> expected(4 * 1024 * 1024);
  DWORD expectedSize = static_cast<DWORD>(expected.size());
  ASSERT_EQ(S_OK, info->GetPicture(&expectedSize, expected.data()));
  ASSERT_GT(expectedSize, 0u);
  expected.resize(expectedSize);
  // A real picture, not a blank one.
  ASSERT_NE(expected.end(), std::find_if(expected.begin(), expected.end(), [&](BYTE b) { return b != expected[0]; }));

  // Calvadex's, with the file behind the second input too.
  DemuxGraph g;
  ASSERT_EQ(S_OK, g.AddInput(path));
  ASSERT_EQ(S_OK, g.AddInput(path));
  DWORD support = 0;
  ASSERT_EQ(S_OK, g.props->QuerySupported(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_PICTURE, &support));
  EXPECT_EQ(static_cast<DWORD>(KSPROPERTY_SUPPORT_GET), support);
  std::vector<BYTE> picture(4 * 1024 * 1024);
  DWORD size = static_cast<DWORD>(picture.size());
  ASSERT_EQ(S_OK, g.props->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_PICTURE, nullptr, 0, picture.data(), 0,
                               &size));
  picture.resize(size);
  EXPECT_EQ(expectedSize, size);
  EXPECT_TRUE(expected == picture);
  // The caller's size travels in the returned-size argument: without it, a refusal.
  EXPECT_EQ(E_POINTER, g.props->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_PICTURE, nullptr, 0,
                                    picture.data(), size, nullptr));
  // Playback afterwards starts from the beginning as before.
  DWORD current = 0;
  EXPECT_EQ(E_FAIL, g.GetDword(MPEGCTRL_PROPERTY_CURRENT_INPUT, &current));
}

INSTANTIATE_TEST_SUITE_P(Calvadex, PictureTest,
                         ::testing::Values("svcd.mpg", "dvd_ac3.vob", "ts_one_program.ts", "mpeg2_progressive.m2v"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           std::string name = info.param;
                           for (char &c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// The picture is the first input's, read with the first input's records,
// also while another input with other PIDs is current.
TEST_F(PictureTest, FirstInputsPictureWhileAnotherInputIsCurrent) {
  ASSERT_TRUE(Require("ts_one_program.ts"));
  const std::string first = MediaPath("ts_one_program.ts"), second = dir + "/other_pids.ts";
  ASSERT_TRUE(Remux(first, kOtherPids, second));
  DemuxGraph g;
  ASSERT_EQ(S_OK, g.AddInput(first));
  ASSERT_EQ(S_OK, g.AddInput(second));
  auto picture = [&] {
    std::vector<BYTE> bytes(4 * 1024 * 1024);
    DWORD size = static_cast<DWORD>(bytes.size());
    const HRESULT hr =
        g.props->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_PICTURE, nullptr, 0, bytes.data(), 0, &size);
    bytes.resize(hr == S_OK ? size : 0);
    return bytes;
  };
  const std::vector<BYTE> expected = picture();
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(S_OK, g.SeekToInput(1));
  DWORD current = 0;
  ASSERT_EQ(S_OK, g.GetDword(MPEGCTRL_PROPERTY_CURRENT_INPUT, &current));
  ASSERT_EQ(1u, current);
  EXPECT_TRUE(expected == picture());
}

TEST_F(DemuxTest, PictureWithoutInputIsRefused) {
  DemuxGraph g;
  std::vector<BYTE> picture(1024);
  DWORD size = 1024;
  EXPECT_EQ(E_FAIL, g.props->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_PICTURE, nullptr, 0, picture.data(),
                                 0, &size));
}

}  // namespace
