// DVD LPCM through the demultiplexer: whole files joined, and parts of them
// marked into an edit script. 20- and 24-bit LPCM is coded in groups of two
// sample frames that ffmpeg's packets do not keep whole; every end of an
// input's LPCM must fall between two groups, so that ffmpeg decodes the
// output to runs of the inputs' own samples.
#include <string>
#include <vector>

#include "../mux/join_timing_oracle.h"
#include "demux_test_support.h"
#include "filters/decode/audio/CDvdAudioDecoderFilter.h"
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

// Joined whole: the first input's samples from its first up to its
// pictures' end, then the second's from its first to its own end (the last
// input's streams run to their ends; the 20-bit fixture's LPCM, 24-bit
// samples relabelled, runs past its pictures). The samples play one after
// another from the first one's time (ffmpeg's stamps of the later packets
// stray from that by milliseconds): every sample that starts under the
// first input's pictures is written, and at most an audio frame more.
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
    const double whole = static_cast<double>(samples[1].size() / static_cast<size_t>(GetParam().shape.channels)) / rate;
    EXPECT_NEAR(i == 0 ? 3.2 : whole, static_cast<double>(runs[i].frames) / rate, 0.05);
  }
  const std::vector<long long> pictures = jointest::PictureTimes(inputs[0]);
  long long audioStart = -1;
  for (const jointest::Packet &p : jointest::Packets(inputs[0], "a:0"))
    if (p.pts >= 0 && (audioStart < 0 || p.pts < audioStart)) audioStart = p.pts;
  ASSERT_FALSE(pictures.empty());
  ASSERT_GE(audioStart, 0);
  const long long under = ((pictures.back() + 3600 - audioStart) * rate + 89999) / 90000;
  EXPECT_GE(runs[0].frames, static_cast<size_t>(under))
      << "the first input's samples end " << static_cast<double>(under - static_cast<long long>(runs[0].frames)) * 1000 / rate
      << " ms before its last picture does";
  EXPECT_LE(runs[0].frames, static_cast<size_t>(under + rate / 600)) << "more than an audio frame past its pictures";
}

// Sought to a time, a byte position or an I picture by steps, on the joined
// timeline: the LPCM pin into the DVD audio decoder decodes to the inputs'
// samples from where the seek landed (the rest of that input, then the next).
// Stereo only: for more channels the decoder and ffmpeg read 24-bit groups
// differently from the first sample on, wherever delivery starts.
class LpcmSeekTest : public LpcmJoinTest {};

TEST_P(LpcmSeekTest, SeeksDecodeToTheInputsSamples) {
  ASSERT_NO_FATAL_FAILURE(MakeInputs());
  ASSERT_EQ(S_OK, muxtest::RegisterServer("Ostrilane.so")) << "Ostrilane is not built";
  const LONGLONG firstBytes = static_cast<LONGLONG>(ReadFile(inputs[0]).size());
  const DWORD time = AM_SEEKING_AbsolutePositioning;
  const DWORD bytes = static_cast<DWORD>(MPEG_SEEKING_PhysicalPosition) | AM_SEEKING_AbsolutePositioning;
  const DWORD step = static_cast<DWORD>(MPEG_SEEKING_Private) | MPEG_SEEKING_StepForward |
                     AM_SEEKING_RelativePositioning;
  const struct {
    const char *name;
    std::vector<std::pair<DWORD, LONGLONG>> moves;  // one after another (a step goes on from the last)
    size_t runs;                                    // the input sought into, and the one after it
  } seeks[] = {
      {"time in the first", {{time, 13000000}}, 2},
      {"time in the second", {{time, 44000000}}, 1},
      {"bytes in the first", {{bytes, firstBytes / 2}}, 2},
      {"steps", {{time, 9000000}, {step, 0}, {step, 0}}, 2},
  };
  const LpcmShape &shape = GetParam().shape;
  for (const auto &s : seeks) {
    SCOPED_TRACE(s.name);
    DemuxGraph g;
    for (const std::string &input : inputs) ASSERT_EQ(S_OK, g.AddInput(input));
    CComPtr<IBaseFilter> decoder;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_DvdAudioDecoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                     reinterpret_cast<void **>(&decoder)));
    ASSERT_EQ(S_OK, g.graph->AddFilter(decoder, u"DVD Audio Decoder"));
    bool connected = false;
    for (CComPtr<IPin> &pin : g.Outputs())
      if (!connected) connected = g.graph->ConnectDirect(pin, FilterPin(decoder, PINDIR_INPUT), nullptr) == S_OK;
    ASSERT_TRUE(connected);
    Sinks sinks;
    harness::CTestSink *sink = harness::CTestSink::Create();
    sinks.sinks.push_back(sink);
    ASSERT_EQ(S_OK, g.graph->AddFilter(sink, u"Sink"));
    ASSERT_EQ(S_OK, g.graph->ConnectDirect(FilterPin(decoder, PINDIR_OUTPUT), sink->Pin(), nullptr));
    LONGLONG value = 0;
    for (const auto &[flags, v] : s.moves) {
      if (flags != step) value = v;
      ASSERT_EQ(S_OK, g.seeking->SetPositions(&value, flags, nullptr, 0));
    }
    EXPECT_GT(value, 3000000) << "the seek landed near the start";
    ASSERT_EQ(S_OK, g.Run());
    sink->WaitForEndOfStream();
    g.control->Stop();
    std::vector<BYTE> pcm;
    for (const auto &sample : sink->Samples()) pcm.insert(pcm.end(), sample.data.begin(), sample.data.end());
    const std::vector<int32_t> decoded = trellant::test::PcmAsS32(pcm, shape.bits == 16 ? 16 : 24);
    const size_t frames = decoded.size() / static_cast<size_t>(shape.channels);
    EXPECT_GT(frames, static_cast<size_t>(shape.rate / 2));
    size_t unmatched = 0;
    const std::vector<SampleRun> runs =
        trellant::test::SplitIntoSourceRuns({samples[0], samples[1]}, decoded, shape.channels, &unmatched);
    EXPECT_EQ(frames, unmatched) << "sample frame " << unmatched << " of " << frames
                                 << " is none of the inputs' (delivery began inside a sample group)";
    ASSERT_EQ(s.runs, runs.size());
    // The last run is the second input, whole; sought into the first, its
    // LPCM begins at most a few frame periods before the picture the seek
    // answered (both streams of an input start together).
    EXPECT_EQ(1, runs.back().source);
    if (s.runs == 2) {
      EXPECT_EQ(0u, runs.back().sourceFrame);
      const double ahead = static_cast<double>(value) / 1e7 - static_cast<double>(runs[0].sourceFrame) / shape.rate;
      EXPECT_GE(ahead, 0.0);
      EXPECT_LT(ahead, 0.1);
    }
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

  CComPtr<IBaseFilter> source;
  ASSERT_NO_FATAL_FAILURE(LoadNerithon(script, source));
  ASSERT_NO_FATAL_FAILURE(WriteDvdFrom(source, out));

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

std::string JoinName(const ::testing::TestParamInfo<LpcmJoin> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Calvadex, LpcmJoinTest, ::testing::ValuesIn(kLpcmJoins), JoinName);
INSTANTIATE_TEST_SUITE_P(Calvadex, LpcmSeekTest, ::testing::ValuesIn(kLpcmJoins, kLpcmJoins + 4), JoinName);

}  // namespace
