// Joins of whole DVD files through Calvadex -> Bendimar (DVD packing): the
// pictures of each input follow the last of the input before by exactly one
// frame, so dvdauthor finds every picture on the field grid; the audio moves
// with its pictures (within half an audio frame), without a gap of more than
// half a frame; and no audio frame inside an input's pictures is lost.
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
  // pictures: their first audio frames then overlap the input before's
  // last by more than half a frame.
  double audioAhead = 0;
};

class JoinGridTest : public DemuxTest, public ::testing::WithParamInterface<GridJoin> {};

// The inputs' AC-3 runs as long as their video: the last frame reaches a few
// ms past the last picture. Every frame that ends by the end of its input's
// last picture comes out, in order and unchanged; of a frame that reaches
// past it, only the last input's must. (A join may leave out one that
// reaches past the next input's start, where it would overlap the next
// input's first frame.)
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
    // Where the next input begins on this input's clock: its first picture
    // one frame after this input's last, its audio as far ahead of that as
    // in its own file.
    long long nextStart = videoEnd;
    if (!last) {
      const std::string &after = inputs[n + 1];
      nextStart += std::min(0LL, jointest::Ac3Frames(after).front().pts - jointest::PictureTimes(after).front());
    }
    // Frames that must come out, and those that may follow them: a frame
    // that reaches past the next input's start may be left out.
    size_t must = 0, may = 0;
    for (const jointest::AudioFrame &f : inFrames) {
      if (f.pts + f.duration <= nextStart || (last && f.pts < videoEnd)) ++must;
      else if (f.pts < videoEnd) ++may;
    }
    ASSERT_GT(must, 0u);
    ASSERT_LE(at + must, outFrames.size()) << "audio frames of this input are missing";
    for (size_t k = 0; k < must; ++k)
      ASSERT_TRUE(outFrames[at + k].bytes == inFrames[k].bytes) << "frame " << k << " of the input, "
                                                                  << at + k << " of the output";
    size_t kept = must;
    while (kept < must + may && at + kept < outFrames.size() && outFrames[at + kept].bytes == inFrames[kept].bytes)
      ++kept;
    // The input's audio keeps its place against its pictures, or plays
    // later by at most half a frame where its first frame would overlap the
    // input before (the first input's not at all), all of it alike.
    const long long half = inFrames.front().duration / 2;
    const long long late = (outFrames[at].pts - pictures[firstPicture]) - (inFrames.front().pts - inPictures.front());
    EXPECT_GE(late, -1) << "the audio moved against the pictures";
    EXPECT_LE(late, n == 0 ? 1 : half + 1) << "the audio moved against the pictures";
    for (size_t k = 1; k < kept; ++k)
      ASSERT_NEAR(inFrames[k].pts - inFrames[0].pts, outFrames[at + k].pts - outFrames[at].pts, 1) << "frame " << k;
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
