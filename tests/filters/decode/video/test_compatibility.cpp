// The source filter's compatibility answer (PROPSETID_MpegFilterControl id 5)
// over pairs of files: the first difference as its HRESULT.
#include "video_test_support.h"

using namespace videotest;
using sourcetest::Query;
using sourcetest::W;

namespace {

class CompatibilityTest : public sourcetest::SourceGraphTest {
 protected:
  CComPtr<IBaseFilter> Load(const std::string &path) {
    auto filter = sourcetest::Create<IBaseFilter>(CLSID_Nerithon, IID_IBaseFilter);
    auto file = Query<IFileSourceFilter>(filter, IID_IFileSourceFilter);
    EXPECT_EQ(S_OK, file->Load(W(path).c_str(), nullptr)) << path;
    return filter;
  }
  // Filter a's answer about b's stream list.
  HRESULT Compare(const std::string &a, const std::string &b) {
    auto fa = Load(a), fb = Load(b);
    MPEGSTREAMS list{};
    EXPECT_EQ(S_OK, Query<IMpegInformation>(fb, IID_IMpegInformation)->GetStreamsInfo(&list));
    auto props = Query<IKsPropertySet>(fa, IID_IKsPropertySet);
    DWORD returned = 0;
    HRESULT hr = props->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_COMPATIBILITY, nullptr, 0, &list, sizeof list,
                            &returned);
    FreeMpegStreams(&list);
    return hr;
  }
  // A small file made by ffmpeg into the test's folder.
  std::string Make(const std::string &name, const std::string &args) {
    const std::string out = dir + "/" + name;
    int status = -1;
    RunCapture("ffmpeg -v error -y " + args + " " + trellant::test::ShellQuote(out) + " 2>&1", &status);
    EXPECT_EQ(0, status) << name;
    return out;
  }
};

}  // namespace

TEST_F(CompatibilityTest, FirstDifferenceOfEachKind) {
  for (const char *name : {"vcd.mpg", "svcd.mpg", "dvd_ac3.vob", "dvd_lpcm.vob", "dvd_two_audio.vob", "mp2_44100.mp2",
                           "mp2_48000.mp2", "mpeg1.m1v", "mpeg2_progressive.m2v", "mpeg2_ntsc.m2v", "mpeg2_422.m2v"})
    ASSERT_TRUE(RequireMedia(name));
  const std::string sine = "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 ";
  const std::string video = "-f lavfi -i testsrc2=size=352x288:rate=25:duration=1 -c:v mpeg1video -g 12 ";
  const std::string mpeg1Low = Make("low.m1v", video + "-b:v 1150k -minrate 1150k -maxrate 1150k -bufsize 327680 -f mpeg1video");
  const std::string mpeg1High =
      Make("high.m1v", video + "-b:v 1400k -minrate 1400k -maxrate 1400k -bufsize 327680 -f mpeg1video");
  const std::string ac3Stereo = Make("stereo.ac3", sine + "-ac 2 -c:a ac3 -b:a 192k -f ac3");
  const std::string ac3Mono = Make("mono.ac3", sine + "-ac 1 -c:a ac3 -b:a 192k -f ac3");
  const std::string layer2 = Make("l2.mp2", sine + "-ac 2 -c:a mp2 -b:a 128k -f mp2");
  const std::string layer3 = Make("l3.mp3", sine + "-ac 2 -c:a libmp3lame -b:a 128k -f mp3");
  const std::string layer2Mono = Make("l2mono.mp2", sine + "-ac 1 -c:a mp2 -b:a 128k -f mp2");
  const std::string layer2Fast = Make("l2fast.mp2", sine + "-ac 2 -c:a mp2 -b:a 192k -f mp2");
  // The same header but for its protection bit (a CRC follows it).
  const std::string layer2Crc = Make("l2crc.mp2", sine + "-ac 2 -c:a libtwolame -b:a 128k -error_protection 1 -f mp2");
  // A service type other than complete main: bsmod 1.
  const std::string ac3Effects = Make("effects.ac3", sine + "-ac 2 -c:a ac3 -b:a 192k -audio_service_type ef -f ac3");
  // A preferred downmix mode needs the alternate bit stream syntax: bsid 6.
  const std::string surround = sine + "-af 'pan=5.1(side)|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0' -c:a ac3 -b:a 384k ";
  const std::string ac3Surround = Make("surround.ac3", surround + "-f ac3");
  const std::string ac3Downmix = Make("downmix.ac3", surround + "-dmix_mode 1 -f ac3");
  const std::string dts = "-c:a dca -strict -2 -b:a 768k -f dts";
  const std::string dtsMono = Make("mono.dts", sine + "-ac 1 " + dts);
  const std::string dtsStereo = Make("stereo.dts", sine + "-ac 2 " + dts);
  const std::string dts50 = Make("50.dts", sine + "-af 'pan=5.0(side)|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0' " + dts);
  const std::string dts51 = Make("51.dts", sine + "-af 'pan=5.1(side)|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0' " + dts);
  // 4:2:0 in the 4:2:2 profile at main level, like mpeg2_422.m2v but for its chroma.
  const std::string chroma420 = Make("420.m2v", "-f lavfi -i testsrc2=size=720x576:rate=25:duration=0.4 -c:v mpeg2video "
                                                "-profile:v 0 -level:v 5 -pix_fmt yuv420p -f mpeg2video");

  struct Case {
    std::string a, b;
    HRESULT expected;
  };
  const Case cases[] = {
      {MediaPath("vcd.mpg"), MediaPath("vcd.mpg"), S_OK},
      {MediaPath("dvd_ac3.vob"), MediaPath("dvd_two_audio.vob"), _HR(0xC0040300)},
      {MediaPath("vcd.mpg"), MediaPath("svcd.mpg"), _HR(0xC0040301)},
      {MediaPath("dvd_ac3.vob"), MediaPath("dvd_lpcm.vob"), _HR(0xC0040302)},
      {MediaPath("mp2_44100.mp2"), MediaPath("mp2_48000.mp2"), _HR(0xC0040303)},
      {MediaPath("mpeg2_progressive.m2v"), MediaPath("mpeg2_422.m2v"), _HR(0xC0040306)},
      {layer2, layer3, _HR(0xC0040308)},
      {layer2, layer2Mono, _HR(0xC0040309)},
      {ac3Stereo, ac3Mono, _HR(0xC004030D)},
      {MediaPath("mpeg1.m1v"), MediaPath("mpeg2_progressive.m2v"), _HR(0xC004030E)},
      {mpeg1Low, mpeg1High, _HR(0xC0040313)},
      {mpeg1High, mpeg1Low, S_OK},
      {MediaPath("mpeg2_progressive.m2v"), MediaPath("mpeg2_ntsc.m2v"), _HR(0xC0040316)},
      {chroma420, MediaPath("mpeg2_422.m2v"), _HR(0xC0040307)},
      {layer2, layer2Crc, _HR(0xC004030A)},
      {ac3Surround, ac3Downmix, _HR(0xC004030B)},
      {ac3Stereo, ac3Effects, _HR(0xC004030C)},
      {dtsMono, dtsStereo, _HR(0xC0040311)},
      {dts50, dts51, _HR(0xC0040312)},
      {layer2, layer2Fast, _HR(0xC0040315)},
  };
  // Not made here: 0xC004030F and 0xC0040310 (LPCM channels and bits per
  // sample), since both change the bit rate, which is compared first, and
  // 0xC0040304 and 0xC0040314, which are never raised.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(c.expected, Compare(c.a, c.b));
  }
  // Sizes differ, the rest alike: two MPEG-1 files of the same rate and bit rate.
  const std::string small = Make("small.m1v", "-f lavfi -i testsrc2=size=176x144:rate=25:duration=1 -c:v mpeg1video "
                                             "-b:v 1150k -minrate 1150k -maxrate 1150k -bufsize 327680 -f mpeg1video");
  EXPECT_EQ(_HR(0xC0040305), Compare(mpeg1Low, small));
}
