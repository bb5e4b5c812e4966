// DVD LPCM through the demultiplexer: whole files joined, and parts of them
// marked into an edit script. 20- and 24-bit LPCM is coded in groups of two
// sample frames that ffmpeg's packets do not keep whole; every end of an
// input's LPCM must fall between two groups, so that ffmpeg decodes the
// output to runs of the inputs' own samples.
#include <string>
#include <vector>

#include "demux_test_support.h"
#include "lpcm.h"

using namespace demuxtest;
using trellant::test::LpcmShape;
using trellant::test::SampleRun;

namespace {

struct LpcmJoin {
  const char *name;
  LpcmShape shape;
};

class LpcmJoinTest : public DemuxTest, public ::testing::WithParamInterface<LpcmJoin> {
 protected:
  // Two inputs of 3.2 and 2.6 s, of different noise.
  void MakeInputs() {
    const LpcmShape &s = GetParam().shape;
    for (int i = 0; i < 2; ++i) {
      inputs[i] = dir + "/" + GetParam().name + "-" + std::to_string(i) + ".vob";
      ASSERT_TRUE(trellant::test::MakeLpcmProgramStream(inputs[i], s, i == 0 ? 3.2 : 2.6, 11 + i))
          << "ffmpeg wrote no " << inputs[i];
      samples[i] = trellant::test::DecodedSamples(inputs[i]);
      ASSERT_FALSE(samples[i].empty());
    }
  }

  // The output's sample frames as runs of the inputs'; every frame found.
  std::vector<SampleRun> Runs(const std::string &out) {
    const std::vector<int32_t> decoded = trellant::test::DecodedSamples(out);
    EXPECT_FALSE(decoded.empty());
    const int channels = GetParam().shape.channels;
    size_t unmatched = 0;
    std::vector<SampleRun> runs =
        trellant::test::SplitIntoSourceRuns({samples[0], samples[1]}, decoded, channels, &unmatched);
    const size_t frames = decoded.size() / static_cast<size_t>(channels);
    EXPECT_EQ(frames, unmatched) << "sample frame " << unmatched << " of " << frames
                                 << " is none of the inputs' (the group grid was missed)";
    return runs;
  }

  std::string inputs[2];
  std::vector<int32_t> samples[2];
};

// Joined whole: the first input's samples from its first, then the second's
// from its first, each up to its pictures' end.
TEST_P(LpcmJoinTest, JoinedFilesDecodeToTheirSamples) {
  ASSERT_NO_FATAL_FAILURE(MakeInputs());
  const std::string out = dir + "/joined.vob";
  DemuxGraph g;
  for (const std::string &input : inputs) ASSERT_EQ(S_OK, g.AddInput(input));
  ASSERT_NO_FATAL_FAILURE(ConnectWriter(g, 4, true, out));
  ASSERT_EQ(S_OK, g.Run());
  ASSERT_EQ(EC_COMPLETE, g.WaitForEnd());
  g.control->Stop();

  const std::vector<SampleRun> runs = Runs(out);
  ASSERT_EQ(2u, runs.size());
  const int rate = GetParam().shape.rate;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("input " + std::to_string(i));
    EXPECT_EQ(i, runs[i].source);
    EXPECT_EQ(0u, runs[i].sourceFrame);
    EXPECT_NEAR(i == 0 ? 3.2 : 2.6, static_cast<double>(runs[i].frames) / rate, 0.05);
  }
}

// Marked on the demultiplexer (a part of each input), appended to an edit
// script and played by Nerithon: the two parts' samples, one after the other.
TEST_P(LpcmJoinTest, MarkedPartsDecodeToTheirSamples) {
  ASSERT_NO_FATAL_FAILURE(MakeInputs());
  const std::string script = dir + "/marked.kvt", out = dir + "/marked.vob";
  LONGLONG lengths[2] = {0, 0};
  {
    DemuxGraph g;
    for (const std::string &input : inputs) ASSERT_EQ(S_OK, g.AddInput(input));
    const double marks[2][2] = {{0.9, 2.3}, {0.5, 1.7}};
    LONGLONG offset = 0;  // the start of the input marked on the joined timeline
    for (int i = 0; i < 2; ++i) {
      // Each seek answers the I picture it lands on.
      if (i == 1) {
        ASSERT_EQ(S_OK, g.SeekToInput(1));
        offset = static_cast<LONGLONG>(3.2e7);
      }
      LONGLONG value = offset + static_cast<LONGLONG>(marks[i][0] * 1e7);
      ASSERT_EQ(S_OK, g.seeking->SetPositions(&value, AM_SEEKING_AbsolutePositioning, nullptr, 0));
      const LONGLONG from = value;
      ASSERT_EQ(S_OK, g.props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_MARK_IN_OUT, nullptr, 0, nullptr, 1));
      value = offset + static_cast<LONGLONG>(marks[i][1] * 1e7);
      ASSERT_EQ(S_OK, g.seeking->SetPositions(&value, AM_SEEKING_AbsolutePositioning, nullptr, 0));
      lengths[i] = value - from;
      BYTE unused = 0;
      ASSERT_EQ(S_OK, g.props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_MARK_IN_OUT, nullptr, 0, &unused, 0));
      ASSERT_EQ(S_OK, g.AppendTo(script));
    }
  }

  muxtest::MuxGraph m;
  CComPtr<IBaseFilter> source;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Nerithon, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void **>(&source)));
  ASSERT_EQ(S_OK, m.graph->AddFilter(source, u"Source"));
  ASSERT_EQ(S_OK, Query<IFileSourceFilter>(source, IID_IFileSourceFilter)->Load(Utf8ToWide(script).c_str(), nullptr));
  int connected = 0;
  for (CComPtr<IPin> &pin : Pins(source, PINDIR_OUTPUT))
    if (SUCCEEDED(m.graph->ConnectDirect(pin, FilterPin(m.mux, PINDIR_INPUT, connected), nullptr))) ++connected;
  ASSERT_EQ(2, connected);
  ASSERT_EQ(S_OK, m.SetByte(MPEGMUX_PROPERTY_DVD_PACKING, 1));
  ASSERT_EQ(S_OK, m.SetDword(MPEGMUX_PROPERTY_OUTPUT_TYPE, 4));
  ASSERT_EQ(S_OK, m.AddWriter(out));
  ASSERT_EQ(S_OK, m.Run());
  ASSERT_EQ(EC_COMPLETE, m.WaitForEnd());
  m.control->Stop();

  const std::vector<SampleRun> runs = Runs(out);
  ASSERT_EQ(2u, runs.size());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("part " + std::to_string(i));
    EXPECT_EQ(i, runs[i].source);
    // As long as the marked part, but for the leading B pictures an open GOP
    // loses at the cut, which take their audio with them.
    EXPECT_NEAR(static_cast<double>(lengths[i]) / 1e7,
                static_cast<double>(runs[i].frames) / GetParam().shape.rate, 0.12);
  }
}

const LpcmJoin kLpcmJoins[] = {
    {"Bits16Stereo48k", {16, 48000, 2}},
    {"Bits20Stereo48k", {20, 48000, 2}},
    {"Bits24Stereo48k", {24, 48000, 2}},
    {"Bits24Stereo96k", {24, 96000, 2}},
    {"Bits24Surround48k", {24, 48000, 6}},
};

INSTANTIATE_TEST_SUITE_P(Calvadex, LpcmJoinTest, ::testing::ValuesIn(kLpcmJoins),
                         [](const ::testing::TestParamInfo<LpcmJoin> &info) { return std::string(info.param.name); });

}  // namespace
