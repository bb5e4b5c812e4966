// Cutting DVD LPCM through the source filter: segments marked on a stopped
// Nerithon, the edit script played by a fresh one into Bendimar. 20- and
// 24-bit LPCM is coded in groups of two sample frames, which ffmpeg's packets
// do not keep whole, so a cut must find the group grid itself; ffmpeg decodes
// the output back to the source's samples.
#include <string>
#include <vector>

#include "bendimar_support.h"
#include "source_graph.h"
#include "lpcm.h"

using namespace muxtest;
using trellant::test::LpcmShape;
using trellant::test::SampleRun;

namespace {

struct LpcmCut {
  const char *name;
  LpcmShape shape;
  // In and out points (seconds) of the two segments; the marks move to the
  // nearest I pictures.
  double marks[2][2];
};

class LpcmCutTest : public NerithonGraph, public ::testing::WithParamInterface<LpcmCut> {};

// Each segment's LPCM decodes to a stretch of the source's samples as long as
// the segment (within the audio frame that each end may move by to meet the
// pictures), the two one after another: no sample group is cut in two.
TEST_P(LpcmCutTest, SegmentsDecodeToTheSourceSamples) {
  const LpcmCut &c = GetParam();
  const std::string source = dir + "/" + c.name + ".vob", script = dir + "/" + c.name + ".kvt",
                    out = dir + "/" + c.name + "-cut.vob";
  ASSERT_TRUE(trellant::test::MakeLpcmProgramStream(source, c.shape, 5.0, 7)) << "ffmpeg wrote no " << source;
  // The span each segment's seeks answered (100 ns).
  LONGLONG lengths[2] = {0, 0};
  for (int s = 0; s < 2; ++s) {
    Marks landed;
    ASSERT_NO_FATAL_FAILURE(AppendSegment(source, c.marks[s][0], c.marks[s][1], script, &landed));
    lengths[s] = landed.out - landed.in;
  }
  ASSERT_NO_FATAL_FAILURE(MultiplexScript(script, out));

  const std::vector<int32_t> in = trellant::test::DecodedSamples(source);
  const std::vector<int32_t> cut = trellant::test::DecodedSamples(out);
  ASSERT_GT(in.size(), 0u);
  ASSERT_GT(cut.size(), 0u);
  const size_t frames = cut.size() / static_cast<size_t>(c.shape.channels);
  size_t unmatched = 0;
  const std::vector<SampleRun> runs = trellant::test::SplitIntoSourceRuns({in}, cut, c.shape.channels, &unmatched);
  EXPECT_EQ(frames, unmatched) << "sample frame " << unmatched << " of " << frames
                               << " is none of the source's (the group grid was missed)";
  ASSERT_EQ(2u, runs.size());
  EXPECT_GT(runs[1].sourceFrame, runs[0].sourceFrame + runs[0].frames);
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE("segment " + std::to_string(s));
    const double expected = static_cast<double>(lengths[s]) / 1e7;
    // The leading B pictures an open GOP loses at the cut take their audio with them.
    EXPECT_NEAR(expected, static_cast<double>(runs[s].frames) / c.shape.rate, 0.12);
  }
}

const LpcmCut kLpcmCuts[] = {
    {"Bits16Stereo48k", {16, 48000, 2}, {{0.7, 2.1}, {2.9, 4.3}}},
    {"Bits16Surround48k", {16, 48000, 6}, {{1.3, 2.3}, {3.1, 4.6}}},
    {"Bits20Stereo48k", {20, 48000, 2}, {{0.7, 2.1}, {2.9, 4.3}}},
    {"Bits20Stereo48kLater", {20, 48000, 2}, {{1.3, 2.3}, {3.1, 4.6}}},
    {"Bits24Stereo48k", {24, 48000, 2}, {{0.7, 2.1}, {2.9, 4.3}}},
    {"Bits24Stereo48kLater", {24, 48000, 2}, {{1.3, 2.3}, {3.1, 4.6}}},
    {"Bits24Stereo96k", {24, 96000, 2}, {{0.7, 2.1}, {2.9, 4.3}}},
    {"Bits24Stereo96kLater", {24, 96000, 2}, {{1.3, 2.3}, {3.1, 4.6}}},
    {"Bits24Mono48k", {24, 48000, 1}, {{0.7, 2.1}, {2.9, 4.3}}},
    {"Bits24Surround48k", {24, 48000, 6}, {{1.3, 2.3}, {3.1, 4.6}}},
};

INSTANTIATE_TEST_SUITE_P(Nerithon, LpcmCutTest, ::testing::ValuesIn(kLpcmCuts),
                         [](const ::testing::TestParamInfo<LpcmCut> &info) { return std::string(info.param.name); });

}  // namespace
