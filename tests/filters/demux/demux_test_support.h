// Shared pieces of the demultiplexer's tests: the servers registered into the
// test's private registry, a graph of asynchronous file readers feeding one
// Calvadex, and what the multiplexer tests already offer (Bendimar and the
// File Writer behind it, ffmpeg as the oracle).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../mux/bendimar_support.h"
#include "dshow/stock.h"
#include "filters/common/MpegControl.h"
#include "stream/MpegStreamInfo.h"

namespace demuxtest {

using muxtest::FilterPin;
using muxtest::ReadFile;
using trellant::test::RunCapture;
using trellant::test::ShellQuote;

template <class T>
CComPtr<T> Query(IUnknown *unknown, REFIID iid) {
  CComPtr<T> result;
  if (unknown) unknown->QueryInterface(iid, reinterpret_cast<void **>(&result));
  return result;
}

inline std::vector<CComPtr<IPin>> Pins(IBaseFilter *filter, PIN_DIRECTION dir) {
  std::vector<CComPtr<IPin>> result;
  for (int i = 0;; ++i) {
    CComPtr<IPin> pin = FilterPin(filter, dir, i);
    if (!pin) break;
    result.push_back(pin);
  }
  return result;
}

inline bool IsConnected(IPin *pin) {
  IPin *peer = nullptr;
  if (FAILED(pin->ConnectedTo(&peer)) || !peer) return false;
  peer->Release();
  return true;
}

// A graph: asynchronous file readers -> Calvadex (-> whatever the test adds).
class DemuxGraph {
 public:
  DemuxGraph() {
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                     reinterpret_cast<void **>(&graph)));
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_Calvadex, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                     reinterpret_cast<void **>(&demux)));
    if (graph && demux) {
      EXPECT_EQ(S_OK, graph->AddFilter(demux, u"Calvadex"));
    }
    props = Query<IKsPropertySet>(demux, IID_IKsPropertySet);
    seeking = Query<IMediaSeeking>(demux, IID_IMediaSeeking);
  }
  ~DemuxGraph() {
    if (control) control->Stop();
  }

  // A reader on path, connected to the first free input of Calvadex; the
  // connection's answer.
  HRESULT AddInput(const std::string &path, CComPtr<IBaseFilter> *out = nullptr) {
    CComPtr<IBaseFilter> reader;
    HRESULT hr = CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                  reinterpret_cast<void **>(&reader));
    if (FAILED(hr)) return hr;
    std::u16string name = u"Reader " + Utf8ToWide(std::to_string(readers.size()));
    hr = graph->AddFilter(reader, name.c_str());
    if (FAILED(hr)) return hr;
    readers.push_back(reader);
    if (out) *out = reader;
    auto load = Query<IFileSourceFilter>(reader, IID_IFileSourceFilter);
    hr = load->Load(Utf8ToWide(path).c_str(), nullptr);
    if (FAILED(hr)) return hr;
    CComPtr<IPin> in;
    for (CComPtr<IPin> &pin : Pins(demux, PINDIR_INPUT))
      if (!IsConnected(pin)) {
        in = pin;
        break;
      }
    if (!in) return E_FAIL;
    return graph->ConnectDirect(FilterPin(reader, PINDIR_OUTPUT), in, nullptr);
  }

  std::vector<CComPtr<IPin>> Outputs() { return Pins(demux, PINDIR_OUTPUT); }

  HRESULT Run() {
    control = Query<IMediaControl>(graph, IID_IMediaControl);
    events = Query<IMediaEvent>(graph, IID_IMediaEvent);
    return control->Run();
  }

  LONG WaitForEnd(LONG ms = 60000) {
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    while (events->GetEvent(&code, &p1, &p2, ms) == S_OK) {
      events->FreeEventParams(code, p1, p2);
      if (code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT) return code;
    }
    return 0;
  }

  // Delivery moves to the start of connected input n.
  HRESULT SeekToInput(int n) {
    LONGLONG value = static_cast<LONGLONG>(n) * 10000000;
    return seeking->SetPositions(&value, MPEG_SEEKING_Private | MPEG_SEEKING_InputPosition |
                                             AM_SEEKING_RelativePositioning,
                                 nullptr, 0);
  }
  // Appends the current input (or its marked part) to the edit script at path.
  HRESULT AppendTo(const std::string &path) {
    std::u16string wide = Utf8ToWide(path);
    return props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_APPEND_SEGMENT, nullptr, 0,
                      const_cast<char16_t *>(wide.c_str()), static_cast<DWORD>((wide.size() + 1) * 2));
  }
  // The marked record that stream pin n reports (MPEGPIN_PROPERTY_MARKED_STREAM_INFO).
  HRESULT GetMarked(int n, MPEGSTREAMINFO *marked, DWORD *returned) {
    auto pinProps = Query<IKsPropertySet>(Outputs()[n], IID_IKsPropertySet);
    return pinProps->Get(PROPSETID_MpegStreamPin, MPEGPIN_PROPERTY_MARKED_STREAM_INFO, nullptr, 0, marked,
                         sizeof(*marked), returned);
  }

  // Control-set helpers.
  HRESULT GetDword(DWORD id, DWORD *value) {
    DWORD returned = 0;
    return props->Get(PROPSETID_MpegFilterControl, id, nullptr, 0, value, sizeof(*value), &returned);
  }
  HRESULT GetLonglong(DWORD id, LONGLONG *value) {
    DWORD returned = 0;
    return props->Get(PROPSETID_MpegFilterControl, id, nullptr, 0, value, sizeof(*value), &returned);
  }

  CComPtr<IGraphBuilder> graph;
  CComPtr<IBaseFilter> demux;
  CComPtr<IKsPropertySet> props;
  CComPtr<IMediaSeeking> seeking;
  CComPtr<IMediaControl> control;
  CComPtr<IMediaEvent> events;
  std::vector<CComPtr<IBaseFilter>> readers;
};

// One recording sink per output pin of the demultiplexer.
struct Sinks {
  std::vector<harness::CTestSink *> sinks;
  ~Sinks() {
    for (harness::CTestSink *s : sinks) s->Release();
  }
  HRESULT Attach(DemuxGraph &g) {
    for (CComPtr<IPin> &out : g.Outputs()) {
      harness::CTestSink *sink = harness::CTestSink::Create();
      sinks.push_back(sink);
      HRESULT hr = g.graph->AddFilter(sink, Utf8ToWide("Sink " + std::to_string(sinks.size())).c_str());
      if (FAILED(hr)) return hr;
      hr = g.graph->ConnectDirect(out, sink->Pin(), nullptr);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
};

// Registers Quartzite, Calvadex, Bendimar and Nerithon; a temporary folder.
class DemuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    ASSERT_EQ(S_OK, muxtest::RegisterServer("Quartzite.so"));
    ASSERT_EQ(S_OK, muxtest::RegisterServer("Calvadex.so")) << "Calvadex is not built";
    ASSERT_EQ(S_OK, muxtest::RegisterServer("Bendimar.so"));
    ASSERT_EQ(S_OK, muxtest::RegisterServer("Nerithon.so"));
    char tmpl[] = "/tmp/calvadex-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
  }
  void TearDown() override {
    CoUninitialize();
    RunCapture("rm -rf " + ShellQuote(dir));
  }

  // Every fixture comes from scripts/make-media.sh: a missing one fails.
  static ::testing::AssertionResult Require(const std::string &name) {
    if (HaveMedia(name)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << name << " is missing (run scripts/make-media.sh)";
  }

  std::string dir;
};

// Every stream pin of the demultiplexer into Bendimar (outputType, DVD
// packing), and Bendimar into a File Writer on out.
inline void ConnectWriter(DemuxGraph &g, DWORD outputType, bool dvd, const std::string &out) {
  CComPtr<IBaseFilter> mux, writer;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Bendimar, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void **>(&mux)));
  ASSERT_EQ(S_OK, g.graph->AddFilter(mux, u"Mpeg Multiplex"));
  int connected = 0;
  for (CComPtr<IPin> &pin : g.Outputs())
    if (SUCCEEDED(g.graph->ConnectDirect(pin, FilterPin(mux, PINDIR_INPUT, connected), nullptr))) ++connected;
  ASSERT_GE(connected, 1);
  auto muxProps = Query<IKsPropertySet>(mux, IID_IKsPropertySet);
  if (dvd) {
    BYTE on = 1;
    ASSERT_EQ(S_OK, muxProps->Set(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_DVD_PACKING, nullptr, 0, &on, 1));
  }
  ASSERT_EQ(S_OK, muxProps->Set(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_OUTPUT_TYPE, nullptr, 0, &outputType, 4));
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void **>(&writer)));
  ASSERT_EQ(S_OK, g.graph->AddFilter(writer, u"File Writer"));
  auto sink = Query<IFileSinkFilter>(writer, IID_IFileSinkFilter);
  ASSERT_EQ(S_OK, sink->SetFileName(Utf8ToWide(out).c_str(), nullptr));
  ASSERT_EQ(S_OK, g.graph->ConnectDirect(muxtest::FindPin(mux, u"Mpeg Packet Out"), FilterPin(writer, PINDIR_INPUT),
                                         nullptr));
}

// A Nerithon that has loaded path (a file or an edit script).
inline void LoadNerithon(const std::string &path, CComPtr<IBaseFilter> &source) {
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Nerithon, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void **>(&source)));
  ASSERT_EQ(S_OK, Query<IFileSourceFilter>(source, IID_IFileSourceFilter)->Load(Utf8ToWide(path).c_str(), nullptr));
}

// What a loaded Nerithon plays, its video and its audio, through Bendimar
// into a DVD file on out, to the end.
inline void WriteDvdFrom(IBaseFilter *source, const std::string &out) {
  muxtest::MuxGraph m;
  ASSERT_EQ(S_OK, m.graph->AddFilter(source, u"Source"));
  int connected = 0;
  for (CComPtr<IPin> &pin : Pins(source, PINDIR_OUTPUT))
    if (SUCCEEDED(m.graph->ConnectDirect(pin, FilterPin(m.mux, PINDIR_INPUT, connected), nullptr))) ++connected;
  ASSERT_EQ(2, connected);
  ASSERT_EQ(S_OK, m.SetByte(MPEGMUX_PROPERTY_DVD_PACKING, 1));
  ASSERT_EQ(S_OK, m.SetDword(MPEGMUX_PROPERTY_OUTPUT_TYPE, 4));
  ASSERT_EQ(S_OK, m.AddWriter(out));
  ASSERT_EQ(S_OK, m.Run());
  ASSERT_EQ(EC_COMPLETE, m.WaitForEnd());
  m.control->Stop();
}

// ffmpeg makes out from in with options (between input and output): another
// file of the same streams (a part of it, other PIDs). true on success.
inline bool Remux(const std::string &in, const std::string &options, const std::string &out) {
  int status = -1;
  RunCapture("ffmpeg -v error -y -i " + ShellQuote(in) + " " + options + " " + ShellQuote(out), &status);
  return status == 0;
}

// The options that give a transport stream the same streams on other PIDs.
inline constexpr const char *kOtherPids = "-c copy -mpegts_pmt_start_pid 0x1100 -mpegts_start_pid 0x300 -f mpegts";

// Frames of the first video stream that ffprobe decodes.
inline int CountFrames(const std::string &path) {
  return std::atoi(RunCapture("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                              "stream=nb_read_frames -of csv=p=0 " +
                              ShellQuote(path))
                       .c_str());
}

// Packet times (pts, or dts when pts is missing; 90 kHz) of one stream in file order.
inline std::vector<LONGLONG> PacketTimes(const std::string &path, const char *stream, const char *field = "dts") {
  const std::string text = RunCapture("ffprobe -v error -select_streams " + std::string(stream) +
                                      " -show_entries packet=" + field + " -of csv=p=0 " + ShellQuote(path));
  std::vector<LONGLONG> times;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line != "N/A") times.push_back(std::atoll(line.c_str()));
  }
  return times;
}

}  // namespace demuxtest
