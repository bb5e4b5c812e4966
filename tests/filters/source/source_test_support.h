// Shared pieces of the source filter's tests: the servers registered into
// the test's private registry, a graph with the source and one recording
// sink per output pin, and ffmpeg as the oracle of each stream's bytes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "com/com.h"
#include "dshow/streams.h"
#include "filter_harness.h"
#include "filters/common/MpegControl.h"
#include "media.h"
#include "stream/MpegStreamInfo.h"
#include "win32/win32.h"

namespace sourcetest {

typedef HRESULT (*PFN_DllEntry)();

inline std::string LibDir() {
  const char *dir = std::getenv("TRELLANT_LIB_DIR");
  return dir && *dir ? dir : "build/lib";
}
inline std::string BinDir() {
  const char *dir = std::getenv("TRELLANT_BIN_DIR");
  return dir && *dir ? dir : "build/bin";
}

// Calls DllRegisterServer (or DllUnregisterServer) of a server in lib/.
inline HRESULT CallServer(const char *library, const char *entry) {
  std::u16string path = Utf8ToWide(LibDir() + "/" + library);
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module) return CO_E_DLLNOTFOUND;
  auto fn = reinterpret_cast<PFN_DllEntry>(GetProcAddress(module, entry));
  HRESULT hr = fn ? fn() : CO_E_ERRORINDLL;
  FreeLibrary(module);
  return hr;
}

template <class T>
CComPtr<T> Create(REFCLSID clsid, REFIID iid) {
  CComPtr<T> object;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<void **>(&object)), S_OK);
  return object;
}

template <class T>
CComPtr<T> Query(IUnknown *unknown, REFIID iid) {
  CComPtr<T> result;
  if (unknown) unknown->QueryInterface(iid, reinterpret_cast<void **>(&result));
  return result;
}

inline std::vector<CComPtr<IPin>> OutputPins(IBaseFilter *filter) {
  std::vector<CComPtr<IPin>> result;
  CComPtr<IEnumPins> pins;
  if (FAILED(filter->EnumPins(&pins))) return result;
  IPin *pin = nullptr;
  while (pins->Next(1, &pin, nullptr) == S_OK) {
    PIN_DIRECTION d;
    pin->QueryDirection(&d);
    if (d == PINDIR_OUTPUT) result.emplace_back(pin);
    pin->Release();
  }
  return result;
}

inline std::string PinName(IPin *pin) {
  PIN_INFO info{};
  pin->QueryPinInfo(&info);
  if (info.pFilter) info.pFilter->Release();
  return WideToUtf8(info.achName);
}

using trellant::test::ReadFileBytes;

inline void WriteFileBytes(const std::string &path, const std::vector<BYTE> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::u16string W(const std::string &s) { return Utf8ToWide(s); }

// Every fixture these tests use is made by scripts/make-media.sh: a missing
// one is a failure, never a skipped test.
inline ::testing::AssertionResult RequireMedia(const std::string &name) {
  if (HaveMedia(name)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << name << " is missing from " << trellant::test::MediaDir()
                                       << " (run scripts/make-media.sh)";
}

// The stream record behind an output pin (PROPSETID_MpegStreamPin id 6).
inline bool PinRecord(IPin *pin, MPEGSTREAMINFO *record) {
  auto props = Query<IKsPropertySet>(pin, IID_IKsPropertySet);
  if (!props) return false;
  DWORD returned = 0;
  std::memset(record, 0, sizeof(*record));
  return props->Get(PROPSETID_MpegStreamPin, MPEGPIN_PROPERTY_STREAM_INFO, nullptr, 0, record, sizeof(*record),
                    &returned) == S_OK;
}

// The source registers itself with the graph runtime's filter mapper, so the
// runtime goes first, whichever test of the program runs first.
inline HRESULT RegisterSource() {
  const HRESULT hr = CallServer("Quartzite.so", "DllRegisterServer");
  return FAILED(hr) ? hr : CallServer("Nerithon.so", "DllRegisterServer");
}

// A graph with the source filter and one recording sink per output pin.
class SourceGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    ASSERT_EQ(RegisterSource(), S_OK);
    graph = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
    ASSERT_TRUE(graph);
    char tmpl[] = "/tmp/nerithon-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
  }
  void TearDown() override {
    if (graph) {
      auto control = Query<IMediaControl>(graph, IID_IMediaControl);
      if (control) control->Stop();
    }
    for (harness::CTestSink *sink : sinks) {
      if (graph) graph->RemoveFilter(sink);
      sink->Release();
    }
    sinks.clear();
    source.Release();
    graph.Release();
    CoUninitialize();
    trellant::test::RunCapture("rm -rf " + trellant::test::ShellQuote(dir));
  }

  // A new source filter (by CLSID) in the graph; Load's answer in *loaded.
  CComPtr<IBaseFilter> AddSource(const std::string &path, HRESULT *loaded = nullptr) {
    auto filter = Create<IBaseFilter>(CLSID_Nerithon, IID_IBaseFilter);
    EXPECT_TRUE(SUCCEEDED(graph->AddFilter(filter, u"Qorb Splitter")));
    auto file = Query<IFileSourceFilter>(filter, IID_IFileSourceFilter);
    HRESULT hr = file->Load(W(path).c_str(), nullptr);
    if (loaded)
      *loaded = hr;
    else
      EXPECT_EQ(hr, S_OK) << path;
    source = filter;
    return filter;
  }

  // One recording sink per output pin of the source, connected directly.
  void ConnectSinks() {
    for (auto &pin : OutputPins(source)) {
      harness::CTestSink *sink = harness::CTestSink::Create();
      sinks.push_back(sink);
      ASSERT_TRUE(SUCCEEDED(graph->AddFilter(sink, nullptr)));
      ASSERT_EQ(graph->ConnectDirect(pin, sink->Pin(), nullptr), S_OK) << PinName(pin);
    }
  }

  HRESULT Run() { return Query<IMediaControl>(graph, IID_IMediaControl)->Run(); }
  HRESULT Pause() { return Query<IMediaControl>(graph, IID_IMediaControl)->Pause(); }
  HRESULT Stop() { return Query<IMediaControl>(graph, IID_IMediaControl)->Stop(); }

  // Waits until every sink saw end of stream (false after timeoutMs).
  bool WaitForEnd(int timeoutMs = 60000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      bool all = true;
      for (harness::CTestSink *sink : sinks)
        if (sink->EndOfStreamCount() == 0) all = false;
      if (all) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Runs to the end of the data and stops.
  void RunToEnd() {
    ASSERT_TRUE(SUCCEEDED(Run()));
    ASSERT_TRUE(WaitForEnd()) << "no end of stream on every pin";
    ASSERT_EQ(Stop(), S_OK);
  }

  static std::vector<BYTE> Payload(harness::CTestSink *sink) {
    std::vector<BYTE> bytes;
    for (const auto &s : sink->Samples()) bytes.insert(bytes.end(), s.data.begin(), s.data.end());
    return bytes;
  }

  CComPtr<IGraphBuilder> graph;
  CComPtr<IBaseFilter> source;
  std::vector<harness::CTestSink *> sinks;
  std::string dir;
};

}  // namespace sourcetest
