// Edit scripts through the source filter's control set: marking, appending,
// removing, damaged files, and playing a script's segments as one stream.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "field_coded_media.h"
#include "filters/common/AudioSyncInfo.h"
#include "source_test_support.h"
#include "still_decoder_stub.h"
#include "stream/Clock33.h"
#include "stream/FileWrappers.h"
#include "stream/JoinedTimeline.h"
#include "stream/KVTScriptFile.h"
#include "win32/filtermessages.h"

using namespace sourcetest;

namespace {

constexpr DWORD kAbsoluteTime = 0x00000009;

void PutLe(std::vector<BYTE> *out, ULONGLONG v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<BYTE>(v >> (8 * i)));
}

// One record of the script file built by hand from the documented layout.
std::vector<BYTE> ExpectedRecord(const std::string &path, const std::vector<MPEGSTREAMINFO> &records, LONGLONG span) {
  std::vector<BYTE> out = {'R', 'I', 'F', 'F'};
  std::u16string wide = W(path);
  PutLe(&out, (wide.size() + 1) * 2, 4);
  for (char16_t c : wide) PutLe(&out, c, 2);
  PutLe(&out, 0, 2);
  PutLe(&out, records.size(), 4);
  for (const MPEGSTREAMINFO &r : records) {
    std::vector<BYTE> s;
    PutLe(&s, r.dwPid, 4);
    PutLe(&s, r.dwStreamId, 4);
    s.push_back(r.bSubStreamId);
    s.insert(s.end(), r.achFormatId, r.achFormatId + 4);
    s.resize(16, 0);
    for (LONGLONG v : {r.llStartTime, r.llEndTime, r.llFirstPackPos, r.llFirstPacketPos, r.llFirstUnitOffset,
                       r.llLastPackPos, r.llLastPacketPos, r.llLastUnitOffset})
      PutLe(&s, static_cast<ULONGLONG>(v), 8);
    PutLe(&s, r.dwBufferBound, 4);
    PutLe(&s, r.dwBitRate, 4);
    PutLe(&s, r.dwRate, 4);
    const MPEG_VIDEO_FORMAT *vf = GetVideoFormat(&r);
    const DWORD descriptor = r.pDescriptor ? r.pDescriptor[1] + 2u : 0u;
    const DWORD format = vf ? 40u : static_cast<DWORD>(std::max<LONG>(0, r.cbFormat));
    PutLe(&s, r.pDescriptor ? 1 : 0, 4);
    PutLe(&s, format ? 1 : 0, 4);
    PutLe(&s, format, 4);
    EXPECT_EQ(s.size(), 104u);
    if (descriptor) s.insert(s.end(), r.pDescriptor, r.pDescriptor + descriptor);
    if (vf) {
      for (DWORD v : {vf->dwVersion, vf->dwWidth, vf->dwHeight, vf->dwProfile, vf->dwLevel, vf->dwChromaFormat,
                      vf->dwAspectRatio, vf->pSequenceHeader ? 1u : 0u,
                      vf->pSequenceHeader ? vf->cbSequenceHeader : 0u, vf->dwReserved})
        PutLe(&s, v, 4);
      if (vf->pSequenceHeader) s.insert(s.end(), vf->pSequenceHeader, vf->pSequenceHeader + vf->cbSequenceHeader);
    } else if (format) {
      s.insert(s.end(), r.pFormat, r.pFormat + format);
    }
    PutLe(&out, s.size(), 4);
    out.insert(out.end(), s.begin(), s.end());
  }
  PutLe(&out, static_cast<ULONGLONG>(span), 8);
  return out;
}

std::vector<BYTE> ExpectedHeader() {
  std::vector<BYTE> out(kKVTHeaderText, kKVTHeaderText + 30);
  out.resize(38, 0);
  return out;
}

std::vector<MPEGSTREAMS> ReadScript(const std::string &path, HRESULT *result = nullptr) {
  std::vector<MPEGSTREAMS> segments;
  HANDLE file = CheckKVTFileHead(W(path).c_str());
  if (file == INVALID_HANDLE_VALUE) {
    if (result) *result = KVT_E_BAD_HEADER;
    return segments;
  }
  HRESULT hr;
  for (;;) {
    MPEGSTREAMS s;
    DWORD count = 0;
    hr = ReadKVTRecord(file, &s, &count);
    if (hr != S_OK) break;
    segments.push_back(s);
  }
  CloseFile(file);
  if (result) *result = hr;
  return segments;
}

void FreeScript(std::vector<MPEGSTREAMS> *segments) {
  for (auto &s : *segments) FreeMpegStreams(&s);
  segments->clear();
}

bool FileExists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The GOP headers of a video stream: (time code seconds x 100 + pictures, closed, broken).
struct Gop {
  LONGLONG order;
  bool closed, broken;
};
std::vector<Gop> Gops(const std::vector<BYTE> &v) {
  std::vector<Gop> gops;
  for (size_t i = 0; i + 8 <= v.size(); ++i)
    if (v[i] == 0 && v[i + 1] == 0 && v[i + 2] == 1 && v[i + 3] == 0xB8) {
      const BYTE *t = &v[i + 4];
      LONGLONG h = (t[0] >> 2) & 31, m = ((t[0] & 3) << 4) | (t[1] >> 4), s = ((t[1] & 7) << 3) | (t[2] >> 5),
               p = ((t[2] & 31) << 1) | (t[3] >> 7);
      gops.push_back({((h * 60 + m) * 60 + s) * 100 + p, (t[3] & 0x40) != 0, (t[3] & 0x20) != 0});
    }
  return gops;
}

class Scripts : public SourceGraphTest {
 protected:
  void SetUp() override {
    SourceGraphTest::SetUp();
    ASSERT_TRUE(RequireMedia("svcd.mpg"));
    media = MediaPath("svcd.mpg");
    script = dir + "/edit.kvt";
  }
  // A second source outside the graph's sinks, for marking.
  CComPtr<IBaseFilter> Marker(const std::string &path) {
    auto filter = Create<IBaseFilter>(CLSID_Nerithon, IID_IBaseFilter);
    EXPECT_EQ(Query<IFileSourceFilter>(filter, IID_IFileSourceFilter)->Load(W(path).c_str(), nullptr), S_OK);
    return filter;
  }
  static HRESULT SeekTo(IBaseFilter *f, LONGLONG time) {
    return Query<IMediaSeeking>(f, IID_IMediaSeeking)->SetPositions(&time, kAbsoluteTime, nullptr, 0);
  }
  static HRESULT Mark(IBaseFilter *f, bool out) {
    BYTE dummy = 0;
    return Query<IKsPropertySet>(f, IID_IKsPropertySet)
        ->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_MARK_IN_OUT, nullptr, 0, out ? &dummy : nullptr, 0);
  }
  static HRESULT Control(IBaseFilter *f, DWORD id, const std::string &path) {
    std::u16string w = W(path);
    return Query<IKsPropertySet>(f, IID_IKsPropertySet)
        ->Set(PROPSETID_MpegFilterControl, id, nullptr, 0, const_cast<char16_t *>(w.c_str()),
              static_cast<DWORD>((w.size() + 1) * 2));
  }
  // Marks [in, out] (seconds) in the marker and appends it to the script.
  void AppendSegment(IBaseFilter *marker, double in, double out) {
    ASSERT_EQ(SeekTo(marker, static_cast<LONGLONG>(in * 1e7)), S_OK);
    ASSERT_EQ(Mark(marker, false), S_OK);
    ASSERT_EQ(SeekTo(marker, static_cast<LONGLONG>(out * 1e7)), S_OK);
    ASSERT_EQ(Mark(marker, true), S_OK);
    ASSERT_EQ(Control(marker, MPEGCTRL_PROPERTY_APPEND_SEGMENT, script), S_OK);
  }
  // After a run to the end: selects segment 1 by whole seconds and plays on
  // to the next end of stream; *video gets the video pin's bytes from its
  // sample `before` on.
  void PlaySegmentOneAgain(size_t before, std::vector<BYTE> *video) {
    LONGLONG value = 10000000;
    ASSERT_EQ(Query<IMediaSeeking>(source, IID_IMediaSeeking)->SetPositions(&value, 0x8400000A, nullptr, 0), S_OK);
    ASSERT_TRUE(SUCCEEDED(Run()));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      bool all = true;
      for (harness::CTestSink *sink : sinks) all = all && sink->EndOfStreamCount() >= 2;
      if (all) break;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "no second end of stream";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(Stop(), S_OK);
    const auto samples = sinks[0]->Samples();
    for (size_t i = before; i < samples.size(); ++i)
      video->insert(video->end(), samples[i].data.begin(), samples[i].data.end());
  }
  std::string media, script;
};

TEST_F(Scripts, UnmarkedAppendIsByteExactAgainstTheLayout) {
  auto marker = Marker(media);
  std::vector<MPEGSTREAMINFO> records;
  for (auto &pin : OutputPins(marker)) {
    MPEGSTREAMINFO r;
    ASSERT_TRUE(PinRecord(pin, &r));
    r.llFirstPackPos = r.llFirstPacketPos = r.llFirstUnitOffset = -1;
    r.llLastPackPos = r.llLastPacketPos = r.llLastUnitOffset = -1;
    records.push_back(r);
  }
  ASSERT_EQ(records.size(), 2u);
  LONGLONG first = -1, last = -1;
  for (auto &r : records) {
    if (r.llStartTime >= 0 && (first < 0 || r.llStartTime < first)) first = r.llStartTime;
    if (r.llEndTime >= 0 && r.llEndTime > last) last = r.llEndTime;
  }
  ASSERT_GE(first, 0);
  ASSERT_GT(last, first);
  ASSERT_EQ(Control(marker, MPEGCTRL_PROPERTY_APPEND_SEGMENT, script), S_OK);
  std::vector<BYTE> want = ExpectedHeader();
  std::vector<BYTE> record = ExpectedRecord(media, records, last - first);
  want.insert(want.end(), record.begin(), record.end());
  EXPECT_TRUE(ReadFileBytes(script) == want);
  // A second append adds the same record again.
  ASSERT_EQ(Control(marker, MPEGCTRL_PROPERTY_APPEND_SEGMENT, script), S_OK);
  want.insert(want.end(), record.begin(), record.end());
  EXPECT_TRUE(ReadFileBytes(script) == want);
  for (auto &r : records) FreeMpegStreamInfo(&r);
}

// The payload bytes of the program-stream PES packet at `pes` from `offset`
// on (at most n, within that packet).
std::vector<BYTE> PesPayloadAt(const std::vector<BYTE> &file, LONGLONG pes, LONGLONG offset, size_t n) {
  if (pes < 0 || offset < 0 || static_cast<size_t>(pes) + 9 > file.size()) return {};
  const BYTE *p = &file[static_cast<size_t>(pes)];
  if (p[0] != 0 || p[1] != 0 || p[2] != 1) return {};
  const size_t end = static_cast<size_t>(pes) + 6 + ((p[4] << 8) | p[5]);
  size_t payload = static_cast<size_t>(pes) + 9 + p[8];  // MPEG-2 PES header
  if (p[3] == 0xBD) payload += 4;                      // sub-stream header
  const size_t from = payload + static_cast<size_t>(offset);
  if (end > file.size() || from >= end) return {};
  return std::vector<BYTE>(file.begin() + static_cast<std::ptrdiff_t>(from),
                           file.begin() + static_cast<std::ptrdiff_t>(std::min(end, from + n)));
}

// The 90 kHz time stamps ffprobe gives the packets of one stream: decode
// times of the I pictures (video) or presentation times of the frames (audio).
std::vector<LONGLONG> ProbeTimes(const std::string &file, const char *stream, bool keyDts) {
  const std::string text = trellant::test::RunCapture("ffprobe -v error -select_streams " + std::string(stream) +
                                                      " -show_entries packet=pts,dts,flags -of csv=p=0 " +
                                                      trellant::test::ShellQuote(file) + " 2>/dev/null");
  std::vector<LONGLONG> times;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t c1 = line.find(','), c2 = line.find(',', c1 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos) continue;
    const std::string pts = line.substr(0, c1), dts = line.substr(c1 + 1, c2 - c1 - 1);
    if (keyDts && line.find('K', c2) == std::string::npos) continue;
    const std::string &t = keyDts && dts != "N/A" ? dts : pts;
    if (!t.empty() && t != "N/A") times.push_back(std::stoll(t));
  }
  return times;
}

bool Near(const std::vector<LONGLONG> &times, LONGLONG t) {
  for (LONGLONG x : times)
    if (std::llabs(x - t) <= 1) return true;
  return false;
}

// Marks written to a script: every stream's in and out triple points at a
// unit of that stream in the file (the video's at the sequence header in
// front of an I picture, the audio's at a frame), the video's times are
// those I pictures' decode times, the audio is cut at the frames nearest
// them, and the record is byte for byte the documented layout of these values.
TEST_F(Scripts, MarkedListIsByteExactAgainstTheLayout) {
  auto marker = Marker(media);
  std::vector<MPEGSTREAMINFO> records;
  for (auto &pin : OutputPins(marker)) {
    MPEGSTREAMINFO r;
    ASSERT_TRUE(PinRecord(pin, &r));
    records.push_back(r);
  }
  ASSERT_EQ(records.size(), 2u);
  ASSERT_TRUE(IsVideoStream(&records[0]));
  ASSERT_TRUE(IsMpegAudioStream(&records[1]));
  AppendSegment(marker, 0.5, 2.0);
  auto segments = ReadScript(script);
  ASSERT_EQ(segments.size(), 1u);
  ASSERT_EQ(segments[0].dwStreamCount, 2u);

  const std::vector<BYTE> file = ReadFileBytes(media);
  const std::vector<LONGLONG> keyDts = ProbeTimes(media, "v:0", true);
  const std::vector<LONGLONG> audioPts = ProbeTimes(media, "a:0", false);
  const LONGLONG halfAudioFrame = 1152LL * 90000 / records[1].dwRate / 2 + 1;
  const MPEGSTREAMINFO &v = segments[0].pStreams[0];
  const MPEGSTREAMINFO &a = segments[0].pStreams[1];
  for (const MPEGSTREAMINFO *m : {&v, &a}) {
    const bool video = m == &v;
    SCOPED_TRACE(video ? "video" : "audio");
    for (int end = 0; end < 2; ++end) {
      SCOPED_TRACE(end ? "out" : "in");
      const LONGLONG pack = end ? m->llLastPackPos : m->llFirstPackPos;
      const LONGLONG pes = end ? m->llLastPacketPos : m->llFirstPacketPos;
      const LONGLONG offset = end ? m->llLastUnitOffset : m->llFirstUnitOffset;
      const LONGLONG time = end ? m->llEndTime : m->llStartTime;
      ASSERT_GE(pack, 0);
      ASSERT_LE(pack, pes);
      EXPECT_LT(pes - pack, 4096);
      EXPECT_TRUE(file[static_cast<size_t>(pack)] == 0 && file[static_cast<size_t>(pack) + 3] == 0xBA);
      const std::vector<BYTE> unit = PesPayloadAt(file, pes, offset, 4);
      ASSERT_GE(unit.size(), 2u);
      if (video) {
        ASSERT_EQ(unit.size(), 4u);
        EXPECT_TRUE(unit[0] == 0 && unit[1] == 0 && unit[2] == 1 && unit[3] == 0xB3);
        EXPECT_TRUE(Near(keyDts, time)) << time << " is no I picture's decode time";
      } else {
        EXPECT_TRUE(unit[0] == 0xFF && (unit[1] & 0xF0) == 0xF0) << "no audio frame";
        EXPECT_TRUE(Near(audioPts, time)) << time << " is no audio frame's time";
        // The pictures show a frame after their decode times. The audio
        // starts with its frame nearest the first picture and ends after the
        // last that starts before the last picture ends.
        const LONGLONG shown = (end ? v.llEndTime : v.llStartTime) + 9000000 / records[0].dwRate;
        if (end) {
          EXPECT_GE(time, shown) << "a frame under the last picture is cut away";
          EXPECT_LT(time, shown + 2 * halfAudioFrame) << "a frame past the last picture is kept";
        } else {
          EXPECT_LE(shown - time, halfAudioFrame) << "more than half a frame before the first picture";
          EXPECT_LT(time - shown, halfAudioFrame) << "more than half a frame after the first picture";
        }
      }
    }
  }

  std::vector<MPEGSTREAMINFO> marked = records;
  for (size_t i = 0; i < marked.size(); ++i) {
    const MPEGSTREAMINFO &m = segments[0].pStreams[i];
    marked[i].llStartTime = m.llStartTime;
    marked[i].llEndTime = m.llEndTime;
    marked[i].llFirstPackPos = m.llFirstPackPos;
    marked[i].llFirstPacketPos = m.llFirstPacketPos;
    marked[i].llFirstUnitOffset = m.llFirstUnitOffset;
    marked[i].llLastPackPos = m.llLastPackPos;
    marked[i].llLastPacketPos = m.llLastPacketPos;
    marked[i].llLastUnitOffset = m.llLastUnitOffset;
  }
  const LONGLONG span = std::max(v.llEndTime, a.llEndTime) - std::min(v.llStartTime, a.llStartTime);
  std::vector<BYTE> want = ExpectedHeader();
  const std::vector<BYTE> record = ExpectedRecord(media, marked, span);
  want.insert(want.end(), record.begin(), record.end());
  EXPECT_TRUE(ReadFileBytes(script) == want);
  FreeScript(&segments);
  for (auto &r : records) FreeMpegStreamInfo(&r);
}

// A mark on a file just loaded (nothing played, nothing sought) is at its
// start, where delivery starts: the video's first unit and start time, the
// audio's frame nearest that time. Nothing for a person to read: an unknown
// position is not the caller's error.
std::vector<std::u16string> g_raised;
void RecordRaised(HRESULT, LPCWSTR text, LPCWSTR, UINT) { g_raised.push_back(text ? text : u""); }

TEST_F(Scripts, MarkOnAFileJustLoadedIsAtItsStart) {
  auto marker = Marker(media);
  std::vector<MPEGSTREAMINFO> records;
  for (auto &pin : OutputPins(marker)) {
    MPEGSTREAMINFO r;
    ASSERT_TRUE(PinRecord(pin, &r));
    records.push_back(r);
  }
  ASSERT_EQ(records.size(), 2u);
  ASSERT_TRUE(IsVideoStream(&records[0]));
  g_raised.clear();
  const FilterMessageHandler previous = SetFilterMessageHandler(&RecordRaised);
  const HRESULT in = Mark(marker, false);
  SetFilterMessageHandler(previous);
  EXPECT_EQ(S_OK, in);
  EXPECT_TRUE(g_raised.empty()) << std::string(g_raised.front().begin(), g_raised.front().end());
  ASSERT_EQ(Control(marker, MPEGCTRL_PROPERTY_APPEND_SEGMENT, script), S_OK);
  auto segments = ReadScript(script);
  ASSERT_EQ(segments.size(), 1u);
  ASSERT_EQ(segments[0].dwStreamCount, 2u);
  const MPEGSTREAMINFO &v = segments[0].pStreams[0];
  const MPEGSTREAMINFO &a = segments[0].pStreams[1];
  EXPECT_EQ(records[0].llFirstPackPos, v.llFirstPackPos);
  EXPECT_EQ(records[0].llFirstPacketPos, v.llFirstPacketPos);
  EXPECT_EQ(records[0].llFirstUnitOffset, v.llFirstUnitOffset);
  EXPECT_EQ(records[0].llStartTime, v.llStartTime);
  EXPECT_GE(a.llFirstPackPos, 0);
  EXPECT_TRUE(Near(ProbeTimes(media, "a:0", false), a.llStartTime)) << a.llStartTime << " is no audio frame's time";
  // Not marked out: the segment runs to the streams' ends.
  EXPECT_EQ(std::max(v.llEndTime, a.llEndTime) - std::min(v.llStartTime, a.llStartTime), segments[0].llSpan);
  FreeScript(&segments);
  for (auto &r : records) FreeMpegStreamInfo(&r);
}

TEST_F(Scripts, MarksAppendAndRemoveLast) {
  auto marker = Marker(media);
  AppendSegment(marker, 0.5, 2.0);
  const std::vector<BYTE> one = ReadFileBytes(script);
  auto segments = ReadScript(script);
  ASSERT_EQ(segments.size(), 1u);
  const MPEGSTREAMINFO &v = segments[0].pStreams[0];
  ASSERT_TRUE(IsVideoStream(&v));
  EXPECT_GT(v.llFirstPackPos, 0);
  EXPECT_GT(v.llLastPackPos, v.llFirstPackPos);
  EXPECT_LT(v.llStartTime, v.llEndTime);
  const MPEGSTREAMINFO &a = segments[0].pStreams[1];
  EXPECT_GT(a.llFirstPackPos, 0);
  EXPECT_GT(a.llLastPackPos, a.llFirstPackPos);
  // The span: latest end minus earliest start, both of the marks.
  LONGLONG first = std::min(v.llStartTime, a.llStartTime), last = std::max(v.llEndTime, a.llEndTime);
  EXPECT_EQ(segments[0].llSpan, WrapClock33(last - first));
  // Marks fall on I pictures (GOPs of 0.48 s) found from byte positions.
  EXPECT_GT(segments[0].llSpan, 90000 / 2);
  EXPECT_LT(segments[0].llSpan, 90000 * 26 / 10);
  FreeScript(&segments);

  AppendSegment(marker, 1.0, 2.5);
  EXPECT_GT(ReadFileBytes(script).size(), one.size());
  ASSERT_EQ(Control(marker, MPEGCTRL_PROPERTY_REMOVE_LAST_SEGMENT, script), S_OK);
  EXPECT_TRUE(ReadFileBytes(script) == one);
  ASSERT_EQ(Control(marker, MPEGCTRL_PROPERTY_REMOVE_LAST_SEGMENT, script), S_OK);
  EXPECT_FALSE(FileExists(script));
}

TEST_F(Scripts, DamagedHeaderIsRefusedAndLeftAlone) {
  auto marker = Marker(media);
  ASSERT_EQ(Control(marker, MPEGCTRL_PROPERTY_APPEND_SEGMENT, script), S_OK);
  std::vector<BYTE> bytes = ReadFileBytes(script);
  bytes[5] ^= 0x20;
  WriteFileBytes(script, bytes);
  EXPECT_EQ(Control(marker, MPEGCTRL_PROPERTY_REMOVE_LAST_SEGMENT, script), static_cast<HRESULT>(0xC0040501));
  EXPECT_EQ(Control(marker, MPEGCTRL_PROPERTY_APPEND_SEGMENT, script), static_cast<HRESULT>(0xC0040501));
  EXPECT_TRUE(ReadFileBytes(script) == bytes);
  // Loaded, it is no script but an unknown file.
  HRESULT loaded = S_OK;
  AddSource(script, &loaded);
  EXPECT_TRUE(FAILED(loaded));
  EXPECT_TRUE(OutputPins(source).empty());
}

TEST_F(Scripts, DamagedRecordsFailTheLoad) {
  auto marker = Marker(media);
  ASSERT_EQ(Control(marker, MPEGCTRL_PROPERTY_APPEND_SEGMENT, script), S_OK);
  const std::vector<BYTE> good = ReadFileBytes(script);
  struct Damage {
    const char *what;
    size_t offset;  // from the start; SIZE_MAX: cut the last 5 bytes
    std::vector<BYTE> bytes;
  } damages[] = {
      {"cut short", SIZE_MAX, {}},
      {"path length past the end", 42, {0xF0, 0xFF, 0xFF, 0x7F}},
      {"odd path length", 42, {0x03, 0, 0, 0}},
      {"stream count past the end", 46 + (W(media).size() + 1) * 2, {0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const Damage &d : damages) {
    SCOPED_TRACE(d.what);
    std::vector<BYTE> bytes = good;
    if (d.offset == SIZE_MAX)
      bytes.resize(bytes.size() - 5);
    else
      std::copy(d.bytes.begin(), d.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(d.offset));
    WriteFileBytes(script, bytes);
    auto filter = Create<IBaseFilter>(CLSID_Nerithon, IID_IBaseFilter);
    EXPECT_EQ(Query<IFileSourceFilter>(filter, IID_IFileSourceFilter)->Load(W(script).c_str(), nullptr),
              KVT_E_DAMAGED_RECORD);
    EXPECT_TRUE(OutputPins(filter).empty());
    EXPECT_EQ(Control(marker, MPEGCTRL_PROPERTY_REMOVE_LAST_SEGMENT, script), KVT_E_DAMAGED_RECORD);
  }
}

TEST_F(Scripts, MissingMemberFiles) {
  auto marker = Marker(media);
  AppendSegment(marker, 0.5, 1.5);
  auto segments = ReadScript(script);
  ASSERT_EQ(segments.size(), 1u);
  const std::string missing = dir + "/gone.mpg";
  // First member missing: the analyser's error, no pins.
  {
    HANDLE f = CreateKVTScript(W(script).c_str());
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    ASSERT_EQ(AppendKVTRecord(f, W(missing).c_str(), segments[0].pStreams, segments[0].dwStreamCount), S_OK);
    ASSERT_EQ(AppendKVTRecord(f, W(media).c_str(), segments[0].pStreams, segments[0].dwStreamCount), S_OK);
    CloseFile(f);
    auto filter = Create<IBaseFilter>(CLSID_Nerithon, IID_IBaseFilter);
    EXPECT_EQ(Query<IFileSourceFilter>(filter, IID_IFileSourceFilter)->Load(W(script).c_str(), nullptr),
              static_cast<HRESULT>(0xC0040502));
    EXPECT_TRUE(OutputPins(filter).empty());
  }
  // A later member missing: it is skipped and playback ends.
  HANDLE f = CreateKVTScript(W(script).c_str());
  ASSERT_EQ(AppendKVTRecord(f, W(media).c_str(), segments[0].pStreams, segments[0].dwStreamCount), S_OK);
  ASSERT_EQ(AppendKVTRecord(f, W(missing).c_str(), segments[0].pStreams, segments[0].dwStreamCount), S_OK);
  CloseFile(f);
  FreeScript(&segments);
  AddSource(script);
  ConnectSinks();
  RunToEnd();
  for (auto *sink : sinks) {
    EXPECT_EQ(sink->EndOfStreamCount(), 1);
    EXPECT_GT(sink->SampleCount(), 0u);
  }
}

TEST_F(Scripts, SegmentsPlayAsOneStream) {
  auto marker = Marker(media);
  AppendSegment(marker, 0.5, 1.5);
  AppendSegment(marker, 1.0, 2.5);
  auto segments = ReadScript(script);
  ASSERT_EQ(segments.size(), 2u);
  // Each segment's pictures as shown, the first one's lead and the last
  // one's tail (no leading pictures are cut here).
  const LONGLONG total =
      ClockToRefTime(JoinedInputSpan(segments[0].pStreams, segments[0].dwStreamCount, true, false)) +
      ClockToRefTime(JoinedInputSpan(segments[1].pStreams, segments[1].dwStreamCount, false, true));
  ASSERT_GT(segments[0].pStreams[1].dwRate, 0u);
  const double audioFrame = 1152e7 / segments[0].pStreams[1].dwRate;
  FreeScript(&segments);

  // The filter that marked plays the script too (its plain file's reader goes).
  ASSERT_EQ(Query<IFileSourceFilter>(marker, IID_IFileSourceFilter)->Load(W(script).c_str(), nullptr), S_OK);
  AddSource(script);
  DWORD count = 0, returned = 0;
  ASSERT_EQ(Query<IKsPropertySet>(source, IID_IKsPropertySet)
                ->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_SEGMENT_COUNT, nullptr, 0, &count, 4, &returned),
            S_OK);
  EXPECT_EQ(count, 2u);
  LONGLONG duration = 0;
  ASSERT_EQ(Query<IMediaSeeking>(source, IID_IMediaSeeking)->GetDuration(&duration), S_OK);
  // The last segment's audio ends where the join leaves it: later by what
  // the first segment's last frame overhangs its pictures and the second's
  // first frame leads its own (at most a frame and a half), or earlier by up
  // to half a frame where a gap closes.
  EXPECT_GE(static_cast<double>(duration), static_cast<double>(total) - audioFrame / 2);
  EXPECT_LE(static_cast<double>(duration), static_cast<double>(total) + 1.5 * audioFrame);
  ConnectSinks();
  RunToEnd();

  // Times run on across the join: no gap of a second, and up to the total.
  LONGLONG previous = -1, latest = 0;
  for (const auto &s : sinks[0]->Samples()) {
    if (s.timeResult != S_OK) continue;
    if (previous >= 0) {
      EXPECT_LT(std::llabs(s.start - previous), 10000000) << "at " << s.start;
    }
    previous = s.start;
    latest = std::max(latest, s.start);
  }
  EXPECT_NEAR(static_cast<double>(latest), static_cast<double>(total), 6e6);

  // The audio runs on across the join as if uncut: each sample's time is
  // the first sample's plus the duration of the bytes before it, within a
  // frame and a half (the segments' audio is cut at the frames nearest the
  // video's cuts, so the join adds at most a frame).
  MPEGSTREAMINFO audio;
  ASSERT_TRUE(PinRecord(OutputPins(source)[1], &audio));
  ASSERT_TRUE(IsMpegAudioStream(&audio));
  ASSERT_GT(audio.dwBitRate, 0u);
  const double frame = 1152e7 / audio.dwRate;
  double bytes = 0, first = -1;
  for (const auto &s : sinks[1]->Samples()) {
    if (s.timeResult == S_OK) {
      if (first < 0) first = static_cast<double>(s.start);
      EXPECT_NEAR(first + bytes * 8e7 / audio.dwBitRate, static_cast<double>(s.start), 1.5 * frame)
          << "audio sample after " << bytes << " bytes";
    }
    bytes += static_cast<double>(s.data.size());
  }
  FreeMpegStreamInfo(&audio);

  // broken_link on the first GOP of the output and on the first GOP after the
  // join (unless they are closed): both start at a cut, and their leading B
  // pictures refer to a picture that is not in the output. No other GOP.
  const std::vector<Gop> gops = Gops(Payload(sinks[0]));
  ASSERT_GT(gops.size(), 2u);
  const std::vector<Gop> source_gops = Gops(ReadFileBytes(media));
  bool sourceBroken = false;
  for (const Gop &g : source_gops) sourceBroken |= g.broken;
  ASSERT_FALSE(sourceBroken);
  ASSERT_FALSE(gops[0].closed) << "the in point's GOP should be an open one";
  int joins = 0;
  for (size_t i = 0; i < gops.size(); ++i) {
    const bool join = i > 0 && gops[i].order <= gops[i - 1].order;
    joins += join;
    EXPECT_EQ(gops[i].broken, (i == 0 || join) && !gops[i].closed) << "GOP " << i;
  }
  EXPECT_EQ(joins, 1);
}

// The audio of a cut is whole frames whatever the container: a segment ends
// before the frame at its out point and the next segment begins with a
// frame, so the pin's bytes are one unbroken chain of frames, as long as the
// pictures delivered with them.
class CutAudio : public Scripts, public ::testing::WithParamInterface<const char *> {};

// The length of the audio frame at p (0 when no frame header is there).
size_t FrameLength(const BYTE *p, size_t left, bool ac3) {
  if (ac3) {
    if (left < 7 || p[0] != 0x0B || p[1] != 0x77) return 0;
    const int n = Ac3SyncInfo(p, nullptr, nullptr, nullptr);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  if (left < 4 || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return 0;
  int layer = 0;
  const int n = MpegAudioSyncInfo(p, nullptr, nullptr, nullptr, &layer);
  if (n <= 0) return 0;
  const bool padded = (p[2] & 2) != 0;
  return layer == 1 ? static_cast<size_t>(n + padded) * 4 : static_cast<size_t>(n + padded);
}

TEST_P(CutAudio, SegmentsCarryWholeFrames) {
  ASSERT_TRUE(RequireMedia(GetParam()));
  media = MediaPath(GetParam());
  auto marker = Marker(media);
  AppendSegment(marker, 0.5, 1.5);
  AppendSegment(marker, 1.0, 2.5);
  AddSource(script);
  ConnectSinks();
  RunToEnd();
  auto pins = OutputPins(source);
  ASSERT_EQ(pins.size(), 2u);
  // The pictures delivered: the segments' less the leading B pictures that an
  // open GOP loses at a cut.
  MPEGSTREAMINFO video;
  ASSERT_TRUE(PinRecord(pins[0], &video));
  ASSERT_GT(video.dwRate, 0u);
  const double pictureSeconds = 100.0 / video.dwRate;
  FreeMpegStreamInfo(&video);
  const std::vector<BYTE> pictures = Payload(sinks[0]);
  size_t count = 0;
  for (size_t i = 0; i + 3 < pictures.size(); ++i)
    count += pictures[i] == 0 && pictures[i + 1] == 0 && pictures[i + 2] == 1 && pictures[i + 3] == 0;
  const double span = static_cast<double>(count) * pictureSeconds;
  MPEGSTREAMINFO audio;
  ASSERT_TRUE(PinRecord(pins[1], &audio));
  const bool ac3 = IsAc3Audio(&audio);
  ASSERT_TRUE(ac3 || IsMpegAudioStream(&audio));
  const double frameSeconds = (ac3 ? 1536.0 : 1152.0) / std::max<DWORD>(1, audio.dwRate);
  FreeMpegStreamInfo(&audio);

  const std::vector<BYTE> bytes = Payload(sinks[1]);
  ASSERT_GT(bytes.size(), 0u);
  size_t at = 0, frames = 0;
  while (at < bytes.size()) {
    const size_t n = FrameLength(&bytes[at], bytes.size() - at, ac3);
    ASSERT_GT(n, 0u) << "no frame header at byte " << at << " of " << bytes.size() << " after " << frames
                     << " frames";
    ASSERT_LE(at + n, bytes.size()) << "the last frame is cut short";
    at += n;
    ++frames;
  }
  // As long as the pictures but for the frames at the edges: each segment
  // from its frame nearest its first picture to the last that starts
  // before its last picture ends, so from half a frame shorter to a frame
  // and a half longer at each of the two.
  EXPECT_GT(static_cast<double>(frames) * frameSeconds, span - frameSeconds);
  EXPECT_LT(static_cast<double>(frames) * frameSeconds, span + 3 * frameSeconds);
}

INSTANTIATE_TEST_SUITE_P(Containers, CutAudio,
                         ::testing::Values("ts_one_program.ts", "ts_ac3.ts", "svcd.mpg", "dvd_ac3.vob"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           std::string n = info.param;
                           for (char &c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// A script's segments may come from different recordings, whose programs
// differ in number and PIDs: each segment plays through its own file's
// program to the same pins, so every one of its pictures and audio frames
// arrives, as many as when the segment plays alone.
struct Recordings {
  const char *name, *first, *second;
};
void PrintTo(const Recordings &r, std::ostream *os) { *os << r.first << " + " << r.second; }

class SegmentsOfTwoRecordings : public Scripts, public ::testing::WithParamInterface<Recordings> {
 protected:
  struct Delivered {
    size_t pictures = 0, audioFrames = 0;
  };
  // Plays a script to its end as the only source of the graph.
  Delivered Play(const std::string &path) {
    Delivered d;
    for (harness::CTestSink *sink : sinks) {
      graph->RemoveFilter(sink);
      sink->Release();
    }
    sinks.clear();
    if (source) graph->RemoveFilter(source);
    AddSource(path);
    ConnectSinks();
    RunToEnd();
    if (sinks.size() != 2) {
      ADD_FAILURE() << path << ": " << sinks.size() << " pins";
      return d;
    }
    const std::vector<BYTE> video = Payload(sinks[0]), audio = Payload(sinks[1]);
    for (size_t i = 0; i + 3 < video.size(); ++i)
      d.pictures += video[i] == 0 && video[i + 1] == 0 && video[i + 2] == 1 && video[i + 3] == 0;
    for (size_t at = 0, n = 0; at < audio.size(); at += n, ++d.audioFrames) {
      n = FrameLength(&audio[at], audio.size() - at, false);
      if (n == 0) {
        ADD_FAILURE() << path << ": no audio frame at byte " << at;
        break;
      }
    }
    return d;
  }
};

TEST_P(SegmentsOfTwoRecordings, EverySegmentArrives) {
  const Recordings &r = GetParam();
  ASSERT_TRUE(RequireMedia(r.first));
  ASSERT_TRUE(RequireMedia(r.second));
  const std::string joined = script;
  const std::string alone[2] = {dir + "/first.kvt", dir + "/second.kvt"};
  {
    auto first = Marker(MediaPath(r.first)), second = Marker(MediaPath(r.second));
    AppendSegment(first, 0.5, 1.5);
    AppendSegment(second, 1.0, 2.5);
    script = alone[0];
    AppendSegment(first, 0.5, 1.5);
    script = alone[1];
    AppendSegment(second, 1.0, 2.5);
  }
  const Delivered a = Play(alone[0]), b = Play(alone[1]);
  ASSERT_GT(a.pictures, 0u);
  ASSERT_GT(b.pictures, 0u);
  ASSERT_GT(a.audioFrames, 0u);
  ASSERT_GT(b.audioFrames, 0u);
  const Delivered both = Play(joined);
  EXPECT_EQ(both.pictures, a.pictures + b.pictures);
  EXPECT_EQ(both.audioFrames, a.audioFrames + b.audioFrames);
}

// The single-picture request reads the script's first recording through its
// own program, also while the worker plays the other recording's segment and
// after it stopped there.
TEST_P(SegmentsOfTwoRecordings, PictureRequestReadsTheFirstRecording) {
  const Recordings &r = GetParam();
  ASSERT_TRUE(RequireMedia(r.first));
  ASSERT_TRUE(RequireMedia(r.second));
  AppendSegment(Marker(MediaPath(r.first)), 0.5, 1.5);
  AppendSegment(Marker(MediaPath(r.second)), 1.0, 2.5);
  const std::string video = dir + "/video.bin";
  trellant::test::RunCapture("ffmpeg -v error -nostdin -y -i " + trellant::test::ShellQuote(MediaPath(r.first)) +
                             " -map 0:v:0 -c copy -f mpeg2video " + trellant::test::ShellQuote(video) + " 2>&1");
  const std::vector<BYTE> want = ReadFileBytes(video);
  ASSERT_FALSE(want.empty());
  // The stand-in takes the decoder's class for this test only.
  ASSERT_EQ(CallServer("StillDecoderStub.so", "DllRegisterServer"), S_OK);
  struct Unregister {
    ~Unregister() { CallServer("StillDecoderStub.so", "DllUnregisterServer"); }
  } unregister;
  AddSource(script);
  ConnectSinks();
  auto information = Query<IMpegInformation>(source, IID_IMpegInformation);
  ASSERT_TRUE(information);
  std::vector<BYTE> buffer(16 << 20);
  auto picture = [&] {
    DWORD size = static_cast<DWORD>(buffer.size());
    ASSERT_EQ(information->GetPicture(&size, buffer.data()), S_OK);
    ASSERT_GE(size, sizeof(StillStubReport));
    EXPECT_TRUE(std::equal(buffer.begin() + sizeof(StillStubReport), buffer.begin() + size, want.begin(), want.end()))
        << "the request did not read the first recording's video";
  };
  ASSERT_TRUE(SUCCEEDED(Run()));
  int requests = 0;
  for (bool ended = false; !ended && !HasFailure() && requests < 1000; ++requests) {
    picture();
    ended = true;
    for (harness::CTestSink *sink : sinks) ended = ended && sink->EndOfStreamCount() > 0;
  }
  ASSERT_TRUE(WaitForEnd());
  ASSERT_EQ(Stop(), S_OK);
  picture();
}

INSTANTIATE_TEST_SUITE_P(Scripts, SegmentsOfTwoRecordings,
                         ::testing::Values(Recordings{"SameRecording", "ts_one_program.ts", "ts_one_program.ts"},
                                           Recordings{"OtherProgramSecond", "ts_one_program.ts", "ts_other_program.ts"},
                                           Recordings{"OtherProgramFirst", "ts_other_program.ts", "ts_one_program.ts"}),
                         [](const ::testing::TestParamInfo<Recordings> &info) { return std::string(info.param.name); });

// Selecting a segment by whole seconds plays it as playback that runs into it
// from the segment before does: its start is a cut however it is reached,
// so the video bytes are the same, its first GOP marked or cut alike.
TEST_F(Scripts, SelectedSegmentPlaysAsPlaybackRunningIntoIt) {
  auto marker = Marker(media);
  AppendSegment(marker, 0.5, 1.5);
  AppendSegment(marker, 1.0, 2.5);
  AddSource(script);
  ConnectSinks();
  RunToEnd();
  const std::vector<BYTE> whole = Payload(sinks[0]);
  const size_t before = sinks[0]->SampleCount();

  std::vector<BYTE> second;
  ASSERT_NO_FATAL_FAILURE(PlaySegmentOneAgain(before, &second));

  ASSERT_GT(second.size(), 4u);
  EXPECT_TRUE(second[0] == 0 && second[1] == 0 && second[2] == 1 && second[3] == 0xB3);
  ASSERT_LT(second.size(), whole.size());
  const std::vector<BYTE> tail(whole.end() - static_cast<std::ptrdiff_t>(second.size()), whole.end());
  const std::vector<Gop> joined = Gops(tail);
  ASSERT_FALSE(joined.empty());
  EXPECT_TRUE(joined[0].closed || joined[0].broken);
  EXPECT_TRUE(second == tail);
}

// The pictures (type 1 I, 2 P, 3 B and temporal_reference) after each GOP
// header of a video stream, with the header's flags.
struct GopPictures {
  bool closed, broken;
  std::vector<std::pair<int, int>> pictures;
};
std::vector<GopPictures> ReadGopPictures(const std::vector<BYTE> &v) {
  std::vector<GopPictures> gops;
  for (size_t i = 0; i + 8 <= v.size(); ++i) {
    if (v[i] != 0 || v[i + 1] != 0 || v[i + 2] != 1) continue;
    if (v[i + 3] == 0xB8) gops.push_back({(v[i + 7] & 0x40) != 0, (v[i + 7] & 0x20) != 0, {}});
    if (v[i + 3] == 0 && !gops.empty())
      gops.back().pictures.emplace_back((v[i + 5] >> 3) & 7, (v[i + 4] << 2) | (v[i + 5] >> 6));
  }
  return gops;
}

// A segment's start cuts its open GOP: the B pictures shown before the I
// picture are left out, the rest numbered from 0 and the GOP closed, at the
// first segment's start and at the join when playback runs into them, and
// at a segment selected by a seek.
TEST_F(Scripts, CutsDropTheLeadingPicturesOfAnOpenGopHoweverTheSegmentIsReached) {
  ASSERT_TRUE(RequireMedia("ts_one_program.ts"));
  media = MediaPath("ts_one_program.ts");
  auto marker = Marker(media);
  AppendSegment(marker, 0.5, 1.5);
  AppendSegment(marker, 1.0, 2.5);
  AddSource(script);
  ConnectSinks();
  RunToEnd();
  const size_t before = sinks[0]->SampleCount();
  const std::vector<GopPictures> played = ReadGopPictures(Payload(sinks[0]));

  std::vector<BYTE> second;
  ASSERT_NO_FATAL_FAILURE(PlaySegmentOneAgain(before, &second));
  const std::vector<GopPictures> selected = ReadGopPictures(second);

  // As stored, the recording's GOPs after the first are open, each with an
  // I picture that follows two B pictures shown before it.
  const std::string es = dir + "/stored.m2v";
  trellant::test::RunCapture("ffmpeg -nostdin -v error -y -i " + trellant::test::ShellQuote(media) +
                             " -map 0:v:0 -c copy -f mpeg2video " + trellant::test::ShellQuote(es) + " 2>&1");
  const std::vector<GopPictures> stored = ReadGopPictures(ReadFileBytes(es));
  ASSERT_GE(stored.size(), 3u);
  for (size_t i = 1; i + 1 < stored.size(); ++i) {
    SCOPED_TRACE("stored GOP " + std::to_string(i));
    ASSERT_GE(stored[i].pictures.size(), 3u);
    EXPECT_FALSE(stored[i].closed);
    EXPECT_FALSE(stored[i].broken);
    EXPECT_EQ(stored[i].pictures[0], std::make_pair(1, 2));
    EXPECT_EQ(stored[i].pictures[1], std::make_pair(3, 0));
    EXPECT_EQ(stored[i].pictures[2], std::make_pair(3, 1));
  }

  // Played through: the first GOP and the one after the join, cut; selected:
  // the segment's first GOP cut the same way, and then every GOP as played.
  ASSERT_GE(selected.size(), 2u);
  ASSERT_GE(played.size(), selected.size() + 1);
  const GopPictures &join = played[played.size() - selected.size()];
  for (const GopPictures *cut : {&played[0], &join, &selected[0]}) {
    EXPECT_TRUE(cut->closed);
    EXPECT_FALSE(cut->broken);
    ASSERT_FALSE(cut->pictures.empty());
    EXPECT_EQ(cut->pictures[0], std::make_pair(1, 0));
    std::vector<int> references;
    for (const auto &[type, reference] : cut->pictures) references.push_back(reference);
    std::sort(references.begin(), references.end());
    for (size_t i = 0; i < references.size(); ++i) EXPECT_EQ(references[i], static_cast<int>(i));
  }
  EXPECT_EQ(join.pictures.size() + 2, stored[1].pictures.size());
  for (size_t i = 0; i < selected.size(); ++i) {
    const GopPictures &later = played[played.size() - selected.size() + i];
    EXPECT_EQ(later.pictures, selected[i].pictures);
    EXPECT_EQ(later.closed, selected[i].closed);
    EXPECT_FALSE(selected[i].broken);
  }
}

// Field-coded video: the cut at a segment's open GOP leaves out both fields
// of each leading B frame and keeps both fields of the I frame, numbered
// with the GOP's other frames; the segment decodes from its own pictures, a
// frame per field pair, and the script is as long as the frames it plays.
class FieldCodedCut : public Scripts, public ::testing::WithParamInterface<fieldcoded::Container> {};

TEST_P(FieldCodedCut, LeavesOutTheLeadingFramesOfAnOpenGop) {
  const fieldcoded::Fixture fixture{"top", fieldcoded::PalTopFirst()};
  media = fieldcoded::MakeFile(fixture, GetParam());
  ASSERT_FALSE(media.empty());
  const fieldcoded::Options &o = fixture.options;
  const int leading = o.distance - 1;  // B frames shown before each later GOP's I frame
  auto marker = Marker(media);
  AppendSegment(marker, 0.7, 1.7);
  AddSource(script);
  LONGLONG duration = 0;
  ASSERT_EQ(Query<IMediaSeeking>(source, IID_IMediaSeeking)->GetDuration(&duration), S_OK);
  ConnectSinks();
  RunToEnd();
  const std::vector<BYTE> video = Payload(sinks[0]);
  ASSERT_GT(video.size(), 4u);
  ASSERT_TRUE(video[0] == 0 && video[1] == 0 && video[2] == 1 && video[3] == 0xB3);

  // The pictures of the first GOP: (type, temporal_reference, picture_structure).
  std::vector<std::tuple<int, int, int>> first;
  int gops = 0;
  for (size_t i = 0; i + 8 <= video.size() && gops < 2; ++i) {
    if (video[i] != 0 || video[i + 1] != 0 || video[i + 2] != 1) continue;
    if (video[i + 3] == 0xB8) {
      if (++gops == 1) {
        EXPECT_TRUE(video[i + 7] & 0x40) << "the cut GOP is closed";
        EXPECT_FALSE(video[i + 7] & 0x20) << "and whole";
      }
    } else if (video[i + 3] == 0 && gops == 1) {
      int structure = 0;
      for (size_t j = i + 4; j + 7 < video.size() && !structure; ++j)
        if (video[j] == 0 && video[j + 1] == 0 && video[j + 2] == 1 && video[j + 3] == 0xB5 && (video[j + 4] >> 4) == 8)
          structure = video[j + 6] & 3;
      first.emplace_back((video[i + 5] >> 3) & 7, (video[i + 4] << 2) | (video[i + 5] >> 6), structure);
    }
  }
  ASSERT_EQ(first.size(), 2u * static_cast<size_t>(o.gop - leading));
  EXPECT_EQ(first[0], std::make_tuple(1, 0, 1));
  EXPECT_EQ(first[1], std::make_tuple(2, 0, 2));
  std::vector<int> references;
  for (size_t i = 0; i < first.size(); i += 2) {
    EXPECT_EQ(std::get<1>(first[i]), std::get<1>(first[i + 1])) << "fields of one frame";
    references.push_back(std::get<1>(first[i]));
  }
  std::sort(references.begin(), references.end());
  for (size_t i = 0; i < references.size(); ++i) EXPECT_EQ(references[i], static_cast<int>(i));

  // ffmpeg decodes every frame from the segment's own pictures.
  const std::string es = dir + "/cut.m2v";
  WriteFileBytes(es, video);
  int status = -1;
  const std::string errors = trellant::test::RunCapture(
      "ffmpeg -nostdin -v error -i " + trellant::test::ShellQuote(es) + " -f null - 2>&1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(errors, "");
  const int decoded = std::atoi(trellant::test::RunCapture("ffprobe -v error -count_frames -show_entries "
                                                           "stream=nb_read_frames -of csv=p=0 " +
                                                           trellant::test::ShellQuote(es))
                                    .c_str());
  size_t fields = 0;
  for (size_t i = 0; i + 3 < video.size(); ++i)
    fields += video[i] == 0 && video[i + 1] == 0 && video[i + 2] == 1 && video[i + 3] == 0;
  EXPECT_EQ(static_cast<size_t>(decoded) * 2, fields);
  // The script's duration leaves out the frames the cut drops.
  const double frame = 1e7 * (o.frameRateCode == 3 ? 1.0 / 25 : 1001.0 / 30000);
  EXPECT_NEAR(static_cast<double>(duration), decoded * frame, frame);
}

INSTANTIATE_TEST_SUITE_P(Containers, FieldCodedCut,
                         ::testing::Values(fieldcoded::Container::Program, fieldcoded::Container::Transport),
                         [](const ::testing::TestParamInfo<fieldcoded::Container> &info) {
                           return std::string(info.param == fieldcoded::Container::Program ? "Program" : "Transport");
                         });

// The byte position is asked for on the caller's thread while the worker
// moves from segment to segment and replaces the stream records: every answer
// lies on the script's byte timeline, and the two threads share no unguarded
// record (ThreadSanitizer watches this one).
TEST_F(Scripts, BytePositionWhileSegmentsChange) {
  auto marker = Marker(media);
  for (int i = 0; i < 4; ++i) AppendSegment(marker, 0.5 + 0.1 * i, 1.2 + 0.1 * i);
  AddSource(script);
  ConnectSinks();
  auto seeking = Query<IMediaSeeking>(source, IID_IMediaSeeking);
  ASSERT_EQ(seeking->SetTimeFormat(&TIME_FORMAT_BYTE), S_OK);
  LONGLONG length = 0;
  ASSERT_EQ(seeking->GetDuration(&length), S_OK);
  ASSERT_GT(length, 0);
  ASSERT_TRUE(SUCCEEDED(Run()));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int asked = 0;
  for (;;) {
    LONGLONG position = -1;
    ASSERT_EQ(seeking->GetCurrentPosition(&position), S_OK);
    EXPECT_GE(position, 0);
    EXPECT_LE(position, length);
    ++asked;
    bool all = true;
    for (harness::CTestSink *sink : sinks) all = all && sink->EndOfStreamCount() > 0;
    if (all) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "no end of stream";
  }
  ASSERT_EQ(Stop(), S_OK);
  EXPECT_GT(asked, 1);
}

TEST_F(Scripts, InputSelectionByWholeSeconds) {
  auto marker = Marker(media);
  AppendSegment(marker, 0.3, 1.0);
  AppendSegment(marker, 1.0, 2.0);
  AppendSegment(marker, 0.5, 2.5);
  auto segments = ReadScript(script);
  ASSERT_EQ(segments.size(), 3u);
  const LONGLONG start2 =
      ClockToRefTime(JoinedInputSpan(segments[0].pStreams, segments[0].dwStreamCount, true, false)) +
      ClockToRefTime(JoinedInputSpan(segments[1].pStreams, segments[1].dwStreamCount, false, false));
  FreeScript(&segments);
  AddSource(script);
  auto seeking = Query<IMediaSeeking>(source, IID_IMediaSeeking);
  LONGLONG value = 29000000;
  ASSERT_EQ(seeking->SetPositions(&value, 0x8400000A, nullptr, 0), S_OK);
  EXPECT_EQ(value, start2);
  // Past the last segment: nothing selected, the value stays.
  value = 50000000;
  ASSERT_EQ(seeking->SetPositions(&value, 0x84000002, nullptr, 0), S_OK);
  EXPECT_EQ(value, 50000000);
}

}  // namespace

namespace {

// ---- The script file's own operations -------------------------------------------------------------

TEST(KVTScriptFile, SpanUsesKnownTimesOnTheClock) {
  MPEGSTREAMINFO r[3];
  std::memset(r, 0, sizeof r);
  for (auto &x : r) x.llStartTime = x.llEndTime = -1;
  EXPECT_EQ(ComputeKVTSpan(r, 3), 0);  // nothing known
  r[0].llStartTime = 8589934000LL;     // just before the wrap
  r[0].llEndTime = 500;                // just after it
  r[1].llStartTime = 8589934100LL;
  r[2].llEndTime = 400;
  EXPECT_EQ(ComputeKVTSpan(r, 3), 500 + (1LL << 33) - 8589934000LL);
  r[0].llEndTime = r[2].llEndTime = -1;
  EXPECT_EQ(ComputeKVTSpan(r, 3), 0);  // no end known
}

TEST(KVTScriptFile, FailedWriteIsReportedAndTakenBack) {
  // /dev/full takes the seek and refuses every write.
  HANDLE file = CreateFileW(u"/dev/full", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no /dev/full";
  MPEGSTREAMINFO r;
  std::memset(&r, 0, sizeof r);
  InitMpegStreamInfo(&r, 0xE0, 0);
  EXPECT_TRUE(FAILED(AppendKVTRecord(file, u"/tmp/a.mpg", &r, 1)));
  CloseHandle(file);
}

TEST(KVTScriptFile, HeaderOnlyScriptLoadsNothing) {
  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  ASSERT_EQ(RegisterSource(), S_OK);
  char tmpl[] = "/tmp/nerithon-kvt-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string path = std::string(tmpl) + "/empty.kvt";
  HANDLE file = CreateKVTScript(W(path).c_str());
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseFile(file);
  EXPECT_TRUE(ReadFileBytes(path) == ExpectedHeader());
  {
    auto filter = Create<IBaseFilter>(CLSID_Nerithon, IID_IBaseFilter);
    EXPECT_EQ(Query<IFileSourceFilter>(filter, IID_IFileSourceFilter)->Load(W(path).c_str(), nullptr),
              static_cast<HRESULT>(0x80040503));
    EXPECT_TRUE(OutputPins(filter).empty());
  }
  // Removing from a header-only script deletes it.
  EXPECT_EQ(RemoveLastKVTRecord(W(path).c_str()), S_OK);
  EXPECT_FALSE(FileExists(path));
  trellant::test::RunCapture(std::string("rm -rf ") + tmpl);
  CoUninitialize();
}

}  // namespace

namespace {

// ---- broken_link at a join whose GOP header is split between two packets ------------------------------

void PutPackHeader(std::vector<BYTE> *out, LONGLONG scr) {
  const BYTE h[] = {0, 0, 1, 0xBA,
                    static_cast<BYTE>(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 3)),
                    static_cast<BYTE>(scr >> 20),
                    static_cast<BYTE>(((scr >> 12) & 0xF8) | 4 | ((scr >> 13) & 3)),
                    static_cast<BYTE>(scr >> 5),
                    static_cast<BYTE>(((scr << 3) & 0xF8) | 4),
                    1,
                    0x01, 0x89, 0xC3,  // mux rate 25,200 x 50 bytes/s, markers
                    0xF8};
  out->insert(out->end(), h, h + sizeof h);
}

void PutVideoPes(std::vector<BYTE> *out, const BYTE *data, size_t n, LONGLONG pts) {
  const size_t length = 3 + 5 + n;
  const BYTE h[] = {0, 0, 1, 0xE0, static_cast<BYTE>(length >> 8), static_cast<BYTE>(length), 0x81, 0x80, 5,
                    static_cast<BYTE>(0x21 | ((pts >> 29) & 0x0E)), static_cast<BYTE>(pts >> 22),
                    static_cast<BYTE>((pts >> 14) | 1), static_cast<BYTE>(pts >> 7), static_cast<BYTE>((pts << 1) | 1)};
  out->insert(out->end(), h, h + sizeof h);
  out->insert(out->end(), data, data + n);
}

class BrokenLink : public Scripts, public ::testing::WithParamInterface<int> {};

TEST_P(BrokenLink, SetInTheFirstGopOfTheJoinAcrossPackets) {
  ASSERT_TRUE(RequireMedia("mpeg2_progressive.m2v"));
  std::vector<BYTE> es = ReadFileBytes(MediaPath("mpeg2_progressive.m2v"));
  size_t gop = 0;
  while (gop + 8 < es.size() && !(es[gop] == 0 && es[gop + 1] == 0 && es[gop + 2] == 1 && es[gop + 3] == 0xB8)) ++gop;
  ASSERT_LT(gop + 8, es.size());
  es[gop + 7] &= ~0x60;  // an open GOP without broken_link
  // Packets of 2,000 bytes, but the first one ends inside the GOP header.
  std::vector<size_t> cuts = {gop + static_cast<size_t>(GetParam())};
  while (cuts.back() + 2000 < es.size()) cuts.push_back(cuts.back() + 2000);
  cuts.push_back(es.size());
  std::vector<BYTE> ps;
  size_t from = 0;
  LONGLONG clock = 90000;
  for (size_t cut : cuts) {
    PutPackHeader(&ps, clock);
    PutVideoPes(&ps, es.data() + from, cut - from, clock + 9000);
    from = cut;
    clock += 1800;
  }
  const BYTE end[] = {0, 0, 1, 0xB9};
  ps.insert(ps.end(), end, end + 4);
  const std::string file = dir + "/split.mpg";
  WriteFileBytes(file, ps);

  // Two unmarked segments of the whole file: the output's start and one join,
  // both at the file's first GOP.
  auto marker = Marker(file);
  ASSERT_EQ(Control(marker, MPEGCTRL_PROPERTY_APPEND_SEGMENT, script), S_OK);
  ASSERT_EQ(Control(marker, MPEGCTRL_PROPERTY_APPEND_SEGMENT, script), S_OK);
  AddSource(script);
  ConnectSinks();
  ASSERT_EQ(sinks.size(), 1u);
  RunToEnd();
  std::vector<BYTE> joined = es;
  joined[gop + 7] |= 0x20;
  std::vector<BYTE> want = joined;
  want.insert(want.end(), joined.begin(), joined.end());
  const std::vector<BYTE> got = Payload(sinks[0]);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// 3: the start code split 3/1; 6: the flag byte in the next packet.
INSTANTIATE_TEST_SUITE_P(Splits, BrokenLink, ::testing::Values(3, 6));

}  // namespace
