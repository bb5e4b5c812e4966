// Seeking on the joined timeline: by time, by byte position, by input number
// (with a fraction), picture steps within an input, the refused frame step,
// and the downstream time offset with RestartAt.
#include <cmath>

#include "../mux/join_timing_oracle.h"
#include "demux_test_support.h"
#include "dshow/transform.h"
#include "win32/filtermessages.h"

using namespace demuxtest;

namespace {

constexpr DWORD kAbsolute = AM_SEEKING_AbsolutePositioning;
constexpr DWORD kInputPosition = MPEG_SEEKING_Private | MPEG_SEEKING_InputPosition | AM_SEEKING_RelativePositioning;
constexpr DWORD kStepForward = MPEG_SEEKING_Private | MPEG_SEEKING_StepForward | AM_SEEKING_RelativePositioning;
constexpr DWORD kStepBackward = MPEG_SEEKING_Private | MPEG_SEEKING_StepBackward | AM_SEEKING_RelativePositioning;

// Three copies of one program stream behind one Calvadex, with a recording
// sink on each output pin (so flushes can be counted).
class SeekTest : public DemuxTest {
 protected:
  void Build(DemuxGraph &g, int inputs = 3) {
    ASSERT_TRUE(Require("svcd.mpg"));
    for (int i = 0; i < inputs; ++i) ASSERT_EQ(S_OK, g.AddInput(MediaPath("svcd.mpg")));
    for (CComPtr<IPin> &out : g.Outputs()) {
      harness::CTestSink *sink = harness::CTestSink::Create();
      sinks.push_back(sink);
      ASSERT_EQ(S_OK, g.graph->AddFilter(sink, Utf8ToWide("Sink " + std::to_string(sinks.size())).c_str()));
      ASSERT_EQ(S_OK, g.graph->ConnectDirect(out, sink->Pin(), nullptr));
    }
    ASSERT_EQ(S_OK, g.seeking->GetDuration(&total));
    ASSERT_EQ(S_OK, g.seeking->SetTimeFormat(&TIME_FORMAT_BYTE));
    ASSERT_EQ(S_OK, g.seeking->GetDuration(&totalBytes));
    ASSERT_EQ(S_OK, g.seeking->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME));
    duration = total / inputs;
    bytes = totalBytes / inputs;
    ASSERT_GT(duration, 10000000);  // some seconds each
    ASSERT_GT(bytes, 100000);
  }
  void TearDown() override {
    for (harness::CTestSink *s : sinks) s->Release();
    sinks.clear();
    DemuxTest::TearDown();
  }
  DWORD Current(DemuxGraph &g) {
    DWORD current = 99;
    EXPECT_EQ(S_OK, g.GetDword(MPEGCTRL_PROPERTY_CURRENT_INPUT, &current));
    return current;
  }
  std::vector<harness::CTestSink *> sinks;
  LONGLONG total = 0, totalBytes = 0, duration = 0, bytes = 0;
};

struct SeekCase {
  const char *name;
  DWORD flags;
  // The value in, as inputs' durations (or, with PhysicalPosition, byte lengths).
  double value;
  HRESULT result;
  int input;          // current input afterwards (-1: as before)
  double timeOut;     // the value written back, in inputs' durations (-1: not checked)
  double tolerance;   // in seconds: the located picture may lie before the target
};

class SeekTableTest : public SeekTest, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(SeekTableTest, JoinedTimeline) {
  const SeekCase &c = GetParam();
  DemuxGraph g;
  Build(g);
  // The first input is current to begin with.
  LONGLONG first = 0;
  ASSERT_EQ(S_OK, g.seeking->SetPositions(&first, kInputPosition, nullptr, 0));
  const bool bytesIn = (c.flags & MPEG_SEEKING_PhysicalPosition) != 0;
  LONGLONG value = static_cast<LONGLONG>(c.value * (bytesIn ? bytes : duration));
  if ((c.flags & kInputPosition) == kInputPosition) value = static_cast<LONGLONG>(c.value * 10000000);
  const DWORD before = [&] {
    DWORD current = 0;
    g.GetDword(MPEGCTRL_PROPERTY_CURRENT_INPUT, &current);
    return current;
  }();
  EXPECT_EQ(c.result, g.seeking->SetPositions(&value, c.flags, nullptr, 0));
  DWORD current = 0;
  g.GetDword(MPEGCTRL_PROPERTY_CURRENT_INPUT, &current);
  EXPECT_EQ(c.input < 0 ? before : static_cast<DWORD>(c.input), current);
  if (c.timeOut >= 0) {
    const double expected = c.timeOut * duration;
    EXPECT_NEAR(expected, static_cast<double>(value), c.tolerance * 1e7) << value << " against " << expected;
  }
}

const SeekCase kSeeks[] = {
    // Half way into the second input by time: it becomes current and the
    // picture located there is reported on the joined timeline.
    {"TimeInSecondInput", AM_SEEKING_AbsolutePositioning, 1.5, S_OK, 1, 1.5, 1.0},
    {"ByteInThirdInput", kAbsolute | MPEG_SEEKING_PhysicalPosition, 2.5, S_OK, 2, 2.5, 1.0},
    // By number: the third input from its start; the second from half its
    // bytes. (The first input's lead before its first picture and the last
    // input's tail after its last are its own: the copies' lengths on the
    // joined timeline differ by less than a frame.)
    {"ThirdInputByNumber", kInputPosition | AM_SEEKING_SeekToKeyFrame, 2.0, S_OK, 2, 2.0, 0.04},
    {"SecondInputWithFraction", kInputPosition | AM_SEEKING_SeekToKeyFrame, 1.05, S_OK, 1, 1.5, 1.0},
    {"FirstInputByNumber", kInputPosition, 0.0, S_OK, 0, 0.0, 0.0},
    {"NoSuchInput", kInputPosition, 3.0, S_OK, -1, -1, 0},
    // Frame steps are not offered.
    {"FrameStep", kInputPosition | MPEG_SEEKING_Frame | AM_SEEKING_SeekToKeyFrame, 1.0, E_NOTIMPL, -1, -1, 0},
    // Beyond the end: the end of the last input, or refused when asked not to fall back.
    {"BeyondEndIsTheEnd", AM_SEEKING_AbsolutePositioning | AM_SEEKING_SeekToKeyFrame, 10.0, S_OK, 2, 3.0, 1e-6},
    {"BeyondEndRefused", AM_SEEKING_AbsolutePositioning | AM_SEEKING_SeekToKeyFrame | 0x20000, 10.0, E_INVALIDARG, -1,
     -1, 0},
    {"NoPositioning", AM_SEEKING_NoPositioning, 1.5, S_OK, -1, -1, 0},
};

INSTANTIATE_TEST_SUITE_P(Calvadex, SeekTableTest, ::testing::ValuesIn(kSeeks),
                         [](const ::testing::TestParamInfo<SeekCase> &info) { return std::string(info.param.name); });

// While the graph is paused a seek flushes downstream; a frame step is
// refused before anything is flushed.
TEST_F(SeekTest, FrameStepIsRefusedWithoutFlushing) {
  DemuxGraph g;
  Build(g, 2);
  g.control = Query<IMediaControl>(g.graph, IID_IMediaControl);
  ASSERT_TRUE(SUCCEEDED(g.control->Pause()));
  sinks[0]->WaitForSamples(1);
  const int flushes = sinks[0]->BeginFlushCount();
  LONGLONG value = 10000000;
  EXPECT_EQ(E_NOTIMPL, g.seeking->SetPositions(&value, kInputPosition | MPEG_SEEKING_Frame | AM_SEEKING_SeekToKeyFrame,
                                               nullptr, 0));
  EXPECT_EQ(flushes, sinks[0]->BeginFlushCount());
  EXPECT_EQ(S_OK, g.seeking->SetPositions(&value, kInputPosition | AM_SEEKING_SeekToKeyFrame, nullptr, 0));
  EXPECT_EQ(flushes + 1, sinks[0]->BeginFlushCount());
  g.control->Stop();
}

// A seek refused for its value flushes nothing and leaves delivery going.
TEST_F(SeekTest, RefusedSeekLeavesDeliveryGoing) {
  DemuxGraph g;
  Build(g, 2);
  for (harness::CTestSink *s : sinks) s->KeepSamples(false);
  g.control = Query<IMediaControl>(g.graph, IID_IMediaControl);
  ASSERT_TRUE(SUCCEEDED(g.control->Pause()));
  sinks[0]->WaitForSamples(1);
  const int flushes = sinks[0]->BeginFlushCount();
  // Beyond the end, without the fallback to the current position.
  constexpr DWORD kNoFallback = 0x20000;
  LONGLONG value = 10 * total;
  EXPECT_EQ(E_INVALIDARG, g.seeking->SetPositions(&value, kAbsolute | kNoFallback, nullptr, 0));
  EXPECT_EQ(flushes, sinks[0]->BeginFlushCount());
  ASSERT_EQ(S_OK, g.Run());
  for (harness::CTestSink *s : sinks) s->WaitForEndOfStream();
  EXPECT_EQ(1, sinks[0]->EndOfStreamCount());
  g.control->Stop();
}

// "The end" as the largest byte position lands at the end of the input also
// where the reference stream does not start at byte 0 (a DVD file's
// navigation pack, a transport stream's tables).
class EndByBytesTest : public DemuxTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(EndByBytesTest, LargestBytePositionIsTheEnd) {
  ASSERT_TRUE(Require(GetParam()));
  DemuxGraph g;
  ASSERT_EQ(S_OK, g.AddInput(MediaPath(GetParam())));
  ASSERT_EQ(S_OK, g.seeking->SetTimeFormat(&TIME_FORMAT_BYTE));
  LONGLONG totalBytes = 0;
  ASSERT_EQ(S_OK, g.seeking->GetDuration(&totalBytes));
  LONGLONG value = 0x7FFFFFFFFFFFFFFFLL;
  ASSERT_EQ(S_OK, g.seeking->SetPositions(&value, kAbsolute | MPEG_SEEKING_PhysicalPosition, nullptr, 0));
  // At the input's last reference unit.
  LONGLONG position = 0;
  ASSERT_EQ(S_OK, g.seeking->GetCurrentPosition(&position));
  EXPECT_GT(position, totalBytes * 3 / 4);
  EXPECT_LE(position, totalBytes);
  ASSERT_EQ(S_OK, g.seeking->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME));
  LONGLONG duration = 0;
  ASSERT_EQ(S_OK, g.seeking->GetDuration(&duration));
  EXPECT_GT(value, duration * 3 / 4);
  EXPECT_LE(value, duration);
}

INSTANTIATE_TEST_SUITE_P(Calvadex, EndByBytesTest, ::testing::Values("dvd_ac3.vob", "ts_one_program.ts"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param).substr(0, std::string(info.param).find('.'));
                         });

TEST_F(SeekTest, CurrentPositionCountsFromTheFirstInput) {
  DemuxGraph g;
  Build(g);
  LONGLONG position = 0;
  EXPECT_EQ(E_NOTIMPL, g.seeking->GetCurrentPosition(&position));
  EXPECT_EQ(E_NOTIMPL, g.GetLonglong(MPEGCTRL_PROPERTY_BYTE_POSITION, &position));
  DWORD caps = 0;
  ASSERT_EQ(S_OK, g.seeking->GetCapabilities(&caps));
  EXPECT_EQ(0x37u, caps);
  LONGLONG value = 20000000;
  ASSERT_EQ(S_OK, g.seeking->SetPositions(&value, kInputPosition, nullptr, 0));
  // (The copies' lengths differ by the first's lead and the last's tail,
  // less than a frame.)
  EXPECT_NEAR(static_cast<double>(2 * duration), static_cast<double>(value), 400000);
  ASSERT_EQ(S_OK, g.seeking->SetTimeFormat(&TIME_FORMAT_BYTE));
  ASSERT_EQ(S_OK, g.seeking->GetCapabilities(&caps));
  EXPECT_EQ(0x3Fu, caps);
  ASSERT_EQ(S_OK, g.seeking->GetCurrentPosition(&position));
  EXPECT_EQ(2 * bytes, position);
  // Within the current input's file: its first pack.
  LONGLONG within = -1;
  ASSERT_EQ(S_OK, g.GetLonglong(MPEGCTRL_PROPERTY_BYTE_POSITION, &within));
  EXPECT_GE(within, 0);
  EXPECT_LT(within, 4096);
  LONGLONG length = 0;
  ASSERT_EQ(S_OK, g.GetLonglong(MPEGCTRL_PROPERTY_BYTE_LENGTH, &length));
  EXPECT_EQ(bytes, length);
  ASSERT_EQ(S_OK, g.seeking->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME));
  ASSERT_EQ(S_OK, g.GetLonglong(MPEGCTRL_PROPERTY_BYTE_LENGTH, &length));
  EXPECT_NEAR(static_cast<double>(duration), static_cast<double>(length), 1e7);
}

// Picture steps walk the current input's pictures and never leave it.
TEST_F(SeekTest, StepsStayInTheCurrentInput) {
  DemuxGraph g;
  Build(g, 2);
  LONGLONG value = 10000000;  // the second input from its start
  ASSERT_EQ(S_OK, g.seeking->SetPositions(&value, kInputPosition, nullptr, 0));
  ASSERT_EQ(1u, Current(g));
  LONGLONG previous = -1;
  for (int i = 0; i < 4; ++i) {
    LONGLONG t = 0;
    ASSERT_EQ(S_OK, g.seeking->SetPositions(&t, kStepForward, nullptr, 0));
    EXPECT_GT(t, previous) << "step " << i;
    EXPECT_LT(t, duration);  // relative to the input, not the joined timeline
    previous = t;
    EXPECT_EQ(1u, Current(g));
  }
  LONGLONG back = 0;
  ASSERT_EQ(S_OK, g.seeking->SetPositions(&back, kStepBackward, nullptr, 0));
  EXPECT_LT(back, previous);
  // Back past the input's first picture: still the second input.
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(S_OK, g.seeking->SetPositions(&back, kStepBackward, nullptr, 0));
    EXPECT_GE(back, 0);
    EXPECT_EQ(1u, Current(g));
  }
  // The first input's last pictures: forward steps stop at its end.
  value = 0;
  ASSERT_EQ(S_OK, g.seeking->SetPositions(&value, kInputPosition, nullptr, 0));
  value = static_cast<LONGLONG>(0.95 * duration);
  ASSERT_EQ(S_OK, g.seeking->SetPositions(&value, AM_SEEKING_AbsolutePositioning | 0x10000, nullptr, 0));
  for (int i = 0; i < 6; ++i) {
    LONGLONG t = 0;
    ASSERT_EQ(S_OK, g.seeking->SetPositions(&t, kStepForward, nullptr, 0));
    EXPECT_LE(t, duration);
    EXPECT_EQ(0u, Current(g));
  }
}

// After a seek into the second of three inputs, playback runs to the end of
// the third: the output decodes cleanly with continuous times.
TEST_F(SeekTest, PlaybackFromASeekCrossesTheNextJoin) {
  ASSERT_TRUE(Require("svcd.mpg"));
  DemuxGraph g;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(S_OK, g.AddInput(MediaPath("svcd.mpg")));
  LONGLONG total = 0;
  ASSERT_EQ(S_OK, g.seeking->GetDuration(&total));
  CComPtr<IBaseFilter> mux, writer;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Bendimar, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void **>(&mux)));
  ASSERT_EQ(S_OK, g.graph->AddFilter(mux, u"Mpeg Multiplex"));
  int connected = 0;
  for (CComPtr<IPin> &pin : g.Outputs())
    if (SUCCEEDED(g.graph->ConnectDirect(pin, FilterPin(mux, PINDIR_INPUT, connected), nullptr))) ++connected;
  ASSERT_EQ(2, connected);
  const std::string out = dir + "/seek.mpg";
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void **>(&writer)));
  ASSERT_EQ(S_OK, g.graph->AddFilter(writer, u"File Writer"));
  ASSERT_EQ(S_OK, Query<IFileSinkFilter>(writer, IID_IFileSinkFilter)->SetFileName(Utf8ToWide(out).c_str(), nullptr));
  ASSERT_EQ(S_OK, g.graph->ConnectDirect(muxtest::FindPin(mux, u"Mpeg Packet Out"), FilterPin(writer, PINDIR_INPUT),
                                         nullptr));
  LONGLONG value = total / 2;  // half way into the second input
  ASSERT_EQ(S_OK, g.seeking->SetPositions(&value, AM_SEEKING_AbsolutePositioning, nullptr, 0));
  ASSERT_EQ(S_OK, g.Run());
  ASSERT_EQ(EC_COMPLETE, g.WaitForEnd());
  g.control->Stop();
  const int frames = CountFrames(MediaPath("svcd.mpg"));
  const int played = CountFrames(out);
  EXPECT_GT(played, frames);      // the third input whole and part of the second
  EXPECT_LT(played, 2 * frames);
  EXPECT_EQ("", muxtest::DecodeErrors(out));
  const std::vector<LONGLONG> times = PacketTimes(out, "v:0");
  for (size_t i = 1; i < times.size(); ++i) ASSERT_GT(times[i], times[i - 1]) << "packet " << i;
}

// A seek by time lands on the start of the GOP that holds the time, in the
// input that holds it, on the joined timeline as the written file shows it:
// 7, 11 and 6 s files, their first GOPs too. Checked by what is delivered
// from there (the pictures from that GOP's I picture on, in file order) and
// by the time the seek answers (playback's start: where that picture is
// decoded, up to its reordering delay before it is shown).
TEST_F(SeekTest, TimeSeekLandsOnTheGopHoldingTheTime) {
  ASSERT_TRUE(Require("dvd_25_7s.vob"));
  ASSERT_TRUE(Require("dvd_25_11s.vob"));
  const std::string six = dir + "/six.vob";
  int status = -1;
  RunCapture("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=352x288:r=25:d=6 -f lavfi -i "
             "sine=f=880:r=48000:d=6 -ac 2 -fflags +bitexact -flags +bitexact -threads 1 -target pal-dvd -s 352x288 "
             "-aspect 4:3 -b:v 2M -bf 2 " + ShellQuote(six) + " 2>&1",
             &status);
  ASSERT_EQ(0, status);
  const std::vector<std::string> inputs{MediaPath("dvd_25_7s.vob"), MediaPath("dvd_25_11s.vob"), six};
  // The joined timeline: where the written file shows each input's first picture.
  const std::string out = dir + "/joined.vob";
  {
    DemuxGraph g;
    for (const std::string &file : inputs) ASSERT_EQ(S_OK, g.AddInput(file));
    ASSERT_NO_FATAL_FAILURE(ConnectWriter(g, 4, true, out));
    ASSERT_EQ(S_OK, g.Run());
    ASSERT_EQ(EC_COMPLETE, g.WaitForEnd());
    g.control->Stop();
  }
  long long first = -1;
  for (const char *stream : {"v:0", "a:0"})
    for (const jointest::Packet &p : jointest::Packets(out, stream)) {
      const long long t = p.pts >= 0 ? p.pts : p.dts;
      if (t >= 0 && (first < 0 || t < first)) first = t;
    }
  const std::vector<long long> shown = jointest::PictureTimes(out);
  // Per input: where it begins (s), its pictures in file order, and its I
  // pictures: their place in file order and when they are shown after its first.
  struct Intra {
    size_t index;
    double at;     // shown, s after the input's first picture
    double delay;  // decoded this long before it is shown, s
  };
  struct Input {
    double begins;
    size_t pictures;
    std::vector<Intra> intra;
  };
  std::vector<Input> timeline;
  size_t before = 0;
  for (const std::string &file : inputs) {
    const std::string text = RunCapture(
        "ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts,flags -of csv=p=0 " + ShellQuote(file));
    Input input{static_cast<double>(shown[before] - first) / 90000, 0, {}};
    const long long firstShown = jointest::PictureTimes(file).front();
    for (const std::vector<std::string> &row : jointest::CsvRows(text)) {
      if (row.size() < 3) continue;
      const long long pts = std::atoll(row[0].c_str()), dts = std::atoll(row[1].c_str());
      if (row[2].find('K') != std::string::npos)
        input.intra.push_back({input.pictures, static_cast<double>(pts - firstShown) / 90000,
                               static_cast<double>(pts - dts) / 90000});
      ++input.pictures;
    }
    ASSERT_FALSE(input.intra.empty());
    before += input.pictures;
    timeline.push_back(input);
  }
  ASSERT_EQ(before, shown.size());

  // Times away from the GOPs' edges (a GOP is 0.6 s): in the first input,
  // just after the second's and the third's first pictures, and inside them.
  for (double t : {0.5, 3.3, timeline[1].begins + 0.1, timeline[1].begins + 5.45, timeline[2].begins + 0.1,
                   timeline[2].begins + 4.95}) {
    SCOPED_TRACE("seek to " + std::to_string(t) + " s");
    size_t n = 0;
    while (n + 1 < timeline.size() && timeline[n + 1].begins <= t) ++n;
    const double within = t - timeline[n].begins;
    size_t k = 0;
    while (k + 1 < timeline[n].intra.size() && timeline[n].intra[k + 1].at <= within) ++k;
    const Intra &expected = timeline[n].intra[k];
    size_t expectedPictures = timeline[n].pictures - expected.index;
    for (size_t m = n + 1; m < timeline.size(); ++m) expectedPictures += timeline[m].pictures;

    DemuxGraph g;
    for (const std::string &file : inputs) ASSERT_EQ(S_OK, g.AddInput(file));
    Sinks received;
    ASSERT_EQ(S_OK, received.Attach(g));
    LONGLONG value = static_cast<LONGLONG>(t * 1e7);
    ASSERT_EQ(S_OK, g.seeking->SetPositions(&value, kAbsolute, nullptr, 0));
    EXPECT_EQ(n, Current(g));
    const double shownAt = timeline[n].begins + expected.at;
    EXPECT_GE(value * 1e-7, shownAt - expected.delay - 0.001) << "the time the seek answered";
    EXPECT_LE(value * 1e-7, shownAt + 0.041) << "the time the seek answered";
    ASSERT_EQ(S_OK, g.Run());
    for (harness::CTestSink *sink : received.sinks) sink->WaitForEndOfStream();
    g.control->Stop();
    // (The first output is the video's.)
    std::vector<BYTE> video;
    for (const auto &sample : received.sinks[0]->Samples())
      video.insert(video.end(), sample.data.begin(), sample.data.end());
    EXPECT_EQ(expectedPictures, static_cast<size_t>(muxtest::CountPictures(video)))
        << "delivery did not start at I picture " << expected.index << " of input " << n;
  }
}

// A seek by time to the end of a join or past it answers the end in every
// state, and delivery starts again at the last GOP of the last input (7 and
// 11 s files, GOPs of 0.6 s): a paused or running graph, which has delivered
// the whole join already, delivers that GOP's pictures and ends again.
TEST_F(SeekTest, SeekPastTheEndDeliversTheLastGop) {
  ASSERT_TRUE(Require("dvd_25_7s.vob"));
  ASSERT_TRUE(Require("dvd_25_11s.vob"));
  const std::string last = MediaPath("dvd_25_11s.vob");
  // The last GOP: the pictures from the last I picture on, in file order.
  const std::string text =
      RunCapture("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 " + ShellQuote(last));
  size_t pictures = 0, lastGop = 0;
  for (const std::vector<std::string> &row : jointest::CsvRows(text)) {
    if (row.empty()) continue;
    lastGop = row[0].find('K') != std::string::npos ? 1 : lastGop + 1;
    ++pictures;
  }
  ASSERT_GT(pictures, 200u);
  ASSERT_GT(lastGop, 1u);
  ASSERT_LT(lastGop, 20u);
  enum class State { kStopped, kPaused, kRunning };
  for (State state : {State::kStopped, State::kPaused, State::kRunning}) {
    for (double past : {0.0, 0.002, 82.0}) {
      SCOPED_TRACE(std::string(state == State::kStopped ? "stopped" : state == State::kPaused ? "paused" : "running") +
                   ", " + std::to_string(past) + " s past the end");
      DemuxGraph g;
      ASSERT_EQ(S_OK, g.AddInput(MediaPath("dvd_25_7s.vob")));
      ASSERT_EQ(S_OK, g.AddInput(last));
      Sinks received;
      ASSERT_EQ(S_OK, received.Attach(g));
      LONGLONG total = 0;
      ASSERT_EQ(S_OK, g.seeking->GetDuration(&total));
      // A paused or running graph delivers the whole join first (the sinks hold nothing back).
      g.control = Query<IMediaControl>(g.graph, IID_IMediaControl);
      if (state == State::kPaused) ASSERT_TRUE(SUCCEEDED(g.control->Pause()));
      if (state == State::kRunning) ASSERT_EQ(S_OK, g.Run());
      if (state != State::kStopped)
        for (harness::CTestSink *sink : received.sinks) sink->WaitForEndOfStream();
      const size_t before = received.sinks[0]->SampleCount();
      const int ends = state == State::kStopped ? 0 : 1;
      LONGLONG value = total + std::llround(past * 1e7);
      ASSERT_EQ(S_OK, g.seeking->SetPositions(&value, kAbsolute, nullptr, 0));
      EXPECT_EQ(total, value) << "the time the seek answered";
      EXPECT_EQ(1u, Current(g));
      if (state != State::kRunning) ASSERT_EQ(S_OK, g.Run());
      for (harness::CTestSink *sink : received.sinks)
        for (int n = 0; sink->EndOfStreamCount() <= ends && n < 30000; ++n) Sleep(2);
      for (harness::CTestSink *sink : received.sinks) ASSERT_EQ(ends + 1, sink->EndOfStreamCount());
      g.control->Stop();
      // (The first output is the video's.)
      const std::vector<harness::ReceivedSample> samples = received.sinks[0]->Samples();
      std::vector<BYTE> video;
      for (size_t i = before; i < samples.size(); ++i)
        video.insert(video.end(), samples[i].data.begin(), samples[i].data.end());
      EXPECT_EQ(lastGop, static_cast<size_t>(muxtest::CountPictures(video)))
          << "delivery did not start again at the last GOP";
    }
  }
}

// A negative byte position within the input with the strict flag: the
// message goes to the program's handler (nothing waits for a person) and the
// input's start is taken.
std::vector<std::u16string> g_messages;
void RecordMessage(HRESULT, LPCWSTR text, LPCWSTR, UINT) { g_messages.push_back(text ? text : u""); }

TEST_F(SeekTest, StrictNegativePositionIsReportedNotShown) {
  DemuxGraph g;
  Build(g, 2);
  LONGLONG value = 10000000;
  ASSERT_EQ(S_OK, g.seeking->SetPositions(&value, kInputPosition, nullptr, 0));
  g_messages.clear();
  FilterMessageHandler previous = SetFilterMessageHandler(&RecordMessage);
  value = -5;
  EXPECT_EQ(S_OK, g.seeking->SetPositions(&value, kAbsolute | MPEG_SEEKING_PhysicalPosition | 0x10000,
                                          nullptr, 0));
  SetFilterMessageHandler(previous);
  ASSERT_EQ(1u, g_messages.size());
  EXPECT_EQ(u"No permit error", g_messages[0]);
  EXPECT_EQ(1u, Current(g));
  EXPECT_GE(value, 0);
}

// ---- Downstream time offset -----------------------------------------------------------------

// A pass-through filter that takes the control set's time offset (id 18).
class COffsetFilter : public CTransformFilter, public IKsPropertySet {
 public:
  explicit COffsetFilter(bool takesOffset)
      : CTransformFilter("offset filter", nullptr, GUID_NULL), m_takes(takesOffset) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override {
    if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet *>(this), ppv);
    return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT CheckInputType(const CMediaType *) override { return S_OK; }
  HRESULT CheckTransform(const CMediaType *, const CMediaType *) override { return S_OK; }
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) override {
    props->cBuffers = 2;
    props->cbBuffer = 400000;
    props->cbAlign = 1;
    ALLOCATOR_PROPERTIES actual{};
    return allocator->SetProperties(props, &actual);
  }
  HRESULT GetMediaType(int position, CMediaType *pmt) override {
    if (position < 0) return E_INVALIDARG;
    if (position > 0 || !m_pInput || !m_pInput->IsConnected()) return VFW_S_NO_MORE_ITEMS;
    *pmt = m_pInput->CurrentMediaType();
    return S_OK;
  }
  HRESULT Transform(IMediaSample *in, IMediaSample *out) override {
    BYTE *src = nullptr, *dst = nullptr;
    in->GetPointer(&src);
    out->GetPointer(&dst);
    const LONG n = std::min(in->GetActualDataLength(), out->GetSize());
    std::memcpy(dst, src, n);
    out->SetActualDataLength(n);
    return S_OK;
  }
  STDMETHODIMP Set(REFGUID set, DWORD id, LPVOID, DWORD, LPVOID data, DWORD size) override {
    if (set != PROPSETID_MpegFilterControl || id != MPEGCTRL_PROPERTY_TIME_OFFSET || !m_takes)
      return E_PROP_ID_UNSUPPORTED;
    if (!data || size < 8) return E_POINTER;
    offsets.push_back(*static_cast<LONGLONG *>(data));
    return S_OK;
  }
  STDMETHODIMP Get(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD, DWORD *) override {
    return E_PROP_SET_UNSUPPORTED;
  }
  STDMETHODIMP QuerySupported(REFGUID set, DWORD id, DWORD *support) override {
    if (set != PROPSETID_MpegFilterControl) return E_PROP_SET_UNSUPPORTED;
    if (id != MPEGCTRL_PROPERTY_TIME_OFFSET || !m_takes) return E_PROP_ID_UNSUPPORTED;
    if (support) *support = KSPROPERTY_SUPPORT_SET;
    return S_OK;
  }
  std::vector<LONGLONG> offsets;

 private:
  bool m_takes;
};

TEST_F(SeekTest, DownstreamOffsetReachesTheDecoderOfEveryChain) {
  DemuxGraph g;
  ASSERT_TRUE(Require("svcd.mpg"));
  ASSERT_EQ(S_OK, g.AddInput(MediaPath("svcd.mpg")));
  ASSERT_EQ(S_OK, g.AddInput(MediaPath("svcd.mpg")));
  LONGLONG offset = 12345;
  // No renderer yet.
  EXPECT_EQ(E_NOTIMPL, g.props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_DOWNSTREAM_OFFSET, nullptr, 0,
                                    &offset, 8));
  // Video: Calvadex -> a filter that does not take the offset -> one that does -> sink.
  auto *takes = new COffsetFilter(true);
  auto *passes = new COffsetFilter(false);
  CComPtr<IBaseFilter> takesRef(takes), passesRef(passes);
  harness::CTestSink *sink = harness::CTestSink::Create();
  sinks.push_back(sink);
  ASSERT_EQ(S_OK, g.graph->AddFilter(passes, u"Passes"));
  ASSERT_EQ(S_OK, g.graph->AddFilter(takes, u"Takes"));
  ASSERT_EQ(S_OK, g.graph->AddFilter(sink, u"Video sink"));
  ASSERT_EQ(S_OK, g.graph->ConnectDirect(g.Outputs()[0], FilterPin(passes, PINDIR_INPUT), nullptr));
  ASSERT_EQ(S_OK, g.graph->ConnectDirect(FilterPin(passes, PINDIR_OUTPUT), FilterPin(takes, PINDIR_INPUT), nullptr));
  ASSERT_EQ(S_OK, g.graph->ConnectDirect(FilterPin(takes, PINDIR_OUTPUT), sink->Pin(), nullptr));
  EXPECT_EQ(S_OK, g.props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_DOWNSTREAM_OFFSET, nullptr, 0, &offset,
                               8));
  ASSERT_EQ(1u, takes->offsets.size());
  EXPECT_EQ(12345, takes->offsets[0]);
  EXPECT_TRUE(passes->offsets.empty());

  // RestartAt: checks the chains (sets nothing), sets the offset, steps back
  // from the current picture and reports its time.
  LONGLONG value = 5000000;
  ASSERT_EQ(S_OK, g.seeking->SetPositions(&value, AM_SEEKING_AbsolutePositioning, nullptr, 0));
  LONGLONG restart = 777;
  EXPECT_EQ(S_OK, g.props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_RESTART_AT, nullptr, 0, &restart, 8));
  ASSERT_EQ(2u, takes->offsets.size());
  EXPECT_EQ(777, takes->offsets[1]);
  EXPECT_GE(restart, 0);
  EXPECT_LE(restart, value);
  // Too short a buffer.
  EXPECT_EQ(E_POINTER, g.props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_RESTART_AT, nullptr, 0, &restart, 4));

  // An audio renderer straight on the demultiplexer: its chain cannot take the offset.
  harness::CTestSink *audio = harness::CTestSink::Create();
  sinks.push_back(audio);
  ASSERT_EQ(S_OK, g.graph->AddFilter(audio, u"Audio sink"));
  ASSERT_EQ(S_OK, g.graph->ConnectDirect(g.Outputs()[1], audio->Pin(), nullptr));
  EXPECT_EQ(E_FAIL, g.props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_DOWNSTREAM_OFFSET, nullptr, 0,
                                 &offset, 8));
  restart = 1;
  EXPECT_EQ(E_FAIL, g.props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_RESTART_AT, nullptr, 0, &restart, 8));
}

}  // namespace
