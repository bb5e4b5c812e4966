// Delivery through a real graph: every pin's payload is byte for byte what
// ffmpeg's stream copy gives for that stream, and the sample times are the
// packets' time stamps (ffprobe) relative to the file's earliest start.
#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

#include "source_test_support.h"
#include "stream/Clock33.h"

using namespace sourcetest;

namespace {

struct StreamOracle {
  std::string map;     // ffmpeg stream specifier
  std::string format;  // ffmpeg output options
  LONGLONG unit;       // one frame in 90 kHz
};

bool Oracle(const MPEGSTREAMINFO &r, DWORD kind, StreamOracle *o) {
  char id[32];
  const BYTE sid = static_cast<BYTE>(r.dwStreamId & 0xFF);
  if (kind == MPEG_STREAM_TRANSPORT)
    std::snprintf(id, sizeof id, "0:i:%u", r.dwPid);
  else
    std::snprintf(id, sizeof id, "0:i:0x%x", sid == 0xBD ? r.bSubStreamId : r.dwStreamId);
  o->map = id;
  o->unit = 3754;
  if (IsVideoStream(&r)) {
    const MPEG_VIDEO_FORMAT *f = GetVideoFormat(&r);
    o->format = std::string("-c copy -f ") + (f && f->dwVersion == 1 ? "mpeg1video" : "mpeg2video");
    if (r.dwRate) o->unit = 9000000 / r.dwRate;
  } else if (IsMpegAudioStream(&r)) {
    o->format = "-c copy -f mp2";
    if (r.dwRate) o->unit = 1152LL * 90000 / r.dwRate;
  } else if (IsAc3Audio(&r)) {
    o->format = "-c copy -f ac3";
    o->unit = 1536LL * 90000 / 48000;
  } else if (IsDtsAudio(&r)) {
    o->format = "-c copy -f dts";
    o->unit = 512LL * 90000 / 48000;
  } else if (IsLpcmAudio(&r)) {
    o->format = "-c:a pcm_s16be -f s16be";
    o->unit = 150;
  } else {
    return false;
  }
  return true;
}

std::vector<BYTE> FfmpegStream(const std::string &file, const StreamOracle &o, const std::string &dir) {
  const std::string out = dir + "/oracle.bin";
  std::remove(out.c_str());
  trellant::test::RunCapture("ffmpeg -v error -nostdin -y -i " + trellant::test::ShellQuote(file) + " -map " + o.map +
                             " " + o.format + " " + trellant::test::ShellQuote(out) + " 2>&1");
  return ReadFileBytes(out);
}

// The 90 kHz PTS of every packet of one stream (ffprobe; its id or PID).
std::vector<LONGLONG> FfprobePts(const std::string &file, const std::string &map) {
  std::string spec = map.substr(2);  // "i:..."
  std::string text = trellant::test::RunCapture("ffprobe -v error -select_streams " + spec +
                                                " -show_entries packet=pts -of csv=p=0 " +
                                                trellant::test::ShellQuote(file) + " 2>/dev/null");
  std::vector<LONGLONG> pts;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line != "N/A") pts.push_back(std::stoll(line));
  return pts;
}

struct Fixture {
  const char *name;
  int pins;
};

const Fixture kFixtures[] = {
    {"vcd.mpg", 2},           {"mpeg1_system.mpg", 2}, {"svcd.mpg", 2},       {"dvd_ac3.vob", 2},
    {"dvd_lpcm.vob", 2},      {"dvd_dts.vob", 2},      {"dvd_two_audio.vob", 3}, {"ps_wrap.mpg", 2},
    {"ts_one_program.ts", 2}, {"ts_ac3.ts", 2},        {"ts_wrap.ts", 2},     {"ts_two_programs.ts", 2},
    {"mpeg1.m1v", 1},         {"mpeg2_progressive.m2v", 1}, {"mp2_44100.mp2", 1}, {"mp3_44100.mp3", 1},
    {"ac3_stereo.ac3", 1},    {"dts.dts", 1},          {"ac3_51.ac3", 1},
    {"mp2_48000.mp2", 1},     {"mpeg2_interlaced.m2v", 1}, {"mpeg2_ntsc.m2v", 1},
};

class Delivery : public SourceGraphTest, public ::testing::WithParamInterface<Fixture> {};

TEST_P(Delivery, PayloadIsByteExactAndTimesMatchThePackets) {
  const Fixture fx = GetParam();
  ASSERT_TRUE(RequireMedia(fx.name));
  const std::string path = MediaPath(fx.name);
  AddSource(path);
  DWORD kind = 0, returned = 0;
  ASSERT_EQ(Query<IKsPropertySet>(source, IID_IKsPropertySet)
                ->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_CONTAINER_TYPE, nullptr, 0, &kind, 4, &returned),
            S_OK);
  auto pins = OutputPins(source);
  ASSERT_EQ(static_cast<int>(pins.size()), fx.pins);
  std::vector<MPEGSTREAMINFO> records(pins.size());
  for (size_t i = 0; i < pins.size(); ++i) ASSERT_TRUE(PinRecord(pins[i], &records[i]));
  LONGLONG earliest = -1;
  for (const auto &r : records)
    if (r.llStartTime >= 0 && (earliest < 0 || CompareClock33(r.llStartTime, earliest) < 0)) earliest = r.llStartTime;

  ConnectSinks();
  RunToEnd();

  for (size_t i = 0; i < pins.size(); ++i) {
    SCOPED_TRACE(PinName(pins[i]));
    StreamOracle oracle;
    ASSERT_TRUE(Oracle(records[i], kind, &oracle));
    const std::vector<BYTE> got = Payload(sinks[i]);
    const std::vector<BYTE> want = kind == MPEG_STREAM_ELEMENTARY ? ReadFileBytes(path) : FfmpegStream(path, oracle, dir);
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "payload differs";
    EXPECT_EQ(sinks[i]->EndOfStreamCount(), 1);

    if (kind == MPEG_STREAM_ELEMENTARY) continue;
    const std::vector<LONGLONG> pts = FfprobePts(path, oracle.map);
    ASSERT_FALSE(pts.empty());
    int timed = 0;
    for (const auto &s : sinks[i]->Samples()) {
      if (s.timeResult != S_OK) continue;
      // The first sample of a segment carries time 0 even without a stamp.
      const LONGLONG clock = WrapClock33(RefTimeToClock(s.start) + earliest);
      LONGLONG best = -1;
      for (LONGLONG p : pts) {
        const LONGLONG d = Clock33Distance(WrapClock33(p), clock);
        if (best < 0 || d < best) best = d;
      }
      if (s.start == 0 && timed == 0 && best > oracle.unit) continue;
      EXPECT_LE(best, oracle.unit) << "sample at " << s.start;
      ++timed;
    }
    EXPECT_GT(timed, 0);
  }
  for (auto &r : records) FreeMpegStreamInfo(&r);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Delivery, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<Fixture> &info) {
                           std::string n = info.param.name;
                           for (char &c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace

namespace {

// The PES packets of each PID: transport packets with payload_unit_start and a payload.
std::map<int, int> PesStartsByPid(const std::vector<BYTE> &file) {
  std::map<int, int> starts;
  for (size_t at = 0; at + 188 <= file.size(); at += 188) {
    const BYTE *p = file.data() + at;
    if (p[0] != 0x47 || !(p[1] & 0x40) || !(p[3] & 0x10)) continue;
    ++starts[((p[1] & 0x1F) << 8) | p[2]];
  }
  return starts;
}

}  // namespace

// ffmpeg writes each PES packet's transport packets one after another: the
// source delivers each PES packet's payload as one sample (not one per
// transport packet), and every sample begins with a time-stamped PES start.
class TransportSamples : public SourceGraphTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(TransportSamples, OneSamplePerPesPacket) {
  ASSERT_TRUE(RequireMedia(GetParam()));
  const std::string path = MediaPath(GetParam());
  AddSource(path);
  auto pins = OutputPins(source);
  ASSERT_EQ(pins.size(), 2u);
  ConnectSinks();
  RunToEnd();
  const std::map<int, int> starts = PesStartsByPid(ReadFileBytes(path));
  for (size_t i = 0; i < pins.size(); ++i) {
    SCOPED_TRACE(PinName(pins[i]));
    MPEGSTREAMINFO record{};
    ASSERT_TRUE(PinRecord(pins[i], &record));
    const auto samples = sinks[i]->Samples();
    ASSERT_TRUE(starts.count(static_cast<int>(record.dwPid)));
    EXPECT_EQ(static_cast<int>(samples.size()), starts.at(static_cast<int>(record.dwPid)));
    for (const auto &s : samples) EXPECT_EQ(s.timeResult, S_OK);
    FreeMpegStreamInfo(&record);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, TransportSamples, ::testing::Values("ts_one_program.ts", "ts_ac3.ts"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           std::string n = info.param;
                           for (char &c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });
