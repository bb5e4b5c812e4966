// Joining files through Calvadex -> Bendimar -> File Writer: every container
// kind, two and three inputs. ffmpeg reads the output back: the frames of all
// inputs, continuous times, a clean decode, the inputs' video elementary
// streams one after another, and broken_link set at the joins only.
#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdio>
#include <map>

#include "demux_test_support.h"

using namespace demuxtest;

namespace {

struct JoinCase {
  const char *name;
  const char *file;
  DWORD outputType;  // Bendimar's output: 1 elementary, 2 system, 4 program, 8 transport
  bool dvd;
  const char *extension;
  const char *videoFormat;
  int inputs;
  // Every stream's end found at connection (MPEGCTRL_PROPERTY_ALL_STREAMS):
  // each input then plays every stream to its end.
  bool allStreams = false;
};

// A video elementary stream compared across a join: sequence headers and end
// codes left out, GOP time codes and broken_link masked.
std::vector<BYTE> Comparable(const std::vector<BYTE> &es) {
  std::vector<BYTE> n = muxtest::NormaliseVideo(es);
  std::vector<BYTE> out;
  out.reserve(n.size());
  for (size_t i = 0; i < n.size(); ++i) {
    if (i + 4 <= n.size() && n[i] == 0 && n[i + 1] == 0 && n[i + 2] == 1 && n[i + 3] == 0xB7) {
      i += 3;
      continue;
    }
    out.push_back(n[i]);
    if (i >= 7 && out.size() >= 8) {
      const size_t s = out.size() - 8;
      if (out[s] == 0 && out[s + 1] == 0 && out[s + 2] == 1 && out[s + 3] == 0xB8) out[s + 7] &= static_cast<BYTE>(~0x20);
    }
  }
  return out;
}

struct Gop {
  int picturesBefore;
  bool closed;
  bool broken;
};

std::vector<Gop> ReadGops(const std::vector<BYTE> &es) {
  std::vector<Gop> gops;
  int pictures = 0;
  for (size_t i = 0; i + 8 <= es.size(); ++i) {
    if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
    if (es[i + 3] == 0x00) ++pictures;
    if (es[i + 3] == 0xB8) gops.push_back({pictures, (es[i + 7] & 0x40) != 0, (es[i + 7] & 0x20) != 0});
  }
  return gops;
}

std::vector<BYTE> VideoOf(const std::string &path, const JoinCase &c, bool elementary) {
  if (elementary) return ReadFile(path);
  return muxtest::ExtractStream(path, "0:v:0", c.videoFormat);
}

class JoinTest : public DemuxTest, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(JoinTest, OutputHoldsEveryInputOneAfterAnother) {
  const JoinCase &c = GetParam();
  ASSERT_TRUE(Require(c.file));
  const std::string in = MediaPath(c.file), out = dir + "/" + c.name + "." + c.extension;
  const bool elementary = c.outputType == 1;

  DemuxGraph g;
  if (c.allStreams) {
    BYTE all = 1;
    ASSERT_EQ(S_OK, g.props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_ALL_STREAMS, nullptr, 0, &all, 1));
  }
  for (int i = 0; i < c.inputs; ++i) ASSERT_EQ(S_OK, g.AddInput(in)) << "input " << i;
  DWORD count = 0;
  ASSERT_EQ(S_OK, g.GetDword(MPEGCTRL_PROPERTY_SEGMENT_COUNT, &count));
  EXPECT_EQ(static_cast<DWORD>(c.inputs + 1), count);

  ASSERT_NO_FATAL_FAILURE(ConnectWriter(g, c.outputType, c.dvd, out));
  ASSERT_EQ(S_OK, g.Run());
  ASSERT_EQ(EC_COMPLETE, g.WaitForEnd());
  g.control->Stop();

  const std::string probeOut = out;
  ASSERT_GT(CountFrames(in), 0);
  EXPECT_EQ(c.inputs * CountFrames(in), CountFrames(probeOut));
  EXPECT_EQ("", muxtest::DecodeErrors(probeOut));

  if (!elementary) {
    // Packet times only grow across the joins.
    for (const char *stream : {"v:0", "a:0"}) {
      const std::vector<LONGLONG> times = PacketTimes(out, stream);
      ASSERT_FALSE(times.empty()) << stream;
      for (size_t i = 1; i < times.size(); ++i)
        ASSERT_GT(times[i], times[i - 1]) << stream << " packet " << i;
    }
  }

  const std::vector<BYTE> videoIn = VideoOf(in, c, elementary);
  const std::vector<BYTE> videoOut = VideoOf(out, c, elementary);
  std::vector<BYTE> expected;
  const std::vector<BYTE> one = Comparable(videoIn);
  for (int i = 0; i < c.inputs; ++i) expected.insert(expected.end(), one.begin(), one.end());
  EXPECT_TRUE(expected == Comparable(videoOut)) << expected.size() << " bytes expected, " << Comparable(videoOut).size();

  if (c.allStreams) {
    // The audio of every input, whole and in order.
    const std::string format = RunCapture("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name "
                                          "-of default=nw=1:nk=1 " + ShellQuote(in));
    const std::string name = format.substr(0, format.find('\n'));
    const std::vector<BYTE> audioIn = muxtest::ExtractStream(in, "0:a:0", name);
    ASSERT_FALSE(audioIn.empty());
    std::vector<BYTE> audioExpected;
    for (int i = 0; i < c.inputs; ++i) audioExpected.insert(audioExpected.end(), audioIn.begin(), audioIn.end());
    EXPECT_TRUE(audioExpected == muxtest::ExtractStream(out, "0:a:0", name));
  }

  // broken_link: only in the first GOP of each joined input (unless it is closed).
  const std::vector<Gop> gopsIn = ReadGops(videoIn);
  ASSERT_FALSE(gopsIn.empty());
  const int pictures = muxtest::CountPictures(videoIn);
  std::vector<int> expectedBroken;
  if (!gopsIn.front().closed)
    for (int i = 1; i < c.inputs; ++i) expectedBroken.push_back(i * pictures);
  std::vector<int> broken;
  for (const Gop &gop : ReadGops(videoOut))
    if (gop.broken) broken.push_back(gop.picturesBefore);
  EXPECT_EQ(expectedBroken, broken);
}

const JoinCase kJoins[] = {
    {"ElementaryTwo", "mpeg1.m1v", 1, false, "m1v", "mpeg1video", 2},
    {"ElementaryThree", "mpeg2_progressive.m2v", 1, false, "m2v", "mpeg2video", 3},
    {"SystemTwo", "vcd.mpg", 2, false, "mpg", "mpeg1video", 2},
    {"SystemThree", "mpeg1_system.mpg", 2, false, "mpg", "mpeg1video", 3},
    {"ProgramTwo", "svcd.mpg", 4, false, "mpg", "mpeg2video", 2},
    {"ProgramThree", "svcd.mpg", 4, false, "mpg", "mpeg2video", 3},
    {"DvdTwo", "dvd_ac3.vob", 4, true, "vob", "mpeg2video", 2},
    {"DvdThree", "dvd_ac3.vob", 4, true, "vob", "mpeg2video", 3},
    {"TransportTwo", "ts_one_program.ts", 8, false, "ts", "mpeg2video", 2},
    {"TransportThree", "ts_one_program.ts", 8, false, "ts", "mpeg2video", 3},
    {"ProgramTwoAllStreams", "svcd.mpg", 4, false, "mpg", "mpeg2video", 2, true},
    {"DvdTwoAllStreams", "dvd_ac3.vob", 4, true, "vob", "mpeg2video", 2, true},
};

INSTANTIATE_TEST_SUITE_P(Calvadex, JoinTest, ::testing::ValuesIn(kJoins),
                         [](const ::testing::TestParamInfo<JoinCase> &info) { return std::string(info.param.name); });

// Two different files: the second is made from a fixture by ffmpeg (a part of
// it, or the same streams on other PIDs), so each input has its own records.
struct DifferentCase {
  const char *name;
  const char *file;
  const char *remux;  // ffmpeg's options between input and output
  DWORD outputType;
  bool dvd;
  const char *extension;
  const char *videoFormat;
};

class DifferentJoinTest : public DemuxTest, public ::testing::WithParamInterface<DifferentCase> {};

// While the worker crosses the join, another thread asks what the player's
// timer and the joiner ask: the byte position, the durations and the
// control-set values that read the current input's records; and what a
// property view asks of each stream pin.
TEST_P(DifferentJoinTest, JoinsTwoFilesWhilePositionsAreRead) {
  const DifferentCase &c = GetParam();
  ASSERT_TRUE(Require(c.file));
  const std::string first = MediaPath(c.file), second = dir + "/second." + c.extension;
  const std::string out = dir + "/" + c.name + ".out." + c.extension;
  ASSERT_TRUE(Remux(first, c.remux, second)) << c.remux;
  const int framesFirst = CountFrames(first), framesSecond = CountFrames(second);
  ASSERT_GT(framesFirst, 0);
  ASSERT_GT(framesSecond, 0);

  DemuxGraph g;
  ASSERT_EQ(S_OK, g.AddInput(first));
  ASSERT_EQ(S_OK, g.AddInput(second));
  ASSERT_NO_FATAL_FAILURE(ConnectWriter(g, c.outputType, c.dvd, out));
  ASSERT_EQ(S_OK, g.seeking->SetTimeFormat(&TIME_FORMAT_BYTE));
  LONGLONG totalBytes = 0;
  ASSERT_EQ(S_OK, g.seeking->GetDuration(&totalBytes));

  // The stream pins' own property reads (a property view's) read the records too.
  std::vector<CComPtr<IKsPropertySet>> pinProps;
  for (CComPtr<IPin> &pin : g.Outputs()) pinProps.push_back(Query<IKsPropertySet>(pin, IID_IKsPropertySet));
  ASSERT_FALSE(pinProps.empty());

  std::atomic<bool> done{false};
  std::atomic<int> badPositions{0};
  std::thread reader([&] {
    while (!done) {
      LONGLONG position = -1, duration = -1, value = 0;
      DWORD word = 0;
      for (CComPtr<IKsPropertySet> &p : pinProps)
        for (DWORD id = MPEGPIN_PROPERTY_STREAM_ID; id <= MPEGPIN_PROPERTY_STREAM_INFO; ++id) {
          MPEGSTREAMINFO record{};
          DWORD returned = 0;
          if (p->Get(PROPSETID_MpegStreamPin, id, nullptr, 0, &record, sizeof(record), &returned) == S_OK &&
              id == MPEGPIN_PROPERTY_STREAM_INFO)
            FreeMpegStreamInfo(&record);
        }
      if (g.seeking->GetCurrentPosition(&position) == S_OK && (position < 0 || position > totalBytes)) ++badPositions;
      g.seeking->GetDuration(&duration);
      g.GetDword(MPEGCTRL_PROPERTY_DISC_COMPLIANCE, &word);
      g.GetDword(MPEGCTRL_PROPERTY_CONTAINER_TYPE, &word);
      g.GetDword(MPEGCTRL_PROPERTY_CURRENT_INPUT, &word);
      g.GetLonglong(MPEGCTRL_PROPERTY_BYTE_POSITION, &value);
      g.GetLonglong(MPEGCTRL_PROPERTY_BYTE_LENGTH, &value);
    }
  });
  ASSERT_EQ(S_OK, g.Run());
  const LONG end = g.WaitForEnd();
  done = true;
  reader.join();
  ASSERT_EQ(EC_COMPLETE, end);
  g.control->Stop();
  EXPECT_EQ(0, badPositions.load());

  EXPECT_EQ(framesFirst + framesSecond, CountFrames(out));
  EXPECT_EQ("", muxtest::DecodeErrors(out));
  JoinCase asJoin{c.name, c.file, c.outputType, c.dvd, c.extension, c.videoFormat, 2};
  std::vector<BYTE> expected = Comparable(VideoOf(first, asJoin, false));
  const std::vector<BYTE> tail = Comparable(VideoOf(second, asJoin, false));
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_TRUE(expected == Comparable(VideoOf(out, asJoin, false)));
}

const DifferentCase kDifferent[] = {
    {"ProgramShorterSecond", "dvd_ac3.vob", "-t 1.2 -c copy -f vob", 4, true, "vob", "mpeg2video"},
    {"TransportOtherPids", "ts_one_program.ts", kOtherPids, 8, false, "ts", "mpeg2video"},
};

INSTANTIATE_TEST_SUITE_P(Calvadex, DifferentJoinTest, ::testing::ValuesIn(kDifferent),
                         [](const ::testing::TestParamInfo<DifferentCase> &info) { return std::string(info.param.name); });

// The number of PES packets of each PID of a transport stream file that
// carries PES packets.
std::vector<int> PesStartCounts(const std::string &path) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  std::map<int, int> starts;
  BYTE p[188];
  while (f && std::fread(p, 1, sizeof p, f) == sizeof p) {
    if (p[0] != 0x47 || !(p[1] & 0x40) || !(p[3] & 0x10)) continue;
    const int at = (p[3] & 0x20) ? 5 + p[4] : 4;  // behind the adaptation field
    // A PES start code, not a table section.
    if (at + 3 <= 188 && p[at] == 0 && p[at + 1] == 0 && p[at + 2] == 1) ++starts[((p[1] & 0x1F) << 8) | p[2]];
  }
  if (f) std::fclose(f);
  std::vector<int> counts;
  for (const auto &entry : starts) counts.push_back(entry.second);
  return counts;
}

// ffmpeg writes each PES packet's transport packets one after another: a
// joined transport stream reaches each pin one sample per PES packet (not
// one per transport packet), each beginning with its PES start's time stamp.
TEST_F(DemuxTest, TransportStreamJoinDeliversOneSamplePerPesPacket) {
  ASSERT_TRUE(Require("ts_ac3.ts"));
  const std::string path = MediaPath("ts_ac3.ts");
  DemuxGraph g;
  ASSERT_EQ(S_OK, g.AddInput(path));
  ASSERT_EQ(S_OK, g.AddInput(path));
  Sinks sinks;
  ASSERT_EQ(S_OK, sinks.Attach(g));
  ASSERT_EQ(S_OK, g.Run());
  for (harness::CTestSink *sink : sinks.sinks) sink->WaitForEndOfStream();
  g.control->Stop();
  std::vector<int> got;
  for (harness::CTestSink *sink : sinks.sinks) {
    const auto samples = sink->Samples();
    got.push_back(static_cast<int>(samples.size()));
    for (const auto &s : samples) EXPECT_EQ(s.timeResult, S_OK);
  }
  std::vector<int> want = PesStartCounts(path);
  for (int &n : want) n *= 2;
  // (Each input is cut to its streams' first and last units: a PES packet
  // outside them is not delivered.)
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_LE(got[i], want[i]);
    EXPECT_GE(got[i], want[i] - 2);
  }
}

}  // namespace
