// Joins of whole DVD files through Calvadex -> Bendimar (DVD packing): the
// pictures of each input follow the last of the input before by exactly one
// frame, so dvdauthor finds every picture on the field grid; the audio moves
// with its pictures, without a gap of more than half a frame; no audio frame
// under an input's pictures is lost, and a later input's frames that lead
// its first picture by more than half a frame give way.
#include <cstdio>

#include "../mux/join_timing_oracle.h"
#include "demux_test_support.h"

using namespace demuxtest;

namespace {

struct GridJoin {
  const char *name;
  std::vector<const char *> files;
  long long frame;          // 90 kHz ticks of one picture
  const char *videoFormat;  // dvdauthor's VIDEO_FORMAT
  // Seconds by which ffmpeg moves the later inputs' audio ahead of their
  // pictures: their first audio frame then leads by more than half a frame
  // and gives way.
  double audioAhead = 0;
};

class JoinGridTest : public DemuxTest, public ::testing::WithParamInterface<GridJoin> {};

// The inputs' AC-3 runs as long as their video: the last frame reaches a few
// ms past the last picture. Every frame that starts before the end of its
// input's last picture comes out, in order and unchanged, from the later
// inputs' frame nearest their first picture on; of the frames past the last
// picture (the tail) the last input's must, the others' may.
TEST_P(JoinGridTest, PicturesStayOnTheFrameGridAndAudioFramesAreKept) {
  const GridJoin &c = GetParam();
  for (const char *file : c.files) ASSERT_TRUE(Require(file));
  const std::string out = dir + "/" + c.name + ".vob";
  std::vector<std::string> inputs;
  for (const char *file : c.files) inputs.push_back(MediaPath(file));
  for (size_t n = 1; c.audioAhead > 0 && n < inputs.size(); ++n) {
    const std::string ahead = dir + "/ahead" + std::to_string(n) + ".vob";
    ASSERT_TRUE(Remux(inputs[n], "-itsoffset -" + std::to_string(c.audioAhead) + " -i " + ShellQuote(inputs[n]) +
                                     " -map 0:v -map 1:a -c copy -f dvd",
                      ahead));
    inputs[n] = ahead;
  }

  DemuxGraph g;
  for (const std::string &file : inputs) ASSERT_EQ(S_OK, g.AddInput(file)) << file;
  CComPtr<IBaseFilter> mux, writer;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Bendimar, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void **>(&mux)));
  ASSERT_EQ(S_OK, g.graph->AddFilter(mux, u"Mpeg Multiplex"));
  int connected = 0;
  for (CComPtr<IPin> &pin : g.Outputs())
    if (SUCCEEDED(g.graph->ConnectDirect(pin, FilterPin(mux, PINDIR_INPUT, connected), nullptr))) ++connected;
  ASSERT_EQ(2, connected);
  auto muxProps = Query<IKsPropertySet>(mux, IID_IKsPropertySet);
  BYTE on = 1;
  DWORD program = 4;
  ASSERT_EQ(S_OK, muxProps->Set(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_DVD_PACKING, nullptr, 0, &on, 1));
  ASSERT_EQ(S_OK, muxProps->Set(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_OUTPUT_TYPE, nullptr, 0, &program, 4));
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void **>(&writer)));
  ASSERT_EQ(S_OK, g.graph->AddFilter(writer, u"File Writer"));
  ASSERT_EQ(S_OK, Query<IFileSinkFilter>(writer, IID_IFileSinkFilter)->SetFileName(Utf8ToWide(out).c_str(), nullptr));
  ASSERT_EQ(S_OK, g.graph->ConnectDirect(muxtest::FindPin(mux, u"Mpeg Packet Out"), FilterPin(writer, PINDIR_INPUT),
                                         nullptr));
  ASSERT_EQ(S_OK, g.Run());
  ASSERT_EQ(EC_COMPLETE, g.WaitForEnd());
  g.control->Stop();

  // Every picture one frame after the one before, across the joins too.
  const std::vector<long long> pictures = jointest::PictureTimes(out);
  size_t expectedPictures = 0;
  for (const std::string &file : inputs) expectedPictures += jointest::Packets(file, "v:0").size();
  ASSERT_EQ(expectedPictures, pictures.size());
  for (size_t i = 1; i < pictures.size(); ++i)
    EXPECT_NEAR(c.frame, pictures[i] - pictures[i - 1], 1) << "picture " << i;
  const std::string log = jointest::DvdauthorLog(out, c.videoFormat);
  EXPECT_EQ(std::string::npos, log.find(jointest::kFieldGridWarning)) << log;
  EXPECT_EQ(std::string::npos, log.find("ERR")) << log;

  // The audio frames, input by input.
  const std::vector<jointest::AudioFrame> outFrames = jointest::Ac3Frames(out);
  ASSERT_FALSE(outFrames.empty());
  size_t at = 0, firstPicture = 0;
  for (size_t n = 0; n < inputs.size(); ++n) {
    const std::string &in = inputs[n];
    SCOPED_TRACE(in);
    const std::vector<long long> inPictures = jointest::PictureTimes(in);
    const std::vector<jointest::AudioFrame> inFrames = jointest::Ac3Frames(in);
    ASSERT_FALSE(inPictures.empty());
    ASSERT_FALSE(inFrames.empty());
    const long long videoEnd = inPictures.back() + c.frame;
    const bool last = n + 1 == inputs.size();
    const long long unit = inFrames.front().duration, half = unit / 2;
    // A later input begins with its frame nearest its first picture.
    size_t first = 0;
    if (n > 0)
      while (first < inFrames.size() && inPictures.front() - inFrames[first].pts > half) ++first;
    // Frames that must come out (all under the pictures; the last input's
    // tail too), and those that may follow them.
    size_t must = 0, may = 0;
    for (size_t k = first; k < inFrames.size(); ++k) {
      if (inFrames[k].pts < videoEnd || last) ++must;
      else ++may;
    }
    ASSERT_GT(must, 0u);
    ASSERT_LE(at + must, outFrames.size()) << "audio frames of this input are missing";
    for (size_t k = 0; k < must; ++k)
      ASSERT_TRUE(outFrames[at + k].bytes == inFrames[first + k].bytes)
          << "frame " << first + k << " of the input, " << at + k << " of the output";
    size_t kept = must;
    while (kept < must + may && at + kept < outFrames.size() &&
           outFrames[at + kept].bytes == inFrames[first + kept].bytes)
      ++kept;
    // The input's audio keeps its place against its pictures (the first
    // input's exactly); a later input's plays at most half a frame early,
    // or later where it would overlap the input before's last frame, which
    // may reach a frame past the last picture.
    const long long late =
        (outFrames[at].pts - pictures[firstPicture]) - (inFrames[first].pts - inPictures.front());
    EXPECT_GE(late, n == 0 ? -1 : -half - 1) << "the audio moved against the pictures";
    EXPECT_LE(late, n == 0 ? 1 : unit + half + 1) << "the audio moved against the pictures";
    for (size_t k = 1; k < kept; ++k)
      ASSERT_NEAR(inFrames[first + k].pts - inFrames[first].pts, outFrames[at + k].pts - outFrames[at].pts, 1)
          << "frame " << k;
    if (n > 0) {
      // The join: no overlap, and at most half a frame of gap.
      const jointest::AudioFrame &before = outFrames[at - 1];
      const long long gap = outFrames[at].pts - (before.pts + before.duration);
      EXPECT_GE(gap, -1) << "audio frames overlap at the join";
      EXPECT_LE(gap, half + 1) << "audio gap at the join";
    }
    at += kept;
    firstPicture += jointest::Packets(in, "v:0").size();
  }
  EXPECT_EQ(outFrames.size(), at) << "audio frames that no input holds";
}

const GridJoin kGridJoins[] = {
    {"Pal7And11", {"dvd_25_7s.vob", "dvd_25_11s.vob"}, 3600, "PAL"},
    {"Pal11And7And11", {"dvd_25_11s.vob", "dvd_25_7s.vob", "dvd_25_11s.vob"}, 3600, "PAL"},
    {"Ntsc7And11", {"dvd_2997_7s.vob", "dvd_2997_11s.vob"}, 3003, "NTSC"},
    {"Ntsc11And7", {"dvd_2997_11s.vob", "dvd_2997_7s.vob"}, 3003, "NTSC"},
    {"Pal7And11AudioAhead", {"dvd_25_7s.vob", "dvd_25_11s.vob"}, 3600, "PAL", 0.02},
};

INSTANTIATE_TEST_SUITE_P(Calvadex, JoinGridTest, ::testing::ValuesIn(kGridJoins),
                         [](const ::testing::TestParamInfo<GridJoin> &info) { return std::string(info.param.name); });

}  // namespace
