// Round trips through real graphs: elementary streams from test sources ->
// Bendimar -> File Writer, then ffmpeg copies the streams back out and they
// must equal what went in.
#include "MuxStructureChecker.h"
#include "bendimar_support.h"

using namespace muxtest;

namespace {

enum class Packing { None, Vcd, Dvd };

struct AudioInput {
  const char *file;
  const GUID *subtype;
  DWORD rate;
  WORD channels;
  DWORD avgBytes;
  const char *format;  // ffmpeg muxer that copies the stream out
};

const AudioInput kAc3 = {"ac3_stereo.ac3", &MEDIASUBTYPE_DOLBY_AC3, 48000, 2, 24000, "ac3"};
const AudioInput kMp2_48 = {"mp2_48000.mp2", &MEDIASUBTYPE_MPEG1AudioPayload, 48000, 2, 24000, "mp2"};
const AudioInput kMp2_44 = {"mp2_44100.mp2", &MEDIASUBTYPE_MPEG1Payload, 44100, 2, 24000, "mp2"};
const AudioInput kDts = {"dts.dts", &MEDIASUBTYPE_DTS, 48000, 2, 96000, "dts"};
const AudioInput kPcm = {"pcm_48000.wav", &MEDIASUBTYPE_PCM, 48000, 2, 192000, "s16le"};

struct RoundTrip {
  const char *name;
  DWORD outputType;
  Packing packing;
  const char *video;  // null: no video input
  bool mpeg2;
  const AudioInput *audio;  // null: no audio input
  const char *extension;
};

const RoundTrip kCases[] = {
    {"ElementaryVideo", 1, Packing::None, "mpeg2_progressive.m2v", true, nullptr, "m2v"},
    {"ElementaryAc3", 1, Packing::None, nullptr, false, &kAc3, "ac3"},
    {"SystemMpeg1", 2, Packing::None, "mpeg1.m1v", false, &kMp2_44, "mpg"},
    {"SystemVcd", 2, Packing::Vcd, "mpeg1.m1v", false, &kMp2_44, "mpg"},
    {"ProgramMp2", 4, Packing::None, "mpeg2_progressive.m2v", true, &kMp2_48, "mpg"},
    {"ProgramAc3", 4, Packing::None, "mpeg2_interlaced.m2v", true, &kAc3, "mpg"},
    {"ProgramDts", 4, Packing::None, "mpeg2_progressive.m2v", true, &kDts, "mpg"},
    {"ProgramPcm", 4, Packing::None, "mpeg2_progressive.m2v", true, &kPcm, "mpg"},
    {"ProgramSvcdSizes", 4, Packing::Vcd, "mpeg2_progressive.m2v", true, &kMp2_44, "mpg"},
    {"DvdAc3", 4, Packing::Dvd, "mpeg2_progressive.m2v", true, &kAc3, "vob"},
    {"DvdPcm", 4, Packing::Dvd, "mpeg2_interlaced.m2v", true, &kPcm, "vob"},
    {"TransportAc3", 8, Packing::None, "mpeg2_progressive.m2v", true, &kAc3, "ts"},
    {"TransportMp2", 8, Packing::None, "mpeg1.m1v", false, &kMp2_48, "ts"},
};

class RoundTripTest : public BendimarGraph, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(RoundTripTest, StreamsComeBackUnchanged) {
  const RoundTrip &c = GetParam();
  if ((c.video && !HaveMedia(c.video)) || (c.audio && !HaveMedia(c.audio->file))) GTEST_SKIP() << "fixtures missing";
  const std::string out = dir + "/" + c.name + "." + c.extension;
  std::vector<BYTE> videoIn, audioIn;

  MuxGraph g;
  ASSERT_TRUE(g.mux);
  if (c.video) {
    videoIn = ReadFile(MediaPath(c.video));
    ASSERT_EQ(S_OK, g.AddInput({VideoType(c.mpeg2, 400000, c.mpeg2 ? 8000000 : 1150000), videoIn, 8192}));
  }
  if (c.audio) {
    audioIn = ReadFile(MediaPath(c.audio->file));
    if (*c.audio->subtype == MEDIASUBTYPE_PCM) audioIn = WavData(audioIn);
    const WORD bits = *c.audio->subtype == MEDIASUBTYPE_PCM ? 16 : 0;
    ASSERT_EQ(S_OK, g.AddInput({AudioType(*c.audio->subtype, c.audio->rate, c.audio->channels, bits, c.audio->avgBytes),
                                audioIn, 3000}));
  }
  if (c.packing == Packing::Vcd) {
    ASSERT_EQ(S_OK, g.SetByte(MPEGMUX_PROPERTY_VCD_PACKING, 1));
  }
  if (c.packing == Packing::Dvd) {
    ASSERT_EQ(S_OK, g.SetByte(MPEGMUX_PROPERTY_DVD_PACKING, 1));
  }
  ASSERT_EQ(S_OK, g.SetDword(MPEGMUX_PROPERTY_OUTPUT_TYPE, c.outputType));
  ASSERT_EQ(c.outputType, g.GetDword(MPEGMUX_PROPERTY_OUTPUT_TYPE));
  ASSERT_EQ(S_OK, g.AddWriter(out));
  ASSERT_EQ(S_OK, g.Run());
  EXPECT_EQ(S_OK, g.Feed());
  ASSERT_EQ(EC_COMPLETE, g.WaitForEnd());
  g.control->Stop();

  EXPECT_EQ("", DecodeErrors(out));
  // The structure as the project's own checker reads it.
  const std::vector<BYTE> written = ReadFile(out);
  if (c.outputType == 2 || c.outputType == 4) {
    muxcheck::ProgramOptions options;
    options.mpeg1 = c.outputType == 2;
    // Packs have exactly their size with fixed-size packs (VCD and DVD packing).
    if (c.packing != Packing::None) {
      options.videoPackSize = c.packing == Packing::Vcd ? 2324 : 2048;
      options.audioPackSize = c.packing == Packing::Vcd ? 2304 : 2048;
    }
    options.dvd = c.packing == Packing::Dvd;
    const muxcheck::ProgramReport report = muxcheck::CheckProgramStream(written, options);
    EXPECT_TRUE(report.errors.empty()) << report.errors.size() << " faults, first: " << report.errors.front();
    EXPECT_EQ(1, report.endCodes);
    if (c.packing == Packing::Vcd && c.outputType == 2) {
      EXPECT_EQ(176400, report.muxRate);
    }
  } else if (c.outputType == 8) {
    const muxcheck::TransportReport report = muxcheck::CheckTransportStream(written);
    EXPECT_TRUE(report.errors.empty()) << report.errors.size() << " faults, first: " << report.errors.front();
    EXPECT_LE(report.maxPcrInterval, 9000);
  }
  if (c.outputType == 1) {
    if (c.video)
      EXPECT_TRUE(NormaliseVideo(written) == NormaliseVideo(videoIn)) << "video differs";
    else
      EXPECT_TRUE(written == audioIn) << "audio differs";
    return;
  }
  if (c.video) {
    const std::vector<BYTE> video = ExtractStream(out, "0:v:0", c.mpeg2 ? "mpeg2video" : "mpeg1video");
    EXPECT_EQ(CountPictures(videoIn), CountPictures(video));
    EXPECT_TRUE(NormaliseVideo(video) == NormaliseVideo(videoIn))
        << "video differs: " << video.size() << " bytes out, " << videoIn.size() << " in";
  }
  if (c.audio) {
    // LPCM comes back through ffmpeg's decoder, everything else as copied frames.
    const bool pcm = *c.audio->subtype == MEDIASUBTYPE_PCM;
    const std::vector<BYTE> audio = ExtractStream(out, "0:a:0", c.audio->format, pcm ? "-c:a pcm_s16le" : "-c copy");
    EXPECT_TRUE(audio == audioIn) << "audio differs: " << audio.size() << " bytes out, " << audioIn.size() << " in";
  }
}

INSTANTIATE_TEST_SUITE_P(Bendimar, RoundTripTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RoundTrip> &info) { return std::string(info.param.name); });

}  // namespace
