// Remultiplexing files through the source filter: Nerithon -> Bendimar ->
// File Writer, the streams checked against the source file's with ffmpeg.
#include "MuxStructureChecker.h"
#include "bendimar_support.h"

using namespace muxtest;

namespace {

class BendimarWithSource : public BendimarGraph {
 protected:
  void SetUp() override {
    BendimarGraph::SetUp();
    if (RegisterServer("Nerithon.so") != S_OK) GTEST_SKIP() << "Nerithon is not built";
  }

  // Loads `file` into a source filter and connects each of its output pins
  // to the multiplexer; returns the number of pins connected.
  int ConnectSource(MuxGraph &g, const std::string &file) {
    CComPtr<IBaseFilter> source;
    if (FAILED(CoCreateInstance(CLSID_Nerithon, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void **>(&source))))
      return -1;
    if (FAILED(g.graph->AddFilter(source, u"Qorb Splitter"))) return -1;
    CComPtr<IFileSourceFilter> load;
    source->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&load));
    if (!load || FAILED(load->Load(Utf8ToWide(file).c_str(), nullptr))) return -1;
    int connected = 0;
    for (int i = 0;; ++i) {
      CComPtr<IPin> out = FilterPin(source, PINDIR_OUTPUT, i);
      if (!out) break;
      CComPtr<IPin> in = FilterPin(g.mux, PINDIR_INPUT, connected);
      if (!in) break;
      if (SUCCEEDED(g.graph->ConnectDirect(out, in, nullptr))) ++connected;
    }
    return connected;
  }
};

struct Remux {
  const char *name;
  const char *file;
  DWORD outputType;
  bool dvd;
  const char *extension;
  // dvdauthor accepts the source itself (ffmpeg's LPCM VOB carries time
  // stamps that dvdauthor warns about, and a remultiplex keeps them).
  bool authorCheck = false;
};

class RemuxTest : public BendimarWithSource, public ::testing::WithParamInterface<Remux> {};

TEST_P(RemuxTest, StreamsOfTheSourceComeBackUnchanged) {
  const Remux &c = GetParam();
  if (!HaveMedia(c.file)) GTEST_SKIP();
  const std::string in = MediaPath(c.file), out = dir + "/" + c.name + "." + c.extension;
  MuxGraph g;
  const int inputs = ConnectSource(g, in);
  ASSERT_GE(inputs, 2);
  if (c.dvd) {
    ASSERT_EQ(S_OK, g.SetByte(MPEGMUX_PROPERTY_DVD_PACKING, 1));
  }
  ASSERT_EQ(S_OK, g.SetDword(MPEGMUX_PROPERTY_OUTPUT_TYPE, c.outputType));
  ASSERT_EQ(S_OK, g.AddWriter(out));
  ASSERT_EQ(S_OK, g.Run());
  ASSERT_EQ(EC_COMPLETE, g.WaitForEnd());
  g.control->Stop();

  EXPECT_EQ("", DecodeErrors(out));
  if (c.outputType == 8) {
    const muxcheck::TransportReport report = muxcheck::CheckTransportStream(ReadFile(out));
    EXPECT_TRUE(report.errors.empty()) << report.errors.front();
  } else {
    muxcheck::ProgramOptions options;
    options.mpeg1 = c.outputType == 2;
    options.dvd = c.dvd;
    if (c.dvd) options.videoPackSize = options.audioPackSize = 2048;
    const muxcheck::ProgramReport report = muxcheck::CheckProgramStream(ReadFile(out), options);
    EXPECT_TRUE(report.errors.empty()) << report.errors.front();
    EXPECT_EQ(1, report.endCodes);
  }
  const std::string videoFormat = c.outputType == 2 ? "mpeg1video" : "mpeg2video";
  const std::vector<BYTE> videoIn = ExtractStream(in, "0:v:0", videoFormat);
  const std::vector<BYTE> videoOut = ExtractStream(out, "0:v:0", videoFormat);
  EXPECT_EQ(CountPictures(videoIn), CountPictures(videoOut));
  EXPECT_TRUE(NormaliseVideo(videoIn) == NormaliseVideo(videoOut))
      << videoIn.size() << " bytes in, " << videoOut.size() << " out";
  const std::string audioFormat = trellant::test::RunCapture(
      "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of csv=p=0 " +
      trellant::test::ShellQuote(in));
  const bool lpcm = audioFormat.rfind("pcm", 0) == 0;
  const std::string format = lpcm ? "s16le" : audioFormat.substr(0, audioFormat.find('\n'));
  const std::string codec = lpcm ? "-c:a pcm_s16le" : "-c copy";
  EXPECT_TRUE(ExtractStream(in, "0:a:0", format, codec) == ExtractStream(out, "0:a:0", format, codec));
  if (c.dvd && c.authorCheck) {
    // dvdauthor builds a title set from the VOB without complaint.
    const std::string set = out + ".dvd";
    const std::string log = trellant::test::RunCapture("VIDEO_FORMAT=PAL dvdauthor -o " + trellant::test::ShellQuote(set) +
                                                       " -t " + trellant::test::ShellQuote(out) + " 2>&1; rm -rf " +
                                                       trellant::test::ShellQuote(set));
    EXPECT_EQ(std::string::npos, log.find("WARN")) << log;
    EXPECT_EQ(std::string::npos, log.find("ERR")) << log;
  }
}

const Remux kRemuxes[] = {
    {"DvdAc3ToVob", "dvd_ac3.vob", 4, true, "vob", true},
    {"DvdAc3ToProgram", "dvd_ac3.vob", 4, false, "mpg"},
    {"DvdAc3ToTransport", "dvd_ac3.vob", 8, false, "ts"},
    {"DvdLpcmToVob", "dvd_lpcm.vob", 4, true, "vob"},
    {"SvcdToProgram", "svcd.mpg", 4, false, "mpg"},
    {"VcdToSystem", "vcd.mpg", 2, false, "mpg"},
    {"TransportToProgram", "ts_one_program.ts", 4, false, "mpg"},
};

INSTANTIATE_TEST_SUITE_P(Bendimar, RemuxTest, ::testing::ValuesIn(kRemuxes),
                         [](const ::testing::TestParamInfo<Remux> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Frames of the first video stream that ffprobe counts in a file.
int CountFrames(const std::string &path) {
  const std::string out = trellant::test::RunCapture(
      "ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " +
      trellant::test::ShellQuote(path));
  return std::atoi(out.c_str());
}

double Duration(const std::string &path, const char *stream) {
  const std::string out = trellant::test::RunCapture("ffprobe -v error -select_streams " + std::string(stream) +
                                                     " -show_entries stream=duration -of csv=p=0 " +
                                                     trellant::test::ShellQuote(path));
  return std::atof(out.c_str());
}

// Waits for the source filter's edit-script playback: a script of two marked
// segments plays back as about 0.8 s of video from the first segment only,
// with the audio uncut and no discontinuity between the segments.
TEST_F(BendimarWithSource, DISABLED_CuttingTwoSegmentsOfADvdFile) {
  if (!HaveMedia("dvd_ac3.vob")) GTEST_SKIP();
  const std::string script = dir + "/cut.kvt", out = dir + "/cut.vob";
  std::remove(script.c_str());
  {
    // Mark two segments in a source filter outside any graph and append them to the script.
    CComPtr<IBaseFilter> marker;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Nerithon, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                     reinterpret_cast<void **>(&marker)));
    CComPtr<IFileSourceFilter> load;
    marker->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&load));
    ASSERT_EQ(S_OK, load->Load(Utf8ToWide(MediaPath("dvd_ac3.vob")).c_str(), nullptr));
    CComPtr<IMediaSeeking> seeking;
    CComPtr<IKsPropertySet> control;
    marker->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&seeking));
    marker->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&control));
    ASSERT_TRUE(seeking && control);
    const std::u16string path = Utf8ToWide(script);
    for (auto [in, outTime] : {std::pair<double, double>{0.5, 1.3}, {1.7, 2.5}}) {
      LONGLONG t = static_cast<LONGLONG>(in * 1e7);
      ASSERT_EQ(S_OK, seeking->SetPositions(&t, AM_SEEKING_AbsolutePositioning, nullptr, 0));
      ASSERT_EQ(S_OK, control->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_MARK_IN_OUT, nullptr, 0, nullptr, 1));
      t = static_cast<LONGLONG>(outTime * 1e7);
      ASSERT_EQ(S_OK, seeking->SetPositions(&t, AM_SEEKING_AbsolutePositioning, nullptr, 0));
      BYTE unused = 0;
      ASSERT_EQ(S_OK, control->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_MARK_IN_OUT, nullptr, 0, &unused, 0));
      ASSERT_EQ(S_OK, control->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_APPEND_SEGMENT, nullptr, 0,
                                   const_cast<char16_t *>(path.c_str()),
                                   static_cast<DWORD>((path.size() + 1) * sizeof(char16_t))));
    }
  }
  MuxGraph g;
  ASSERT_GE(ConnectSource(g, script), 2);
  LONGLONG scriptDuration = 0;
  CComPtr<IBaseFilter> source;
  ASSERT_EQ(S_OK, g.graph->FindFilterByName(u"Qorb Splitter", &source));
  CComPtr<IMediaSeeking> seeking;
  source->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&seeking));
  ASSERT_TRUE(seeking);
  ASSERT_EQ(S_OK, seeking->GetDuration(&scriptDuration));
  ASSERT_EQ(S_OK, g.SetByte(MPEGMUX_PROPERTY_DVD_PACKING, 1));
  ASSERT_EQ(S_OK, g.AddWriter(out));
  ASSERT_EQ(S_OK, g.Run());
  ASSERT_EQ(EC_COMPLETE, g.WaitForEnd());
  g.control->Stop();

  EXPECT_EQ("", DecodeErrors(out));
  const double seconds = static_cast<double>(scriptDuration) / 1e7;
  const int frames = CountFrames(out);
  // Two segments of about 0.8 s each, cut at pictures of a 25 fps stream.
  EXPECT_NEAR(1.6, seconds, 0.5);
  EXPECT_NEAR(seconds * 25, frames, 2) << "script " << seconds << " s, " << frames << " frames";
  EXPECT_NEAR(seconds, Duration(out, "v:0"), 0.1);
  // The first frame decodes: ffmpeg reports no error and starts at a key frame.
  const std::string first = trellant::test::RunCapture(
      "ffprobe -v error -select_streams v:0 -read_intervals %+#1 -show_entries frame=key_frame -of csv=p=0 " +
      trellant::test::ShellQuote(out));
  EXPECT_EQ("1", first.substr(0, 1));
}

}  // namespace
