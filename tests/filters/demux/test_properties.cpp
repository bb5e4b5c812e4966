// Calvadex's property sets: the control set, the input records and input
// selection, the stream pins' marked record, the attributes of every sample,
// and edit scripts that Nerithon plays.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include "../mux/join_timing_oracle.h"
#include "demux_test_support.h"
#include "stream/Clock33.h"
#include "stream/FileWrappers.h"
#include "stream/KVTScriptFile.h"

using namespace demuxtest;

namespace {

// A sink that reads the eight PROPSETID_MpegSampleInfo attributes of every sample.
class CAttributeSink;
class CAttributeSinkPin : public CBaseInputPin {
 public:
  CAttributeSinkPin(CAttributeSink *filter, CCritSec *lock, HRESULT *phr);
  HRESULT CheckMediaType(const CMediaType *) override { return S_OK; }
  HRESULT GetMediaType(int, CMediaType *) override { return VFW_S_NO_MORE_ITEMS; }
  STDMETHODIMP Receive(IMediaSample *sample) override;
  STDMETHODIMP EndOfStream() override;

 private:
  CAttributeSink *m_pSink;
};

struct StampedSample {
  LONGLONG position;  // slots 0, 1
  LONGLONG time;      // slots 4, 5
  HRESULT result;     // the first failing Get, or S_OK
  bool hasTime;
  REFERENCE_TIME start;
  std::vector<BYTE> head;
};

class CAttributeSink : public CBaseFilter {
 public:
  CAttributeSink() : CBaseFilter("attribute sink", nullptr, &m_lock, GUID_NULL), m_pin(this, &m_lock, &m_hr) {
    m_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~CAttributeSink() override { CloseHandle(m_done); }
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  IPin *Pin() { return &m_pin; }
  void Add(const StampedSample &s) {
    std::lock_guard<std::mutex> lock(m_dataLock);
    samples.push_back(s);
  }
  void Done() { SetEvent(m_done); }
  bool WaitDone(DWORD ms = 30000) { return WaitForSingleObject(m_done, ms) == WAIT_OBJECT_0; }
  std::vector<StampedSample> samples;

 private:
  CCritSec m_lock;
  HRESULT m_hr = S_OK;
  CAttributeSinkPin m_pin;
  std::mutex m_dataLock;
  HANDLE m_done;
};

CAttributeSinkPin::CAttributeSinkPin(CAttributeSink *filter, CCritSec *lock, HRESULT *phr)
    : CBaseInputPin("attribute sink pin", filter, lock, phr, u"In"), m_pSink(filter) {}

STDMETHODIMP CAttributeSinkPin::Receive(IMediaSample *sample) {
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  StampedSample s{};
  s.result = S_OK;
  DWORD slots[8] = {};
  auto props = Query<IKsPropertySet>(sample, IID_IKsPropertySet);
  if (!props) s.result = E_NOINTERFACE;
  for (DWORD i = 0; props && i < 8; ++i) {
    DWORD returned = 0;
    const HRESULT got = props->Get(PROPSETID_MpegSampleInfo, i, nullptr, 0, &slots[i], 4, &returned);
    if (got != S_OK && s.result == S_OK) s.result = got;
  }
  s.position = static_cast<LONGLONG>((static_cast<ULONGLONG>(slots[1]) << 32) | slots[0]);
  s.time = static_cast<LONGLONG>((static_cast<ULONGLONG>(slots[5]) << 32) | slots[4]);
  REFERENCE_TIME stop = 0;
  s.hasTime = sample->GetTime(&s.start, &stop) == S_OK;
  BYTE *data = nullptr;
  sample->GetPointer(&data);
  s.head.assign(data, data + std::min<LONG>(4, sample->GetActualDataLength()));
  m_pSink->Add(s);
  return S_OK;
}

STDMETHODIMP CAttributeSinkPin::EndOfStream() {
  m_pSink->Done();
  return S_OK;
}

class PropertyTest : public DemuxTest {};

// Every sample carries its byte position in its input's file and its time
// from that input's origin; the sample times run on across the join.
TEST_F(PropertyTest, SamplesCarryPositionAndTimeOfTheirInput) {
  ASSERT_TRUE(Require("svcd.mpg"));
  const std::string file = MediaPath("svcd.mpg");
  const LONGLONG size = static_cast<LONGLONG>(ReadFile(file).size());
  DemuxGraph g;
  ASSERT_EQ(S_OK, g.AddInput(file));
  ASSERT_EQ(S_OK, g.AddInput(file));
  auto *sink = new CAttributeSink;
  CComPtr<IBaseFilter> sinkRef(sink);
  ASSERT_EQ(S_OK, g.graph->AddFilter(sink, u"Attributes"));
  ASSERT_EQ(S_OK, g.graph->ConnectDirect(g.Outputs()[0], sink->Pin(), nullptr));
  ASSERT_EQ(S_OK, g.Run());
  ASSERT_TRUE(sink->WaitDone());
  g.control->Stop();

  // The video stream's packet positions (ffprobe) are where its samples start.
  const std::vector<LONGLONG> positions = PacketTimes(file, "v:0", "pos");
  ASSERT_FALSE(positions.empty());
  const std::vector<StampedSample> &samples = sink->samples;
  ASSERT_GT(samples.size(), 4u);
  int joins = 0, withoutTime = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const StampedSample &s = samples[i];
    ASSERT_EQ(S_OK, s.result) << "sample " << i;
    EXPECT_GE(s.position, 0);
    EXPECT_LT(s.position, size);
    if (i > 0 && s.position < samples[i - 1].position) ++joins;
    if (s.time == MPEGSAMPLE_NO_TIME) {
      ++withoutTime;
      EXPECT_FALSE(s.hasTime);
    } else {
      EXPECT_GE(s.time, 0);
      EXPECT_LT(s.time, 100000000);  // within the input, not the joined timeline
    }
    if (i > 0 && s.hasTime && samples[i - 1].hasTime) EXPECT_GE(s.start, samples[i - 1].start - 10000000);
  }
  EXPECT_EQ(1, joins);  // the positions start again in the second input
  EXPECT_GT(withoutTime, 0);
  // The first sample of each input begins with a sequence header.
  EXPECT_EQ((std::vector<BYTE>{0, 0, 1, 0xB3}), samples.front().head);
  for (size_t i = 1; i < samples.size(); ++i)
    if (samples[i].position < samples[i - 1].position)
      EXPECT_EQ((std::vector<BYTE>{0, 0, 1, 0xB3}), samples[i].head);
  // The join's samples are later than the first input's on the sample clock.
  LONGLONG lastFirst = -1, firstSecond = -1;
  for (size_t i = 0, input = 0; i < samples.size(); ++i) {
    if (i > 0 && samples[i].position < samples[i - 1].position) input = 1;
    if (!samples[i].hasTime) continue;
    if (input == 0) lastFirst = samples[i].start;
    if (input == 1 && firstSecond < 0) firstSecond = samples[i].start;
  }
  EXPECT_GT(firstSecond, lastFirst);
}

TEST_F(PropertyTest, ControlSetAnswersItsIds) {
  ASSERT_TRUE(Require("svcd.mpg"));
  DemuxGraph g;
  ASSERT_EQ(S_OK, g.AddInput(MediaPath("svcd.mpg")));
  ASSERT_EQ(S_OK, g.AddInput(MediaPath("svcd.mpg")));
  IKsPropertySet *p = g.props;
  DWORD returned = 0, value = 0;
  BYTE flag = 0;
  // Size queries and short buffers.
  EXPECT_EQ(S_OK, p->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_SEGMENT_COUNT, nullptr, 0, nullptr, 0,
                         &returned));
  EXPECT_EQ(4u, returned);
  EXPECT_EQ(S_OK, p->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_SEGMENT_COUNT, nullptr, 0, &value, 4,
                         &returned));
  EXPECT_EQ(3u, value);
  EXPECT_EQ(E_POINTER, p->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_SEGMENT_COUNT, nullptr, 0, &value, 2,
                              &returned));
  EXPECT_EQ(E_POINTER, p->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_CONTAINER_TYPE, nullptr, 0, nullptr, 0,
                              &returned));
  EXPECT_EQ(S_OK, p->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_SEEK_START_END, nullptr, 0, &flag, 1,
                         &returned));
  EXPECT_EQ(1, flag);
  EXPECT_EQ(S_OK, p->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_ALL_STREAMS, nullptr, 0, &flag, 1, &returned));
  EXPECT_EQ(0, flag);
  flag = 1;
  EXPECT_EQ(S_OK, p->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_ALL_STREAMS, nullptr, 0, &flag, 1));
  EXPECT_EQ(E_POINTER, p->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_ALL_STREAMS, nullptr, 0, &flag, 0));
  flag = 0;
  EXPECT_EQ(S_OK, p->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_ALL_STREAMS, nullptr, 0, &flag, 1, &returned));
  EXPECT_EQ(1, flag);
  // Disc compliance: an SVCD program stream.
  EXPECT_EQ(S_OK, p->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_DISC_COMPLIANCE, nullptr, 0, &value, 4,
                         &returned));
  // Ids and sets it does not answer.
  for (DWORD id : {0u, 2u, 5u, 18u, 21u})
    EXPECT_EQ(E_PROP_ID_UNSUPPORTED,
              p->Get(PROPSETID_MpegFilterControl, id, nullptr, 0, &value, 4, &returned))
        << id;
  EXPECT_EQ(E_POINTER, p->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_REMOVE_LAST_SEGMENT, nullptr, 0, nullptr, 0));
  EXPECT_EQ(E_PROP_ID_UNSUPPORTED,
            p->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_REMOVE_LAST_SEGMENT, nullptr, 0, &value, 4));
  EXPECT_EQ(E_PROP_SET_UNSUPPORTED, p->Get(PROPSETID_MpegStreamPin, 0, nullptr, 0, &value, 4, &returned));
  EXPECT_EQ(E_PROP_SET_UNSUPPORTED, p->Set(PROPSETID_MpegDemuxInput, 0, nullptr, 0, &value, 4));
  // QuerySupported answers for what is implemented only.
  DWORD support = 0;
  EXPECT_EQ(S_OK, p->QuerySupported(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_SEGMENT_COUNT, &support));
  EXPECT_EQ(static_cast<DWORD>(KSPROPERTY_SUPPORT_GET), support);
  EXPECT_EQ(S_OK, p->QuerySupported(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_APPEND_SEGMENT, &support));
  EXPECT_EQ(static_cast<DWORD>(KSPROPERTY_SUPPORT_SET), support);
  for (DWORD id : {0u, 2u, 5u, 8u, 18u})
    EXPECT_EQ(E_PROP_ID_UNSUPPORTED, p->QuerySupported(PROPSETID_MpegFilterControl, id, &support)) << id;
  EXPECT_EQ(E_PROP_SET_UNSUPPORTED, p->QuerySupported(PROPSETID_MpegStreamPin, 0, &support));
  // No property page.
  auto pages = Query<ISpecifyPropertyPages>(g.demux, IID_ISpecifyPropertyPages);
  CAUUID uuids{};
  ASSERT_EQ(S_OK, pages->GetPages(&uuids));
  EXPECT_EQ(0u, uuids.cElems);
  // Neither a file source nor the information interface.
  EXPECT_FALSE(Query<IFileSourceFilter>(g.demux, IID_IFileSourceFilter));
  EXPECT_FALSE(Query<IUnknown>(g.demux, IID_IMpegInformation));
}

// "File in use" compares whole path components, case and all; an input is
// selected by its file name.
TEST_F(PropertyTest, FileInUseAndInputSelection) {
  ASSERT_TRUE(Require("svcd.mpg"));
  const std::string a = dir + "/clips/a.mpg", b = dir + "/clips/b.mpg";
  RunCapture("mkdir -p " + ShellQuote(dir + "/clips") + " && cp " + ShellQuote(MediaPath("svcd.mpg")) + " " +
             ShellQuote(a) + " && cp " + ShellQuote(MediaPath("svcd.mpg")) + " " + ShellQuote(b));
  DemuxGraph g;
  ASSERT_EQ(S_OK, g.AddInput(a));
  ASSERT_EQ(S_OK, g.AddInput(b));
  auto inUse = [&](const std::string &path) {
    std::u16string wide = Utf8ToWide(path);
    BYTE result = 0xFF;
    DWORD returned = 0;
    const HRESULT hr = g.props->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_FILE_IN_USE,
                                    const_cast<char16_t *>(wide.c_str()),
                                    static_cast<DWORD>((wide.size() + 1) * 2), &result, 1, &returned);
    return hr == S_OK ? static_cast<int>(result) : -1;
  };
  EXPECT_EQ(1, inUse(a));
  EXPECT_EQ(1, inUse(b));
  EXPECT_EQ(1, inUse(dir + "/clips"));
  EXPECT_EQ(1, inUse(dir + "/clips/"));
  EXPECT_EQ(1, inUse(dir));
  EXPECT_EQ(0, inUse(dir + "/clips/c.mpg"));
  EXPECT_EQ(0, inUse(dir + "/cli"));        // not a whole component
  EXPECT_EQ(0, inUse(dir + "/CLIPS/a.mpg"));  // another file here
  EXPECT_EQ(0, inUse(a + "x"));
  DWORD returned = 0;
  BYTE result = 0;
  EXPECT_EQ(E_POINTER, g.props->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_FILE_IN_USE, nullptr, 0, &result,
                                    1, &returned));

  auto select = [&](const std::string &path) {
    std::u16string wide = Utf8ToWide(path);
    return g.props->Set(PROPSETID_MpegDemuxInput, MPEGDEMUX_PROPERTY_SELECT_INPUT, nullptr, 0,
                        const_cast<char16_t *>(wide.c_str()), static_cast<DWORD>((wide.size() + 1) * 2));
  };
  EXPECT_EQ(S_OK, select(b));
  DWORD current = 99;
  EXPECT_EQ(S_OK, g.GetDword(MPEGCTRL_PROPERTY_CURRENT_INPUT, &current));
  EXPECT_EQ(1u, current);
  EXPECT_EQ(S_OK, select(b));  // already current
  EXPECT_EQ(E_FAIL, select(dir + "/clips/A.mpg"));
  EXPECT_EQ(S_OK, select(a));
  EXPECT_EQ(S_OK, g.GetDword(MPEGCTRL_PROPERTY_CURRENT_INPUT, &current));
  EXPECT_EQ(0u, current);

  // A path that does not end within the caller's bytes is refused, never read past them.
  const std::u16string wide = Utf8ToWide(b);
  std::unique_ptr<char16_t[]> unterminated(new char16_t[wide.size()]);
  std::memcpy(unterminated.get(), wide.data(), wide.size() * 2);
  const DWORD bytes = static_cast<DWORD>(wide.size() * 2);
  EXPECT_EQ(E_INVALIDARG, g.props->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_FILE_IN_USE,
                                       unterminated.get(), bytes, &result, 1, &returned));
  EXPECT_EQ(E_INVALIDARG, g.props->Set(PROPSETID_MpegDemuxInput, MPEGDEMUX_PROPERTY_SELECT_INPUT, nullptr, 0,
                                       unterminated.get(), bytes));
  EXPECT_EQ(E_INVALIDARG, g.props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_APPEND_SEGMENT, nullptr, 0,
                                       unterminated.get(), bytes));
  EXPECT_EQ(S_OK, g.GetDword(MPEGCTRL_PROPERTY_CURRENT_INPUT, &current));
  EXPECT_EQ(0u, current);
}

// Marks belong to the input they were taken on: once another input is
// current, an append writes that input's name with the whole of it.
TEST_F(PropertyTest, MarksGoWithAChangeOfInput) {
  ASSERT_TRUE(Require("dvd_ac3.vob"));
  const std::string first = MediaPath("dvd_ac3.vob"), second = dir + "/shorter.vob", script = dir + "/s.kvt";
  ASSERT_TRUE(Remux(first, "-t 1.2 -c copy -f vob", second));
  DemuxGraph g;
  ASSERT_EQ(S_OK, g.AddInput(first));
  ASSERT_EQ(S_OK, g.AddInput(second));
  LONGLONG value = 15000000;  // half way into the first input
  ASSERT_EQ(S_OK, g.seeking->SetPositions(&value, AM_SEEKING_AbsolutePositioning, nullptr, 0));
  ASSERT_EQ(S_OK, g.props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_MARK_IN_OUT, nullptr, 0, nullptr, 1));
  ASSERT_EQ(S_OK, g.SeekToInput(1));
  ASSERT_EQ(S_OK, g.AppendTo(script));
  // No marked record is left to report.
  MPEGSTREAMINFO marked{};
  DWORD returned = 0;
  ASSERT_EQ(S_OK, g.GetMarked(0, &marked, &returned));
  EXPECT_EQ(0u, marked.dwStreamId);
  // Nerithon plays the script: the whole second file.
  CComPtr<IBaseFilter> source;
  ASSERT_NO_FATAL_FAILURE(LoadNerithon(script, source));
  LONGLONG scriptDuration = 0, secondDuration = 0;
  ASSERT_EQ(S_OK, Query<IMediaSeeking>(source, IID_IMediaSeeking)->GetDuration(&scriptDuration));
  CComPtr<IBaseFilter> alone;
  ASSERT_NO_FATAL_FAILURE(LoadNerithon(second, alone));
  ASSERT_EQ(S_OK, Query<IMediaSeeking>(alone, IID_IMediaSeeking)->GetDuration(&secondDuration));
  EXPECT_NEAR(static_cast<double>(secondDuration), static_cast<double>(scriptDuration), 1e6);
}

// An out point before the in point, or at it, is refused at the append and
// writes no script; in order, the segment is appended.
TEST_F(PropertyTest, ReversedAndEmptyMarksAreNotAppended) {
  ASSERT_TRUE(Require("dvd_25_11s.vob"));
  struct {
    const char *name;
    double in, out;  // seconds
    HRESULT markOut, append;
    bool written;  // the script exists after the append
  } cases[] = {
      {"reversed", 4.7, 1.3, S_OK, KVT_E_MARKS_REVERSED, false},
      {"out at the in point", 4.7, 4.7, S_OK, KVT_E_SEGMENT_EMPTY, false},
      {"in order", 1.3, 4.7, S_OK, S_OK, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = dir + "/" + c.name + ".kvt";
    DemuxGraph g;
    ASSERT_EQ(S_OK, g.AddInput(MediaPath("dvd_25_11s.vob")));
    LONGLONG value = static_cast<LONGLONG>(c.in * 1e7);
    ASSERT_EQ(S_OK, g.seeking->SetPositions(&value, AM_SEEKING_AbsolutePositioning, nullptr, 0));
    ASSERT_EQ(S_OK, g.props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_MARK_IN_OUT, nullptr, 0, nullptr, 0));
    value = static_cast<LONGLONG>(c.out * 1e7);
    ASSERT_EQ(S_OK, g.seeking->SetPositions(&value, AM_SEEKING_AbsolutePositioning, nullptr, 0));
    BYTE unused = 0;
    EXPECT_EQ(c.markOut,
              g.props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_MARK_IN_OUT, nullptr, 0, &unused, 0));
    EXPECT_EQ(c.append, g.AppendTo(script));
    std::ifstream written(script);
    EXPECT_EQ(c.written, written.good());
  }
}

// The input pins' records: read, replaced, refused for a stream the filter
// does not have; a replaced end shortens the input's duration.
TEST_F(PropertyTest, InputRecordsReadAndWritten) {
  ASSERT_TRUE(Require("svcd.mpg"));
  DemuxGraph g;
  ASSERT_EQ(S_OK, g.AddInput(MediaPath("svcd.mpg")));
  CComPtr<IPin> in = Pins(g.demux, PINDIR_INPUT)[0];
  auto props = Query<IKsPropertySet>(in, IID_IKsPropertySet);
  ASSERT_TRUE(props);
  DWORD support = 0;
  EXPECT_EQ(S_OK, props->QuerySupported(PROPSETID_MpegDemuxInput, MPEGDEMUX_PROPERTY_SEGMENT_RECORD, &support));
  EXPECT_EQ(3u, support);
  DWORD index = 0, returned = 0;
  MPEGSTREAMINFO record{};
  ASSERT_EQ(S_OK, props->Get(PROPSETID_MpegDemuxInput, MPEGDEMUX_PROPERTY_SEGMENT_RECORD, &index, 4, &record,
                             sizeof(record), &returned));
  EXPECT_EQ(sizeof(MPEGSTREAMINFO), returned);
  EXPECT_EQ(0x1E0u, record.dwStreamId);
  EXPECT_GE(record.llStartTime, 0);
  EXPECT_GT(record.llEndTime, record.llStartTime);
  index = 5;
  MPEGSTREAMINFO none{};
  EXPECT_EQ(E_INVALIDARG, props->Get(PROPSETID_MpegDemuxInput, MPEGDEMUX_PROPERTY_SEGMENT_RECORD, &index, 4, &none,
                                     sizeof(none), &returned));
  EXPECT_EQ(E_INVALIDARG, props->Get(PROPSETID_MpegDemuxInput, MPEGDEMUX_PROPERTY_SEGMENT_RECORD, &index, 2, &none,
                                     sizeof(none), &returned));

  LONGLONG before = 0, after = 0;
  ASSERT_EQ(S_OK, g.seeking->GetDuration(&before));
  // Every stream ends one second earlier: so does the input.
  MPEGSTREAMINFO shorter = record;
  for (DWORD i = 0; i < 2; ++i) {
    MPEGSTREAMINFO r{};
    ASSERT_EQ(S_OK, props->Get(PROPSETID_MpegDemuxInput, MPEGDEMUX_PROPERTY_SEGMENT_RECORD, &i, 4, &r, sizeof(r),
                               &returned));
    ASSERT_GE(r.llEndTime, 0) << i;
    r.llEndTime = WrapClock33(r.llEndTime - 90000);
    EXPECT_EQ(S_OK, props->Set(PROPSETID_MpegDemuxInput, MPEGDEMUX_PROPERTY_SEGMENT_RECORD, nullptr, 0, &r,
                               sizeof(r)));
    if (i == 0) shorter = r;
    FreeMpegStreamInfo(&r);
  }
  ASSERT_EQ(S_OK, g.seeking->GetDuration(&after));
  EXPECT_NEAR(static_cast<double>(before - 10000000), static_cast<double>(after), 2);
  // A stream the filter does not have: refused, nothing changes.
  MPEGSTREAMINFO foreign = record;
  foreign.dwStreamId = 0x1E5;
  EXPECT_EQ(E_FAIL, props->Set(PROPSETID_MpegDemuxInput, MPEGDEMUX_PROPERTY_SEGMENT_RECORD, nullptr, 0, &foreign,
                               sizeof(foreign)));
  index = 2;
  EXPECT_EQ(E_INVALIDARG, props->Get(PROPSETID_MpegDemuxInput, MPEGDEMUX_PROPERTY_SEGMENT_RECORD, &index, 4, &none,
                                     sizeof(none), &returned));
  EXPECT_EQ(E_POINTER, props->Set(PROPSETID_MpegDemuxInput, MPEGDEMUX_PROPERTY_SEGMENT_RECORD, nullptr, 0, &shorter,
                                  50));
  FreeMpegStreamInfo(&record);
}

// Marks in the second of two inputs, appended to an edit script: Nerithon
// loads the script and plays the marked part; the stream pins report the
// marked records.
TEST_F(PropertyTest, AppendWritesAScriptThatNerithonPlays) {
  ASSERT_TRUE(Require("svcd.mpg"));
  const std::string file = MediaPath("svcd.mpg"), script = dir + "/joined.kvt", out = dir + "/script.mpg";
  DemuxGraph g;
  ASSERT_EQ(S_OK, g.AddInput(file));
  ASSERT_EQ(S_OK, g.AddInput(file));
  LONGLONG total = 0;
  ASSERT_EQ(S_OK, g.seeking->GetDuration(&total));
  const LONGLONG duration = total / 2;
  // Mark in half way into the second input, out at its end.
  LONGLONG value = duration + duration / 2;
  ASSERT_EQ(S_OK, g.seeking->SetPositions(&value, AM_SEEKING_AbsolutePositioning, nullptr, 0));
  const LONGLONG markIn = value - duration;
  ASSERT_EQ(S_OK, g.props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_MARK_IN_OUT, nullptr, 0, nullptr, 1));
  const std::u16string wide = Utf8ToWide(script);
  ASSERT_EQ(S_OK, g.AppendTo(script));
  // The video pin reports the marked record.
  auto pinProps = Query<IKsPropertySet>(g.Outputs()[0], IID_IKsPropertySet);
  MPEGSTREAMINFO marked{};
  DWORD returned = 0;
  ASSERT_EQ(S_OK, g.GetMarked(0, &marked, &returned));
  EXPECT_EQ(sizeof(MPEGSTREAMINFO), returned);
  EXPECT_GT(marked.llFirstPackPos, 0);
  EXPECT_GT(marked.llLastPackPos, marked.llFirstPackPos);
  FreeMpegStreamInfo(&marked);
  EXPECT_EQ(E_INVALIDARG, pinProps->Get(PROPSETID_MpegStreamPin, MPEGPIN_PROPERTY_MARKED_STREAM_INFO, nullptr, 0,
                                        &marked, 10, &returned));

  // Nerithon plays the script through Bendimar into a file.
  CComPtr<IGraphBuilder> graph;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                   reinterpret_cast<void **>(&graph)));
  CComPtr<IBaseFilter> source, mux, writer;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Nerithon, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void **>(&source)));
  ASSERT_EQ(S_OK, graph->AddFilter(source, u"Source"));
  ASSERT_EQ(S_OK, Query<IFileSourceFilter>(source, IID_IFileSourceFilter)->Load(wide.c_str(), nullptr));
  auto sourceProps = Query<IKsPropertySet>(source, IID_IKsPropertySet);
  DWORD segments = 0;
  ASSERT_EQ(S_OK, sourceProps->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_SEGMENT_COUNT, nullptr, 0,
                                   &segments, 4, &returned));
  EXPECT_EQ(1u, segments);
  LONGLONG scriptDuration = 0;
  ASSERT_EQ(S_OK, Query<IMediaSeeking>(source, IID_IMediaSeeking)->GetDuration(&scriptDuration));
  EXPECT_NEAR(static_cast<double>(duration - markIn), static_cast<double>(scriptDuration), 1e7);
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Bendimar, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void **>(&mux)));
  ASSERT_EQ(S_OK, graph->AddFilter(mux, u"Mux"));
  int connected = 0;
  for (CComPtr<IPin> &pin : Pins(source, PINDIR_OUTPUT))
    if (SUCCEEDED(graph->ConnectDirect(pin, FilterPin(mux, PINDIR_INPUT, connected), nullptr))) ++connected;
  ASSERT_EQ(2, connected);
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void **>(&writer)));
  ASSERT_EQ(S_OK, graph->AddFilter(writer, u"Writer"));
  ASSERT_EQ(S_OK, Query<IFileSinkFilter>(writer, IID_IFileSinkFilter)->SetFileName(Utf8ToWide(out).c_str(), nullptr));
  ASSERT_EQ(S_OK, graph->ConnectDirect(muxtest::FindPin(mux, u"Mpeg Packet Out"), FilterPin(writer, PINDIR_INPUT),
                                       nullptr));
  auto control = Query<IMediaControl>(graph, IID_IMediaControl);
  auto events = Query<IMediaEvent>(graph, IID_IMediaEvent);
  ASSERT_EQ(S_OK, control->Run());
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  while (events->GetEvent(&code, &p1, &p2, 30000) == S_OK) {
    events->FreeEventParams(code, p1, p2);
    if (code == EC_COMPLETE || code == EC_ERRORABORT) break;
  }
  control->Stop();
  EXPECT_EQ(EC_COMPLETE, code);
  const int whole = CountFrames(file), played = CountFrames(out);
  EXPECT_GT(played, whole / 4);
  EXPECT_LT(played, whole * 3 / 4);
  EXPECT_EQ("", muxtest::DecodeErrors(out));
}


// Marks whose in and out points lie in different inputs: the append writes
// every input's part between them, a segment per input (the first from the
// in point to its end, those between whole, the last from its start to the
// out point), and Nerithon plays them one after another. An out point in an
// input before the in point's is refused, and nothing is written.
TEST_F(PropertyTest, MarksAcrossInputsWriteEveryInputsPart) {
  ASSERT_TRUE(Require("dvd_25_7s.vob"));
  ASSERT_TRUE(Require("dvd_25_11s.vob"));
  const std::string seven = MediaPath("dvd_25_7s.vob"), eleven = MediaPath("dvd_25_11s.vob");
  struct {
    const char *name;
    std::vector<std::string> inputs;
    double in, out;  // seconds on the joined timeline
    HRESULT append;
    size_t segments;  // written (0: none)
  } cases[] = {
      {"two inputs", {seven, eleven}, 1.0, 16.0, S_OK, 2},
      {"two inputs, short", {seven, eleven}, 5.0, 9.0, S_OK, 2},
      {"three inputs", {seven, eleven, seven}, 5.0, 21.0, S_OK, 3},
      {"out before in", {seven, eleven}, 9.0, 5.0, KVT_E_MARKS_REVERSED, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = dir + "/" + std::to_string(&c - cases) + ".kvt";
    const std::string out = dir + "/" + std::to_string(&c - cases) + ".vob";
    std::vector<LONGLONG> durations;  // each input's on the joined timeline
    LONGLONG in = 0, marked = 0;
    {
      DemuxGraph g;
      for (const std::string &file : c.inputs) ASSERT_EQ(S_OK, g.AddInput(file));
      // Where each input begins: a seek to its start answers it.
      std::vector<LONGLONG> starts;
      for (size_t n = 0; n < c.inputs.size(); ++n) {
        LONGLONG value = static_cast<LONGLONG>(n) * 10000000;
        ASSERT_EQ(S_OK, g.seeking->SetPositions(&value, MPEG_SEEKING_Private | MPEG_SEEKING_InputPosition |
                                                            AM_SEEKING_RelativePositioning, nullptr, 0));
        starts.push_back(value);
      }
      LONGLONG total = 0;
      ASSERT_EQ(S_OK, g.seeking->GetDuration(&total));
      starts.push_back(total);
      for (size_t n = 0; n < c.inputs.size(); ++n) durations.push_back(starts[n + 1] - starts[n]);
      // In with the other end reset, then out (as a first mark and a second).
      LONGLONG value = static_cast<LONGLONG>(c.in * 1e7);
      ASSERT_EQ(S_OK, g.seeking->SetPositions(&value, AM_SEEKING_AbsolutePositioning, nullptr, 0));
      in = value;
      ASSERT_EQ(S_OK, g.props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_MARK_IN_OUT, nullptr, 0, nullptr, 1));
      value = static_cast<LONGLONG>(c.out * 1e7);
      ASSERT_EQ(S_OK, g.seeking->SetPositions(&value, AM_SEEKING_AbsolutePositioning, nullptr, 0));
      marked = value - in;
      BYTE unused = 0;
      ASSERT_EQ(S_OK, g.props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_MARK_IN_OUT, nullptr, 0, &unused, 0));
      EXPECT_EQ(c.append, g.AppendTo(script));
    }
    std::ifstream written(script);
    ASSERT_EQ(c.segments > 0, written.good());
    if (c.segments == 0) continue;

    // The script: a segment per input crossed, each of its own file.
    HANDLE file = CheckKVTFileHead(Utf8ToWide(script).c_str());
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    std::vector<std::string> paths;
    for (;;) {
      MPEGSTREAMS segment{};
      DWORD count = 0;
      const HRESULT hr = ReadKVTRecord(file, &segment, &count);
      if (hr != S_OK) break;
      paths.push_back(segment.pwszPath ? WideToUtf8(segment.pwszPath) : std::string());
      FreeMpegStreams(&segment);
    }
    CloseFile(file);
    std::vector<std::string> crossed;
    LONGLONG begins = 0;
    for (size_t n = 0; n < c.inputs.size(); ++n) {
      if (begins + durations[n] > in && begins < in + marked) crossed.push_back(c.inputs[n]);
      begins += durations[n];
    }
    EXPECT_EQ(c.segments, crossed.size());
    EXPECT_EQ(crossed, paths);

    // Nerithon plays the marked range: as long as it, give or take the GOPs
    // at its ends, and every picture whole.
    CComPtr<IBaseFilter> source;
    ASSERT_NO_FATAL_FAILURE(LoadNerithon(script, source));
    LONGLONG scriptDuration = 0;
    ASSERT_EQ(S_OK, Query<IMediaSeeking>(source, IID_IMediaSeeking)->GetDuration(&scriptDuration));
    EXPECT_NEAR(marked * 1e-7, scriptDuration * 1e-7, 0.7) << "the script plays another length than the marks hold";
    ASSERT_NO_FATAL_FAILURE(WriteDvdFrom(source, out));
    EXPECT_NEAR(marked * 1e-7, CountFrames(out) / 25.0, 0.7) << "pictures written";
    EXPECT_EQ("", muxtest::DecodeErrors(out));
  }
}

// Out marks in the last GOP of the last input, at its end and past it keep
// the last picture and every stream's last frames (at the end of the
// material every stream runs to its own end): a 7 s + 11 s + 6 s join and a
// 7 s + 11 s one (GOPs of 0.6 s, AC-3), marked in the last input. The
// written file ends with the last input's last picture and its last AC-3
// frame, its pictures a run of the source's to the end.
TEST_F(PropertyTest, OutMarksReachTheLastInputsEnd) {
  // Pink noise of its own seed in each file: every AC-3 frame tells its place.
  auto make = [this](const char *name, int seconds) {
    const std::string path = dir + "/" + name;
    const std::string log = RunCapture(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=352x288:r=25:d=" + std::to_string(seconds) +
        " -f lavfi -i anoisesrc=d=" + std::to_string(seconds) + ":c=pink:r=48000:a=0.2:seed=" +
        std::to_string(seconds) + " -ac 2 -fflags +bitexact -flags +bitexact -threads 1 -target pal-dvd -s 352x288 "
        "-aspect 4:3 -b:v 1M -g 15 -bf 2 " + ShellQuote(path) + " 2>&1");
    EXPECT_EQ("", log);
    return path;
  };
  const std::string seven = make("seven.vob", 7), eleven = make("eleven.vob", 11), six = make("six.vob", 6);
  ASSERT_FALSE(HasFailure());
  struct {
    std::vector<std::string> inputs;
    double in;
    std::vector<double> outs;  // seconds on the joined timeline
  } cases[] = {
      {{seven, eleven, six}, 20.0, {24.0, 24.01, 24.02, 24.5, 99.0}},
      {{seven, eleven}, 16.0, {17.99, 18.0, 18.015, 99.0}},
  };
  for (const auto &c : cases) {
    const std::string &last = c.inputs.back();
    const std::vector<jointest::TimedPicture> sourcePictures = jointest::TimedPictures(last);
    const std::vector<jointest::AudioFrame> sourceFrames = jointest::Ac3Frames(last);
    ASSERT_FALSE(sourcePictures.empty());
    ASSERT_FALSE(sourceFrames.empty());
    for (double outAt : c.outs) {
      SCOPED_TRACE(std::to_string(c.inputs.size()) + " inputs, marked " + std::to_string(c.in) + " to " +
                   std::to_string(outAt) + " s");
      const std::string script = dir + "/end.kvt", out = dir + "/end.vob";
      std::remove(script.c_str());
      {
        DemuxGraph g;
        for (const std::string &file : c.inputs) ASSERT_EQ(S_OK, g.AddInput(file));
        LONGLONG value = std::llround(c.in * 1e7);
        ASSERT_EQ(S_OK, g.seeking->SetPositions(&value, AM_SEEKING_AbsolutePositioning, nullptr, 0));
        ASSERT_EQ(S_OK, g.props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_MARK_IN_OUT, nullptr, 0, nullptr, 1));
        value = std::llround(outAt * 1e7);
        ASSERT_EQ(S_OK, g.seeking->SetPositions(&value, AM_SEEKING_AbsolutePositioning, nullptr, 0));
        BYTE unused = 0;
        ASSERT_EQ(S_OK, g.props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_MARK_IN_OUT, nullptr, 0, &unused, 0));
        ASSERT_EQ(S_OK, g.AppendTo(script));
      }
      CComPtr<IBaseFilter> source;
      ASSERT_NO_FATAL_FAILURE(LoadNerithon(script, source));
      ASSERT_NO_FATAL_FAILURE(WriteDvdFrom(source, out));
      const std::vector<jointest::TimedPicture> written = jointest::TimedPictures(out);
      ASSERT_FALSE(written.empty());
      size_t first = 0;
      while (first < sourcePictures.size() && sourcePictures[first].md5 != written.front().md5) ++first;
      ASSERT_LT(first, sourcePictures.size()) << "the first picture written is not the last input's";
      EXPECT_EQ(sourcePictures.size() - first, written.size()) << "pictures written from the in mark on";
      EXPECT_EQ(sourcePictures.back().md5, written.back().md5) << "the last picture is missing";
      const std::vector<jointest::AudioFrame> frames = jointest::Ac3Frames(out);
      ASSERT_FALSE(frames.empty());
      size_t from = 0;
      while (from < sourceFrames.size() && sourceFrames[from].bytes != frames.front().bytes) ++from;
      ASSERT_LT(from, sourceFrames.size()) << "the first AC-3 frame written is not the last input's";
      EXPECT_EQ(sourceFrames.size() - from, frames.size()) << "AC-3 frames written from the in mark on";
      EXPECT_TRUE(sourceFrames.back().bytes == frames.back().bytes) << "the last AC-3 frame is missing";
    }
  }
}

}  // namespace
