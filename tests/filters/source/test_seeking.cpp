// Seeking by time, by byte position and picture by picture, checked against
// ffmpeg: delivery after a seek is the stream's own bytes from a sequence
// header in front of an I picture, and the time written back is that
// picture's.
#include <algorithm>
#include <sstream>

#include "source_test_support.h"
#include "stream/Clock33.h"
#include "stream/KVTScriptFile.h"

using namespace sourcetest;

namespace {

constexpr DWORD kAbsoluteTime = 0x00000009;
constexpr DWORD kAbsoluteBytes = 0x40000009;
constexpr DWORD kStepForward = 0x8100000A;
constexpr DWORD kStepBackward = 0x8200000A;
constexpr DWORD kFrameStepForward = 0x8900000A;

struct VideoOracle {
  std::vector<BYTE> bytes;       // the whole video stream
  std::vector<LONGLONG> keyPts;  // 90 kHz PTS of the I pictures, file order
};

VideoOracle LoadOracle(const std::string &path, const std::string &dir, const std::string &map, bool mpeg1) {
  VideoOracle o;
  const std::string out = dir + "/video.bin";
  trellant::test::RunCapture("ffmpeg -v error -nostdin -y -i " + trellant::test::ShellQuote(path) + " -map " + map +
                             " -c copy -f " + (mpeg1 ? "mpeg1video " : "mpeg2video ") +
                             trellant::test::ShellQuote(out) + " 2>&1");
  o.bytes = ReadFileBytes(out);
  std::string text = trellant::test::RunCapture("ffprobe -v error -select_streams " + map.substr(2) +
                                                " -show_entries packet=pts,dts,flags -of csv=p=0 " +
                                                trellant::test::ShellQuote(path) + " 2>/dev/null");
  std::istringstream in(text);
  std::string line;
  // Located times come from decode time stamps where a packet has them:
  // both stamps of each I picture count.
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    std::string item;
    while (std::getline(fields, item, ',')) f.push_back(item);
    if (f.size() < 3 || f[2].find('K') == std::string::npos) continue;
    for (int i = 0; i < 2; ++i)
      if (f[i] != "N/A" && !f[i].empty()) o.keyPts.push_back(WrapClock33(std::stoll(f[i])));
  }
  return o;
}

bool IsSuffixAt(const std::vector<BYTE> &got, const std::vector<BYTE> &whole, size_t *at) {
  if (got.size() > whole.size() || got.empty()) return false;
  *at = whole.size() - got.size();
  return std::equal(got.begin(), got.end(), whole.begin() + static_cast<std::ptrdiff_t>(*at));
}

HRESULT Mark(IBaseFilter *filter, bool out) {
  BYTE unused = 0;
  return Query<IKsPropertySet>(filter, IID_IKsPropertySet)
      ->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_MARK_IN_OUT, nullptr, 0, out ? &unused : nullptr, 0);
}

void ExpectAtTheEndOf(IBaseFilter *filter, LONGLONG length, const MPEGSTREAMINFO &video) {
  auto seeking = Query<IMediaSeeking>(filter, IID_IMediaSeeking);
  ASSERT_EQ(seeking->SetTimeFormat(&TIME_FORMAT_BYTE), S_OK);
  LONGLONG bytes = -1;
  EXPECT_EQ(seeking->GetCurrentPosition(&bytes), S_OK);
  EXPECT_EQ(length, bytes) << "the byte position is not the end";
  ASSERT_EQ(seeking->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME), S_OK);
  EXPECT_EQ(KVT_E_SEGMENT_EMPTY, Mark(filter, false)) << "an in mark at the end";
  EXPECT_EQ(S_OK, Mark(filter, true));
  CComPtr<IPin> pin = OutputPins(filter).front();
  MPEGSTREAMINFO marked{};
  DWORD returned = 0;
  ASSERT_EQ(S_OK, Query<IKsPropertySet>(pin, IID_IKsPropertySet)
                      ->Get(PROPSETID_MpegStreamPin, MPEGPIN_PROPERTY_MARKED_STREAM_INFO, nullptr, 0, &marked,
                            sizeof(marked), &returned));
  EXPECT_EQ(video.llLastPackPos, marked.llLastPackPos) << "the out mark is not the video's end";
  EXPECT_EQ(video.llEndTime, marked.llEndTime);
  FreeMpegStreamInfo(&marked);
}

struct SeekFixture {
  const char *name;
};

class Seeking : public SourceGraphTest, public ::testing::WithParamInterface<SeekFixture> {
 protected:
  void Load() {
    ASSERT_TRUE(RequireMedia(GetParam().name));
    path = MediaPath(GetParam().name);
    AddSource(path);
    seeking = Query<IMediaSeeking>(source, IID_IMediaSeeking);
    auto pins = OutputPins(source);
    ASSERT_FALSE(pins.empty());
    ASSERT_TRUE(PinRecord(pins[0], &video));
    ASSERT_TRUE(IsVideoStream(&video));
    earliest = video.llStartTime;
    for (auto &pin : pins) {
      MPEGSTREAMINFO r;
      ASSERT_TRUE(PinRecord(pin, &r));
      if (r.llStartTime >= 0 && CompareClock33(r.llStartTime, earliest) < 0) earliest = r.llStartTime;
      FreeMpegStreamInfo(&r);
    }
    DWORD kind = 0, returned = 0;
    Query<IKsPropertySet>(source, IID_IKsPropertySet)
        ->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_CONTAINER_TYPE, nullptr, 0, &kind, 4, &returned);
    char map[32];
    std::snprintf(map, sizeof map, kind == MPEG_STREAM_TRANSPORT ? "0:i:%u" : "0:i:0x%x",
                  kind == MPEG_STREAM_TRANSPORT ? video.dwPid : video.dwStreamId);
    oracle = LoadOracle(path, dir, map, GetVideoFormat(&video)->dwVersion == 1);
    ASSERT_GT(oracle.keyPts.size(), 2u);
  }
  void TearDown() override {
    FreeMpegStreamInfo(&video);
    seeking.Release();
    SourceGraphTest::TearDown();
  }
  // The I picture nearest a 100 ns time (relative to the earliest start).
  LONGLONG NearestKeyDistance(LONGLONG time) const {
    const LONGLONG clock = WrapClock33(RefTimeToClock(time) + earliest);
    LONGLONG best = -1;
    for (LONGLONG k : oracle.keyPts) {
      LONGLONG d = Clock33Distance(k, clock);
      if (best < 0 || d < best) best = d;
    }
    return best;
  }
  LONGLONG MediaFileSize() const { return static_cast<LONGLONG>(ReadFileBytes(path).size()); }
  // Standing at the end: the byte position is the file's length, an in mark
  // is refused and an out mark is the video's end.
  void ExpectAtTheEnd() { ExpectAtTheEndOf(source, MediaFileSize(), video); }
  LONGLONG Frame() const { return 9000000 / std::max<DWORD>(1, video.dwRate); }

  // The video pin's payload after a seek: a suffix of the stream that
  // starts with a sequence header and a GOP header.
  void ExpectStartsAtHeaders(const std::vector<BYTE> &got) {
    ASSERT_GE(got.size(), 16u);
    EXPECT_TRUE(got[0] == 0 && got[1] == 0 && got[2] == 1 && got[3] == 0xB3);
    size_t at = 0;
    EXPECT_TRUE(IsSuffixAt(got, oracle.bytes, &at)) << "not the stream's own bytes";
    bool gop = false;
    for (size_t i = 4; i + 4 < std::min<size_t>(got.size(), 4096); ++i)
      if (got[i] == 0 && got[i + 1] == 0 && got[i + 2] == 1) {
        if (got[i + 3] == 0xB8) gop = true;
        if (got[i + 3] == 0x00) {
          EXPECT_TRUE(gop) << "a picture before the GOP header";
          EXPECT_EQ((got[i + 5] >> 3) & 7, 1) << "not an I picture";
          break;
        }
      }
  }

  std::string path;
  CComPtr<IMediaSeeking> seeking;
  MPEGSTREAMINFO video{};
  LONGLONG earliest = 0;
  VideoOracle oracle;
};

TEST_P(Seeking, TimeSeekStartsAtTheIPictureItWritesBack) {
  Load();
  if (HasFatalFailure()) return;
  LONGLONG duration = 0;
  ASSERT_EQ(seeking->GetDuration(&duration), S_OK);
  ASSERT_GT(duration, 10000000);
  LONGLONG value = duration / 2;
  ASSERT_EQ(seeking->SetPositions(&value, kAbsoluteTime, nullptr, 0), S_OK);
  EXPECT_NE(value, duration / 2);
  EXPECT_LE(NearestKeyDistance(value), Frame()) << "written back time is no I picture's";
  EXPECT_LT(std::llabs(value - duration / 2), 15000000);
  ConnectSinks();
  RunToEnd();
  const auto samples = sinks[0]->Samples();
  ASSERT_FALSE(samples.empty());
  EXPECT_EQ(samples[0].timeResult, S_OK);
  EXPECT_LT(samples[0].start, 4 * Frame() * 1000 / 9) << "delivery after a seek starts near time 0";
  ExpectStartsAtHeaders(Payload(sinks[0]));
}

TEST_P(Seeking, ByteSeekStartsAtTheNextIPicture) {
  Load();
  if (HasFatalFailure()) return;
  LONGLONG value = MediaFileSize() / 3;
  ASSERT_EQ(seeking->SetPositions(&value, kAbsoluteBytes, nullptr, 0), S_OK);
  EXPECT_LE(NearestKeyDistance(value), Frame());
  ConnectSinks();
  RunToEnd();
  const std::vector<BYTE> got = Payload(sinks[0]);
  ExpectStartsAtHeaders(got);
  EXPECT_LT(got.size(), oracle.bytes.size());
}

TEST_P(Seeking, StepsWalkTheIPictures) {
  Load();
  if (HasFatalFailure()) return;
  std::vector<LONGLONG> forward;
  LONGLONG value = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(seeking->SetPositions(&value, i == 1 ? kFrameStepForward : kStepForward, nullptr, 0), S_OK);
    EXPECT_LE(NearestKeyDistance(value), Frame());
    forward.push_back(value);
  }
  EXPECT_LT(forward[0], forward[1]);
  EXPECT_LT(forward[1], forward[2]);
  ASSERT_EQ(seeking->SetPositions(&value, kStepBackward, nullptr, 0), S_OK);
  EXPECT_LE(NearestKeyDistance(value), Frame());
  EXPECT_LT(value, forward[2]);
  EXPECT_GE(value, forward[0]);
  ConnectSinks();
  RunToEnd();
  ExpectStartsAtHeaders(Payload(sinks[0]));
}

// A time past the end stands at the end, as a byte seek to the end does: it
// answers the duration, the byte position is the end's, an in mark there is
// refused and an out mark takes the video to its end.
TEST_P(Seeking, SeekPastTheEndAnswersTheEnd) {
  Load();
  if (HasFatalFailure()) return;
  LONGLONG duration = 0;
  ASSERT_EQ(seeking->GetDuration(&duration), S_OK);
  LONGLONG first = duration / 2;
  ASSERT_EQ(seeking->SetPositions(&first, kAbsoluteTime, nullptr, 0), S_OK);
  LONGLONG beyond = duration * 3;
  ASSERT_EQ(seeking->SetPositions(&beyond, kAbsoluteTime, nullptr, 0), S_OK);
  EXPECT_EQ(duration, beyond);
  ExpectAtTheEnd();
}

// Delivery after a seek past the end restarts at the file's last I picture:
// the video pin gets the last GOP alone (from where the seek before left it,
// or from the start, it would get more).
TEST_P(Seeking, DeliveryAfterASeekPastTheEndIsTheLastGop) {
  Load();
  if (HasFatalFailure()) return;
  LONGLONG duration = 0;
  ASSERT_EQ(seeking->GetDuration(&duration), S_OK);
  LONGLONG middle = duration / 2;
  ASSERT_EQ(seeking->SetPositions(&middle, kAbsoluteTime, nullptr, 0), S_OK);
  LONGLONG beyond = duration * 3;
  ASSERT_EQ(seeking->SetPositions(&beyond, kAbsoluteTime, nullptr, 0), S_OK);
  ConnectSinks();
  RunToEnd();
  const std::vector<BYTE> got = Payload(sinks[0]);
  ExpectStartsAtHeaders(got);
  // The last GOP header of the stream is the first one delivered.
  size_t lastGop = oracle.bytes.size();
  for (size_t i = oracle.bytes.size() - 4; i-- > 0 && lastGop == oracle.bytes.size();)
    if (oracle.bytes[i] == 0 && oracle.bytes[i + 1] == 0 && oracle.bytes[i + 2] == 1 && oracle.bytes[i + 3] == 0xB8)
      lastGop = i;
  ASSERT_LT(lastGop, oracle.bytes.size());
  size_t at = 0;
  ASSERT_TRUE(IsSuffixAt(got, oracle.bytes, &at));
  EXPECT_LT(at, lastGop) << "delivery starts past the last GOP";
  for (size_t i = 0; at + i + 4 <= lastGop; ++i)
    if (got[i] == 0 && got[i + 1] == 0 && got[i + 2] == 1 && got[i + 3] == 0xB8) {
      ADD_FAILURE() << "delivery starts " << lastGop - (at + i) << " bytes before the last GOP, with a GOP header there";
      break;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Seeking,
                         ::testing::Values(SeekFixture{"svcd.mpg"}, SeekFixture{"dvd_ac3.vob"},
                                           SeekFixture{"vcd.mpg"}, SeekFixture{"ts_one_program.ts"}),
                         [](const ::testing::TestParamInfo<SeekFixture> &info) {
                           std::string n = info.param.name;
                           for (char &c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// ---- The interface's small answers ------------------------------------------------------------------

class SeekingInterface : public SourceGraphTest {};

TEST_F(SeekingInterface, CapabilitiesFormatsAndNoPositioning) {
  ASSERT_TRUE(RequireMedia("svcd.mpg"));
  AddSource(MediaPath("svcd.mpg"));
  auto seeking = Query<IMediaSeeking>(source, IID_IMediaSeeking);
  DWORD caps = 0;
  ASSERT_EQ(seeking->GetCapabilities(&caps), S_OK);
  EXPECT_EQ(caps, 0x27u);
  ASSERT_EQ(seeking->SetTimeFormat(&TIME_FORMAT_BYTE), S_OK);
  ASSERT_EQ(seeking->GetCapabilities(&caps), S_OK);
  EXPECT_EQ(caps, 0x2Fu);
  LONGLONG length = 0;
  ASSERT_EQ(seeking->GetDuration(&length), S_OK);
  EXPECT_EQ(length, static_cast<LONGLONG>(ReadFileBytes(MediaPath("svcd.mpg")).size()));
  LONGLONG position = -1;
  EXPECT_EQ(seeking->GetCurrentPosition(&position), S_OK);
  EXPECT_EQ(position, 0);
  ASSERT_EQ(seeking->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME), S_OK);
  EXPECT_EQ(seeking->GetCurrentPosition(&position), E_NOTIMPL);
  EXPECT_EQ(seeking->SetTimeFormat(&TIME_FORMAT_FRAME), E_INVALIDARG);

  struct {
    DWORD in;
    HRESULT hr;
    DWORD out;
  } checks[] = {{0x01, S_OK, 0x01}, {0x40, E_FAIL, 0x00}, {0x41, S_FALSE, 0x01}};
  for (auto c : checks) {
    DWORD v = c.in;
    EXPECT_EQ(seeking->CheckCapabilities(&v), c.hr) << c.in;
    EXPECT_EQ(v, c.out);
  }
  LONGLONG stop = 5, current = 7;
  EXPECT_EQ(seeking->SetPositions(&current, AM_SEEKING_NoPositioning, &stop, AM_SEEKING_AbsolutePositioning), S_OK);
  EXPECT_EQ(current, 7);
  EXPECT_EQ(seeking->SetRate(2.0), E_NOTIMPL);
  EXPECT_EQ(seeking->SetRate(1.0), S_OK);
  EXPECT_EQ(seeking->GetStopPosition(&stop), S_OK);
  EXPECT_EQ(stop, 0x7FFFFFFFFFFFFFFFLL);
}

// Times come from the program unchecked; the largest (what GetStopPosition
// answers) and the smallest must neither overflow the clock conversion (the
// sanitizer build aborts on it) nor move delivery anywhere strange.
TEST_F(SeekingInterface, OutOfRangeTimesAreHeldBeforeConversion) {
  constexpr LONGLONG kMax = 0x7FFFFFFFFFFFFFFFLL;
  constexpr LONGLONG kMin = static_cast<LONGLONG>(0x8000000000000000ULL);
  for (const char *fixture : {"svcd.mpg", "ts_one_program.ts", "mpeg1.m1v", "mp2_44100.mp2"}) {
    SCOPED_TRACE(fixture);
    ASSERT_TRUE(RequireMedia(fixture));
    AddSource(MediaPath(fixture));
    auto seeking = Query<IMediaSeeking>(source, IID_IMediaSeeking);
    LONGLONG duration = 0;
    ASSERT_EQ(seeking->GetDuration(&duration), S_OK);
    LONGLONG stop = 0;
    ASSERT_EQ(seeking->GetStopPosition(&stop), S_OK);
    struct {
      LONGLONG value;
      DWORD flags;
    } calls[] = {{stop, kAbsoluteTime},   {kMax, kAbsoluteBytes},       {kMax, kStepForward},
                 {kMin, kStepForward},    {kMax, kStepBackward},        {kMin, kStepBackward},
                 {kMax, kFrameStepForward}, {kMin, kAbsoluteTime},      {kMin, kAbsoluteBytes}};
    for (auto &c : calls) {
      SCOPED_TRACE(testing::Message() << std::hex << c.flags << " " << c.value);
      LONGLONG value = c.value;
      EXPECT_EQ(seeking->SetPositions(&value, c.flags, nullptr, 0), S_OK);
      if (c.flags == kAbsoluteTime && c.value == stop) {
        // Past the end: the position is kept, and the time written back is one of the file's.
        EXPECT_GE(value, 0);
        EXPECT_LE(value, duration);
      }
    }
    // Still a working filter: from the start to the end of the data.
    LONGLONG zero = 0;
    ASSERT_EQ(seeking->SetPositions(&zero, kAbsoluteTime, nullptr, 0), S_OK);
    ConnectSinks();
    RunToEnd();
    EXPECT_FALSE(sinks[0]->Samples().empty());
    for (harness::CTestSink *sink : sinks) {
      graph->RemoveFilter(sink);
      sink->Release();
    }
    sinks.clear();
    graph->RemoveFilter(source);
    source.Release();
  }
}

// A file whose audio starts half a second before its first picture: its
// times count from the audio's start, its duration is its longest
// stream's. Every way past the end (a time past the duration, the end's
// byte position, a time in the last GOP) answers the same end: the
// duration, and the end's byte position.
TEST_F(SeekingInterface, TheEndOfAFileWithLeadingAudioIsItsDuration) {
  ASSERT_TRUE(RequireMedia("dvd_ac3.vob"));
  const std::string lead = dir + "/lead.vob";
  trellant::test::RunCapture("ffmpeg -nostdin -v error -y -i " + trellant::test::ShellQuote(MediaPath("dvd_ac3.vob")) +
                             " -itsoffset -0.5 -i " + trellant::test::ShellQuote(MediaPath("dvd_ac3.vob")) +
                             " -map 0:v -map 1:a -c copy -f dvd " + trellant::test::ShellQuote(lead) + " 2>&1");
  const LONGLONG length = static_cast<LONGLONG>(ReadFileBytes(lead).size());
  ASSERT_GT(length, 0) << "ffmpeg made no " << lead;
  AddSource(lead);
  auto seeking = Query<IMediaSeeking>(source, IID_IMediaSeeking);
  MPEGSTREAMINFO video{};
  ASSERT_TRUE(PinRecord(OutputPins(source).front(), &video));
  ASSERT_TRUE(IsVideoStream(&video));
  LONGLONG duration = 0;
  ASSERT_EQ(seeking->GetDuration(&duration), S_OK);
  struct {
    LONGLONG value;
    DWORD flags;
  } ends[] = {{duration + 2600000, kAbsoluteTime}, {length, kAbsoluteBytes}, {duration - 1000000, kAbsoluteTime},
              {duration, kAbsoluteTime}};
  for (auto &end : ends) {
    SCOPED_TRACE(testing::Message() << std::hex << end.flags << std::dec << " " << end.value);
    LONGLONG middle = duration / 2;
    ASSERT_EQ(seeking->SetPositions(&middle, kAbsoluteTime, nullptr, 0), S_OK);
    LONGLONG value = end.value;
    ASSERT_EQ(seeking->SetPositions(&value, end.flags, nullptr, 0), S_OK);
    EXPECT_EQ(duration, value);
    ExpectAtTheEndOf(source, length, video);
  }
  FreeMpegStreamInfo(&video);
}

TEST_F(SeekingInterface, ASecondLoadReportsTheSecondFile) {
  ASSERT_TRUE(RequireMedia("svcd.mpg"));
  ASSERT_TRUE(RequireMedia("vcd.mpg"));
  AddSource(MediaPath("svcd.mpg"));
  auto seeking = Query<IMediaSeeking>(source, IID_IMediaSeeking);
  LONGLONG first = 0, second = 0, value = 15000000;
  ASSERT_EQ(seeking->GetDuration(&first), S_OK);
  ASSERT_EQ(seeking->SetPositions(&value, kAbsoluteTime, nullptr, 0), S_OK);
  auto file = Query<IFileSourceFilter>(source, IID_IFileSourceFilter);
  ASSERT_EQ(file->Load(W(MediaPath("vcd.mpg")).c_str(), nullptr), S_OK);
  ASSERT_EQ(seeking->GetDuration(&second), S_OK);
  EXPECT_GT(second, first);  // 4 s against 3 s
  ConnectSinks();
  RunToEnd();
  // From the start of the second file, times from its own earliest start.
  const auto samples = sinks[0]->Samples();
  ASSERT_FALSE(samples.empty());
  EXPECT_LT(samples[0].start, 2 * 400000);
  std::vector<BYTE> whole = Payload(sinks[0]);
  EXPECT_TRUE(whole.size() > 4 && whole[3] == 0xB3);
}

}  // namespace
