// The joined timeline against the file a join writes: a 7 s DVD file joined
// with two copies of it whose audio leads their pictures by half a second.
// The duration is the written file's length, and a seek to the start of
// input k answers the time at which the file shows input k's first picture.
#include "../mux/join_timing_oracle.h"
#include "demux_test_support.h"

using namespace demuxtest;

namespace {

// From the first presented packet to the last one's end, over all streams (90 kHz).
std::pair<long long, long long> FileExtent(const std::string &path) {
  long long first = -1, last = -1;
  for (const char *stream : {"v:0", "a:0"})
    for (const jointest::Packet &p : jointest::Packets(path, stream)) {
      const long long t = p.pts >= 0 ? p.pts : p.dts;
      if (t < 0) continue;
      if (first < 0 || t < first) first = t;
      last = std::max(last, t + (p.duration > 0 ? p.duration : 3600));
    }
  return {first, last};
}

TEST_F(DemuxTest, JoinedTimelineIsTheWrittenFiles) {
  ASSERT_TRUE(Require("dvd_25_7s.vob"));
  std::vector<std::string> inputs{MediaPath("dvd_25_7s.vob")};
  for (int n = 1; n < 3; ++n) {
    const std::string ahead = dir + "/ahead" + std::to_string(n) + ".vob";
    ASSERT_TRUE(Remux(inputs[0], "-itsoffset -0.5 -i " + ShellQuote(inputs[0]) + " -map 0:v -map 1:a -c copy -f dvd",
                      ahead));
    inputs.push_back(ahead);
  }
  DemuxGraph g;
  // Segment records for every stream, as the quick joiner asks.
  BYTE all = 1;
  ASSERT_EQ(S_OK, g.props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_ALL_STREAMS, nullptr, 0, &all, 1));
  for (const std::string &file : inputs) ASSERT_EQ(S_OK, g.AddInput(file)) << file;
  const std::string out = dir + "/joined.vob";
  ASSERT_NO_FATAL_FAILURE(ConnectWriter(g, 4, true, out));

  LONGLONG duration = 0;
  ASSERT_EQ(S_OK, g.seeking->GetDuration(&duration));
  // Where a seek to each input's start says it begins.
  std::vector<LONGLONG> starts;
  for (int n = 0; n < 3; ++n) {
    LONGLONG value = static_cast<LONGLONG>(n) * 10000000;
    ASSERT_EQ(S_OK, g.seeking->SetPositions(&value,
                                            MPEG_SEEKING_Private | MPEG_SEEKING_InputPosition |
                                                AM_SEEKING_RelativePositioning,
                                            nullptr, 0));
    starts.push_back(value);
  }
  ASSERT_EQ(S_OK, g.SeekToInput(0));
  ASSERT_EQ(S_OK, g.Run());
  ASSERT_EQ(EC_COMPLETE, g.WaitForEnd());
  g.control->Stop();

  const long long frame = 3600;
  const auto [first, last] = FileExtent(out);
  ASSERT_GT(last, first);
  EXPECT_NEAR(static_cast<double>(last - first) / 90000, duration * 1e-7, frame / 90000.0)
      << "the duration is not the written file's length";
  // Input k's first picture in the file: after the pictures of the inputs before.
  const std::vector<long long> pictures = jointest::PictureTimes(out);
  size_t before = 0;
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE("input " + std::to_string(n));
    ASSERT_LT(before, pictures.size());
    const double shown = static_cast<double>(pictures[before] - first) / 90000;
    EXPECT_NEAR(shown, starts[n] * 1e-7, frame / 90000.0) << "the input does not begin where the file shows it";
    before += jointest::Packets(inputs[n], "v:0").size();
  }
  EXPECT_EQ(before, pictures.size());
}

}  // namespace
