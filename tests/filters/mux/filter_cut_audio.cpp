// Cuts of open-GOP material from another encoder and multiplexer, and a
// 24-bit LPCM cut to the end checked by its decoded samples. (Which audio
// frames every cut and join writes, and where: the audio edge table of the
// demultiplexer's tests, through both filters.)
#include "join_timing_oracle.h"
#include "lpcm.h"
#include "source_graph.h"

using namespace muxtest;
using trellant::test::RunCapture;
using trellant::test::ShellQuote;

namespace {

// Cuts of open-GOP material where a cut loses the B pictures that lead an I
// picture: mplex's program stream of mpeg2enc's 3:2 pulldown film. The
// audio runs on at each cut and join, and dvdauthor finds nothing to report
// on the DVD written.
struct OpenGopSource {
  const char *name;
  const char *file;
  const char *videoFormat;  // dvdauthor's
  std::pair<double, double> segments[2];
};

class OpenGopCutsForDvd : public NerithonGraph, public ::testing::WithParamInterface<OpenGopSource> {};

TEST_P(OpenGopCutsForDvd, DvdauthorFindsNothingToReport) {
  const OpenGopSource &c = GetParam();
  const std::string source = dir + "/" + c.file;
  for (const char *f : {"mpeg2_ntsc.m2v", "mp2_48000.mp2"}) ASSERT_TRUE(HaveMedia(f)) << f;
  RunCapture("mplex -v 0 -f 8 -o " + ShellQuote(source) + " " + ShellQuote(MediaPath("mpeg2_ntsc.m2v")) + " " +
             ShellQuote(MediaPath("mp2_48000.mp2")) + " 2>&1");
  ASSERT_FALSE(ReadFile(source).empty()) << "no " << source;
  const std::string script = dir + "/open.kvt", out = dir + "/open-cut.vob";
  for (const auto &[in, outPoint] : c.segments)
    ASSERT_NO_FATAL_FAILURE(AppendSegment(source, in, outPoint, script));
  ASSERT_NO_FATAL_FAILURE(MultiplexScript(script, out));
  ASSERT_FALSE(jointest::AudioStreams(out).empty()) << "no audio written";
  const std::string log = jointest::DvdauthorLog(out, c.videoFormat);
  EXPECT_EQ(std::string::npos, log.find("WARN")) << log;
  EXPECT_EQ(std::string::npos, log.find("ERR")) << log;
}

const OpenGopSource kOpenGopSources[] = {
    {"MplexFilmFromTheStart", "film_mplex.mpg", "NTSC", {{0.1, 1.1}, {1.1, 1.6}}},
    {"MplexFilmAdjacent", "film_mplex.mpg", "NTSC", {{0.6, 1.1}, {1.1, 1.6}}},
    {"MplexFilmOverlapping", "film_mplex.mpg", "NTSC", {{0.6, 1.6}, {0.6, 1.1}}},
};

INSTANTIATE_TEST_SUITE_P(Nerithon, OpenGopCutsForDvd, ::testing::ValuesIn(kOpenGopSources),
                         [](const ::testing::TestParamInfo<OpenGopSource> &info) { return std::string(info.param.name); });

// 24-bit LPCM cut to the end: the segment's samples run to the source's last.
TEST_F(NerithonGraph, LpcmCutToTheEndRunsToTheSourcesLastSample) {
  const trellant::test::LpcmShape shape{24, 48000, 2};
  const std::string source = dir + "/lpcm.vob", script = dir + "/lpcm.kvt", out = dir + "/lpcm-cut.vob";
  ASSERT_TRUE(trellant::test::MakeLpcmProgramStream(source, shape, 5.0, 11)) << "ffmpeg wrote no " << source;
  ASSERT_NO_FATAL_FAILURE(AppendSegment(source, 2.0, 99, script));
  ASSERT_NO_FATAL_FAILURE(MultiplexScript(script, out));
  const std::vector<int32_t> in = trellant::test::DecodedSamples(source), cut = trellant::test::DecodedSamples(out);
  ASSERT_GT(cut.size(), 0u);
  size_t unmatched = 0;
  const std::vector<trellant::test::SampleRun> runs =
      trellant::test::SplitIntoSourceRuns({in}, cut, shape.channels, &unmatched);
  ASSERT_EQ(cut.size() / 2, unmatched) << "sample frames that are none of the source's";
  ASSERT_EQ(1u, runs.size());
  EXPECT_EQ(in.size() / 2, runs[0].sourceFrame + runs[0].frames)
      << "the segment ends " << in.size() / 2 - runs[0].sourceFrame - runs[0].frames << " sample frames before the source";
}

}  // namespace
