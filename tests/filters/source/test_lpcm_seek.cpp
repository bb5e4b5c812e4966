// DVD LPCM delivered from the middle of a file or of an edit script's
// segment: after a time or byte seek, picture steps, and a restart of the
// worker, the LPCM pin feeds the DVD audio decoder, and the decoded PCM must
// be the source's own samples (as ffmpeg decodes the file) from the sample
// its time stamps name. 20- and 24-bit LPCM is coded in groups of two sample
// frames that ffmpeg's packets do not keep whole, and nothing in the stream
// tells a decoder where a group begins: delivery that starts inside one
// decodes as noise from there on.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "filters/decode/audio/CDvdAudioDecoderFilter.h"
#include "lpcm.h"
#include "source_test_support.h"
#include "stream/Clock33.h"

using namespace sourcetest;
using trellant::test::LpcmShape;
using trellant::test::SampleRun;

namespace {

constexpr DWORD kAbsoluteTime = AM_SEEKING_AbsolutePositioning;
constexpr DWORD kAbsoluteBytes = static_cast<DWORD>(MPEG_SEEKING_PhysicalPosition) | AM_SEEKING_AbsolutePositioning;
constexpr DWORD kStepForward = 0x8100000A;
constexpr DWORD kStepBackward = 0x8200000A;

struct LpcmFile {
  const char *name;
  LpcmShape shape;
};
void PrintTo(const LpcmFile &f, std::ostream *os) { *os << f.name; }

// What a file's LPCM stream is made of.
struct Source {
  std::string path;
  std::vector<int32_t> samples;  // ffmpeg's decode
};

// The fixtures of this program, made once and removed at exit.
class Fixtures {
 public:
  ~Fixtures() {
    if (!m_dir.empty()) trellant::test::RunCapture("rm -rf " + trellant::test::ShellQuote(m_dir));
  }
  // A 4 s PAL DVD program stream of the shape, with ffmpeg's decode of its LPCM.
  const Source *Get(const LpcmFile &file) {
    auto it = m_made.find(file.name);
    if (it != m_made.end()) return &it->second;
    if (m_dir.empty()) {
      char tmpl[] = "/tmp/nerithon-lpcm-XXXXXX";
      if (!mkdtemp(tmpl)) return nullptr;
      m_dir = tmpl;
    }
    Source s;
    s.path = m_dir + "/" + file.name + ".vob";
    if (!trellant::test::MakeLpcmProgramStream(s.path, file.shape, 4.0, 21)) return nullptr;
    s.samples = trellant::test::DecodedSamples(s.path);
    if (s.samples.empty()) return nullptr;
    return &m_made.emplace(file.name, std::move(s)).first->second;
  }
  std::string Dir() const { return m_dir; }

 private:
  std::string m_dir;
  std::map<std::string, Source> m_made;
};

Fixtures g_fixtures;

// One graph: a source filter on a file or script, its LPCM pin into the DVD
// audio decoder and the decoder into a recording sink, or (decode false) the
// pin into the sink. The video pin stays unconnected and delivers nowhere.
class LpcmPlayer {
 public:
  explicit LpcmPlayer(const std::string &path, bool decode = true) {
    graph = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
    source = Create<IBaseFilter>(CLSID_Nerithon, IID_IBaseFilter);
    if (decode) decoder = Create<IBaseFilter>(CLSID_DvdAudioDecoder, IID_IBaseFilter);
    if (!graph || !source || (decode && !decoder)) return;
    sink = harness::CTestSink::Create();
    EXPECT_EQ(S_OK, graph->AddFilter(source, u"Qorb Splitter"));
    if (decoder) {
      EXPECT_EQ(S_OK, graph->AddFilter(decoder, u"DVD Audio Decoder"));
    }
    EXPECT_EQ(S_OK, graph->AddFilter(sink, u"Sink"));
    EXPECT_EQ(S_OK, Query<IFileSourceFilter>(source, IID_IFileSourceFilter)->Load(W(path).c_str(), nullptr)) << path;
    seeking = Query<IMediaSeeking>(source, IID_IMediaSeeking);
    control = Query<IMediaControl>(graph, IID_IMediaControl);
    CComPtr<IPin> decoderIn = sink->Pin(), decoderOut;
    if (decoder) {
      for (auto &pin : OutputPins(decoder)) decoderOut = pin;
      CComPtr<IEnumPins> pins;
      decoder->EnumPins(&pins);
      for (IPin *pin = nullptr; pins && pins->Next(1, &pin, nullptr) == S_OK; pin->Release()) {
        PIN_DIRECTION d;
        pin->QueryDirection(&d);
        if (d == PINDIR_INPUT) decoderIn = pin;
      }
    }
    for (auto &pin : OutputPins(source)) {
      MPEGSTREAMINFO r;
      if (!PinRecord(pin, &r)) continue;
      if (IsLpcmAudio(&r) && !connected) {
        connected = graph->ConnectDirect(pin, decoderIn, nullptr) == S_OK;
        lpcmStart = r.llStartTime;
      }
      FreeMpegStreamInfo(&r);
    }
    EXPECT_TRUE(connected) << "no LPCM pin the decoder takes";
    if (decoder) {
      EXPECT_EQ(S_OK, graph->ConnectDirect(decoderOut, sink->Pin(), nullptr));
    }
    ReadEarliest();
  }
  ~LpcmPlayer() {
    if (control) control->Stop();
    if (graph && sink) graph->RemoveFilter(sink);
    if (sink) sink->Release();
  }

  // The analyser's earliest start (the origin of the times a seek answers),
  // from the records the pins report now (a script's: the current segment's).
  void ReadEarliest() {
    earliest = NO_TIMESTAMP;
    for (auto &pin : OutputPins(source)) {
      MPEGSTREAMINFO r;
      if (!PinRecord(pin, &r)) continue;
      if (r.llStartTime >= 0 && (earliest == NO_TIMESTAMP || CompareClock33(r.llStartTime, earliest) < 0))
        earliest = r.llStartTime;
      FreeMpegStreamInfo(&r);
    }
  }

  HRESULT Seek(LONGLONG *value, DWORD flags) { return seeking->SetPositions(value, flags, nullptr, 0); }

  // Runs to the end of stream and stops; the PCM received from sample `from` on.
  void PlayToEnd(size_t from = 0) {
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    sink->WaitForEndOfStream();
    ASSERT_EQ(S_OK, control->Stop());
    Collect(from);
  }

  void Collect(size_t from) {
    pcm.clear();
    const auto samples = sink->Samples();
    for (size_t i = from; i < samples.size(); ++i) pcm.insert(pcm.end(), samples[i].data.begin(), samples[i].data.end());
  }

  CComPtr<IGraphBuilder> graph;
  CComPtr<IBaseFilter> source, decoder;
  CComPtr<IMediaSeeking> seeking;
  CComPtr<IMediaControl> control;
  harness::CTestSink *sink = nullptr;
  bool connected = false;
  LONGLONG lpcmStart = NO_TIMESTAMP, earliest = NO_TIMESTAMP;
  std::vector<BYTE> pcm;
};

class LpcmDeliveryStart : public ::testing::TestWithParam<LpcmFile> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    ASSERT_EQ(S_OK, RegisterSource());
    ASSERT_EQ(S_OK, CallServer("Ostrilane.so", "DllRegisterServer")) << "Ostrilane is not built";
    src = g_fixtures.Get(GetParam());
    ASSERT_TRUE(src) << "ffmpeg made no " << GetParam().name;
  }
  void TearDown() override { CoUninitialize(); }

  int Channels() const { return GetParam().shape.channels; }
  int Rate() const { return GetParam().shape.rate; }
  int OutputBits() const { return GetParam().shape.bits == 16 ? 16 : 24; }

  // The decoded PCM as runs of the source's samples: every sample frame
  // found, in at most maxRuns stretches; at least half a second of it.
  std::vector<SampleRun> Runs(const LpcmPlayer &p, size_t maxRuns) {
    const std::vector<int32_t> got = trellant::test::PcmAsS32(p.pcm, OutputBits());
    const size_t frames = got.size() / static_cast<size_t>(Channels());
    EXPECT_GT(frames, static_cast<size_t>(Rate() / 2)) << "too little PCM";
    size_t unmatched = 0;
    std::vector<SampleRun> runs = trellant::test::SplitIntoSourceRuns({src->samples}, got, Channels(), &unmatched);
    EXPECT_EQ(frames, unmatched) << "sample frame " << unmatched << " of " << frames
                                 << " is none of the source's (delivery began inside a sample group)";
    EXPECT_LE(runs.size(), maxRuns);
    return runs;
  }

  // Where in the source (seconds from its LPCM's first sample) a time on
  // the filter's timeline falls.
  double SourceSeconds(const LpcmPlayer &p, LONGLONG time) const {
    return static_cast<double>(time) / 1e7 - static_cast<double>(WrapClock33(p.lpcmStart - p.earliest)) / 90000.0;
  }

  // A plain file after a seek: its PCM is the source's from a sample near
  // the picture the seek answered (value) to the source's end. The LPCM
  // delivered from that picture's pack on starts before the picture (a
  // multiplexer sends pictures ahead of their time).
  void ExpectFromSoughtPictureToTheEnd(const LpcmPlayer &p, LONGLONG value) {
    const std::vector<SampleRun> runs = Runs(p, 1);
    if (runs.empty()) return;
    const size_t total = src->samples.size() / static_cast<size_t>(Channels());
    EXPECT_EQ(total, runs[0].sourceFrame + runs[0].frames) << "the PCM stops before the source's end";
    const double ahead = SourceSeconds(p, value) - static_cast<double>(runs[0].sourceFrame) / Rate();
    EXPECT_GE(ahead, 0.0);
    EXPECT_LT(ahead, 1.2) << "the PCM begins far from the picture sought";
  }

  // A seek that landed inside the file, past the stream's first packets.
  static void ExpectInside(LONGLONG value) {
    EXPECT_GT(value, 3000000) << "the seek landed near the start";
  }

  // An edit script of two segments of the file, marked on a source outside
  // any graph; empty on a failure.
  std::string MakeScript() {
    const std::string script = g_fixtures.Dir() + "/" + GetParam().name + ".kvt";
    std::remove(script.c_str());
    auto marker = Create<IBaseFilter>(CLSID_Nerithon, IID_IBaseFilter);
    if (Query<IFileSourceFilter>(marker, IID_IFileSourceFilter)->Load(W(src->path).c_str(), nullptr) != S_OK) return {};
    auto seeking = Query<IMediaSeeking>(marker, IID_IMediaSeeking);
    auto props = Query<IKsPropertySet>(marker, IID_IKsPropertySet);
    const std::u16string wide = W(script);
    const double segments[2][2] = {{0.4, 1.9}, {2.2, 3.7}};
    for (const auto &marks : segments) {
      for (int end = 0; end < 2; ++end) {
        LONGLONG t = static_cast<LONGLONG>(marks[end] * 1e7);
        BYTE out = 0;
        if (seeking->SetPositions(&t, kAbsoluteTime, nullptr, 0) != S_OK ||
            props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_MARK_IN_OUT, nullptr, 0, end ? &out : nullptr,
                       0) != S_OK)
          return {};
      }
      if (props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_APPEND_SEGMENT, nullptr, 0,
                     const_cast<char16_t *>(wide.c_str()), static_cast<DWORD>((wide.size() + 1) * 2)) != S_OK)
        return {};
    }
    return script;
  }

  const Source *src = nullptr;
};

TEST_P(LpcmDeliveryStart, TimeAndByteSeeksInAFile) {
  const LONGLONG size = static_cast<LONGLONG>(ReadFileBytes(src->path).size());
  const struct {
    DWORD flags;
    double at;  // seconds, or a share of the file's bytes
  } seeks[] = {{kAbsoluteTime, 0.9}, {kAbsoluteTime, 1.7}, {kAbsoluteTime, 2.5},
               {kAbsoluteBytes, 0.35}, {kAbsoluteBytes, 0.55}, {kAbsoluteBytes, 0.75}};
  for (const auto &s : seeks) {
    SCOPED_TRACE((s.flags == kAbsoluteTime ? "time " : "bytes ") + std::to_string(s.at));
    LpcmPlayer p(src->path);
    ASSERT_TRUE(p.connected);
    LONGLONG value = s.flags == kAbsoluteTime ? static_cast<LONGLONG>(s.at * 1e7) : static_cast<LONGLONG>(size * s.at);
    ASSERT_EQ(S_OK, p.Seek(&value, s.flags));
    ExpectInside(value);
    ASSERT_NO_FATAL_FAILURE(p.PlayToEnd());
    ExpectFromSoughtPictureToTheEnd(p, value);
  }
}

TEST_P(LpcmDeliveryStart, PictureSteps) {
  // Forward from the start, then back: each step's I picture in turn.
  const std::vector<std::vector<DWORD>> walks = {{kStepForward, kStepForward},
                                                 {kStepForward, kStepForward, kStepForward, kStepBackward}};
  for (const auto &walk : walks) {
    SCOPED_TRACE(std::to_string(walk.size()) + " steps");
    LpcmPlayer p(src->path);
    ASSERT_TRUE(p.connected);
    LONGLONG value = 0;
    for (DWORD flags : walk) ASSERT_EQ(S_OK, p.Seek(&value, flags));
    ExpectInside(value);
    ASSERT_NO_FATAL_FAILURE(p.PlayToEnd());
    ExpectFromSoughtPictureToTheEnd(p, value);
  }
}

TEST_P(LpcmDeliveryStart, SeeksIntoTheSegmentsOfAScript) {
  const std::string script = MakeScript();
  ASSERT_FALSE(script.empty());
  LONGLONG duration = 0, bytes = 0;
  {
    LpcmPlayer p(script);
    ASSERT_EQ(S_OK, p.seeking->GetDuration(&duration));
    ASSERT_EQ(S_OK, p.seeking->SetTimeFormat(&TIME_FORMAT_BYTE));
    ASSERT_EQ(S_OK, p.seeking->GetDuration(&bytes));
  }
  ASSERT_GT(duration, 20000000);
  const struct {
    DWORD flags;
    double share;  // of the script's duration or byte length
    size_t runs;   // the rest of the segment sought into, and the segments after it
  } seeks[] = {{kAbsoluteTime, 0.25, 2}, {kAbsoluteTime, 0.75, 1}, {kAbsoluteBytes, 0.3, 2}, {kAbsoluteBytes, 0.8, 1}};
  for (const auto &s : seeks) {
    SCOPED_TRACE((s.flags == kAbsoluteTime ? "time " : "bytes ") + std::to_string(s.share));
    LpcmPlayer p(script);
    ASSERT_TRUE(p.connected);
    LONGLONG value = static_cast<LONGLONG>((s.flags == kAbsoluteTime ? duration : bytes) * s.share);
    ASSERT_EQ(S_OK, p.Seek(&value, s.flags));
    ASSERT_NO_FATAL_FAILURE(p.PlayToEnd());
    Runs(p, s.runs);
  }
}

TEST_P(LpcmDeliveryStart, RestartAfterAStop) {
  // Stopped while the sink holds the decoder's buffers, the source stops in
  // the middle of the file; run again, it goes on from there.
  LpcmPlayer p(src->path);
  ASSERT_TRUE(p.connected);
  LONGLONG value = 12000000;
  ASSERT_EQ(S_OK, p.Seek(&value, kAbsoluteTime));
  p.sink->KeepSamples(true);
  ASSERT_TRUE(SUCCEEDED(p.control->Run()));
  p.sink->WaitForSamples(4);
  ASSERT_EQ(S_OK, p.control->Stop());
  p.sink->KeepSamples(false);
  p.sink->ReleaseKeptSamples();
  const size_t before = p.sink->SampleCount();
  ASSERT_NO_FATAL_FAILURE(p.PlayToEnd(before));
  const std::vector<SampleRun> runs = Runs(p, 1);
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(src->samples.size() / static_cast<size_t>(Channels()), runs[0].sourceFrame + runs[0].frames);
}

TEST_P(LpcmDeliveryStart, MarkWhileTheWorkerDelivers) {
  // An in point that resets the out points finds the streams' ends, which
  // the worker reads as it starts the LPCM stream at its first group: the
  // editor marks while its preview still delivers.
  LpcmPlayer p(src->path);
  ASSERT_TRUE(p.connected);
  auto props = Query<IKsPropertySet>(p.source, IID_IKsPropertySet);
  LONGLONG value = 12000000;
  ASSERT_EQ(S_OK, p.Seek(&value, kAbsoluteTime));
  ASSERT_TRUE(SUCCEEDED(p.control->Run()));
  BYTE reset = 1;
  EXPECT_EQ(S_OK, props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_MARK_IN_OUT, nullptr, 0, nullptr,
                             sizeof reset));
  p.sink->WaitForEndOfStream();
  ASSERT_EQ(S_OK, p.control->Stop());
  p.Collect(0);
  ExpectFromSoughtPictureToTheEnd(p, value);
}

// What the LPCM pin itself delivers after a seek, also where the decoder's
// multichannel output cannot be held against ffmpeg's: the stream's own bytes
// from a group boundary to its end.
class LpcmPayloadStart : public LpcmDeliveryStart {};

TEST_P(LpcmPayloadStart, SeeksDeliverTheStreamFromAGroupBoundary) {
  const std::vector<unsigned char> stream = trellant::test::LpcmStreamBytes(src->path);
  ASSERT_FALSE(stream.empty());
  const std::string script = MakeScript();
  ASSERT_FALSE(script.empty());
  const size_t group = static_cast<size_t>(trellant::test::LpcmGroupBytes(GetParam().shape));
  const LONGLONG size = static_cast<LONGLONG>(ReadFileBytes(src->path).size());
  const struct {
    bool script;
    DWORD flags;
    LONGLONG value;
  } seeks[] = {{false, kAbsoluteTime, 9000000},    {false, kAbsoluteTime, 17000000}, {false, kAbsoluteTime, 25000000},
               {false, kAbsoluteBytes, size / 2},  {true, kAbsoluteTime, 7000000},   {true, kAbsoluteTime, 22000000}};
  for (const auto &s : seeks) {
    SCOPED_TRACE((s.script ? "script " : "file ") + std::to_string(s.value));
    LpcmPlayer p(s.script ? script : src->path, false);
    ASSERT_TRUE(p.connected);
    LONGLONG value = s.value;
    ASSERT_EQ(S_OK, p.Seek(&value, s.flags));
    ASSERT_NO_FATAL_FAILURE(p.PlayToEnd());
    const std::vector<BYTE> &got = p.pcm;
    ASSERT_GT(got.size(), group);
    // A script's second segment ends before the file does: its end is found
    // by the bytes before it.
    const size_t searchEnd = s.script ? stream.size() : stream.size() - got.size() + 1;
    size_t at = stream.size();
    for (size_t i = 0; i + std::min<size_t>(got.size(), 4096) <= stream.size() && i < searchEnd; ++i)
      if (std::equal(got.begin(), got.begin() + static_cast<long>(std::min<size_t>(got.size(), 4096)),
                     stream.begin() + static_cast<long>(i))) {
        at = i;
        break;
      }
    ASSERT_LT(at, stream.size()) << "the first bytes delivered are not the stream's";
    EXPECT_EQ(0u, at % group) << "delivery began " << at % group << " bytes into a sample group";
    if (!s.script) {
      EXPECT_TRUE(at + got.size() == stream.size() &&
                  std::equal(got.begin(), got.end(), stream.begin() + static_cast<long>(at)))
          << "not the stream's bytes to its end";
    }
  }
}

const LpcmFile kFiles[] = {
    {"Bits16Stereo48k", {16, 48000, 2}},   {"Bits20Stereo48k", {20, 48000, 2}},
    {"Bits24Stereo48k", {24, 48000, 2}},   {"Bits24Stereo96k", {24, 96000, 2}},
    {"Bits24Surround48k", {24, 48000, 6}},
};

std::string FileName(const ::testing::TestParamInfo<LpcmFile> &info) { return info.param.name; }

// Decoded PCM is held against ffmpeg's for stereo only: for more channels
// the decoder and ffmpeg read 24-bit groups differently from the first
// sample on, wherever delivery starts.
INSTANTIATE_TEST_SUITE_P(Nerithon, LpcmDeliveryStart, ::testing::ValuesIn(kFiles, kFiles + 4), FileName);
INSTANTIATE_TEST_SUITE_P(Nerithon, LpcmPayloadStart, ::testing::ValuesIn(kFiles), FileName);

}  // namespace
