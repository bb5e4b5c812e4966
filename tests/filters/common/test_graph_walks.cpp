// The program's graph helpers in a real graph: a test source feeding the
// stock PCM converter and null renderer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>

#include "com/com.h"
#include "dshow/stock.h"
#include "dshow/uuids.h"
#include "filter_harness.h"
#include "filters/common/GraphHelpers.h"
#include "win32/mmreg.h"
#include "win32/win32.h"

using namespace mediatype;

namespace {

HRESULT RegisterGraphLayer() {
  const char *dir = std::getenv("TRELLANT_LIB_DIR");
  std::u16string path = Utf8ToWide(std::string(dir && *dir ? dir : "build/lib") + "/Quartzite.so");
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module) return CO_E_DLLNOTFOUND;
  auto reg = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(module, "DllRegisterServer"));
  HRESULT hr = reg ? reg() : CO_E_ERRORINDLL;
  FreeLibrary(module);
  return hr;
}

CMediaType PcmType() {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Audio);
  mt.SetSubtype(&MEDIASUBTYPE_PCM);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  WAVEFORMATEX wf{};
  wf.wFormatTag = WAVE_FORMAT_PCM;
  wf.nChannels = 2;
  wf.nSamplesPerSec = 48000;
  wf.wBitsPerSample = 16;
  wf.nBlockAlign = 4;
  wf.nAvgBytesPerSec = 192000;
  mt.SetFormat(reinterpret_cast<BYTE *>(&wf), sizeof(wf));
  return mt;
}

CMediaType MpegVideoType() {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
  return mt;
}

class GraphWalks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    ASSERT_EQ(S_OK, RegisterGraphLayer());
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                     reinterpret_cast<void **>(&graph)));
    source = harness::CTestSource::Create({PcmType(), MpegVideoType()});
    ASSERT_EQ(S_OK, graph->AddFilter(source, u"Source"));
    sourcePin = source->Pin();
  }
  void TearDown() override {
    if (graph) {
      StopAllFilters(graph);
      graph->Release();
    }
    if (source) source->Release();
    CoUninitialize();
  }
  int FilterCount() {
    int n = 0;
    IEnumFilters *e = nullptr;
    graph->EnumFilters(&e);
    IBaseFilter *f = nullptr;
    while (e->Next(1, &f, nullptr) == S_OK) {
      ++n;
      f->Release();
    }
    e->Release();
    return n;
  }
  // source -> PCM converter -> null renderer, through ConnectPinToDecoder.
  void BuildChain(IBaseFilter **converter, IBaseFilter **renderer) {
    IPin *converterOut = nullptr;
    ASSERT_EQ(S_OK, ConnectPinToDecoder(sourcePin, CLSID_PcmConverter, &converterOut));
    ASSERT_NE(nullptr, converterOut);
    ASSERT_EQ(S_OK, ConnectPinToDecoder(converterOut, CLSID_NullRenderer, nullptr));
    *converter = GetPinFilter(converterOut);
    converterOut->Release();
    ASSERT_EQ(S_OK, FindFilterByClsid(renderer, graph, CLSID_NullRenderer));
  }

  IGraphBuilder *graph = nullptr;
  harness::CTestSource *source = nullptr;
  IPin *sourcePin = nullptr;
};

TEST_F(GraphWalks, PinSearchesAndPredicates) {
  IPin *pin = nullptr;
  EXPECT_EQ(E_FAIL, FindConnectedPin(source, &pin, PINDIR_OUTPUT, 0));
  EXPECT_EQ(nullptr, pin);
  EXPECT_EQ(S_OK, FindFirstUnconnectedPin(source, &pin, PINDIR_OUTPUT));
  ASSERT_EQ(static_cast<IPin *>(sourcePin), pin);
  pin->Release();
  // Major type search: the pin offers audio and video; any type with GUID_NULL.
  for (const GUID *major : {&MEDIATYPE_Audio, &MEDIATYPE_Video, &GUID_NULL}) {
    EXPECT_EQ(S_OK, FindPinByMediaType(source, &pin, PINDIR_OUTPUT, *major, -1));
    if (pin) pin->Release();
  }
  EXPECT_EQ(E_FAIL, FindPinByMediaType(source, &pin, PINDIR_OUTPUT, MEDIATYPE_Stream, 0));
  EXPECT_EQ(E_FAIL, FindPinByMediaType(source, &pin, PINDIR_OUTPUT, MEDIATYPE_Audio, 1));  // counted once

  AM_MEDIA_TYPE *mt = nullptr;
  ASSERT_EQ(S_OK, GetPinMediaType(sourcePin, &mt, 1));
  EXPECT_TRUE(IsMpegVideoType(mt));
  EXPECT_FALSE(IsMpegAudioType(mt));
  DeleteMediaType(mt);
  EXPECT_EQ(E_FAIL, GetPinMediaType(sourcePin, &mt, 2));
  EXPECT_EQ(nullptr, mt);

  EXPECT_TRUE(PinOffersMpegVideo(sourcePin));
  EXPECT_TRUE(PinOffersLpcmAudio(sourcePin));
  EXPECT_FALSE(PinOffersAc3Audio(sourcePin));
  EXPECT_FALSE(PinOffersDtsAudio(sourcePin));
  EXPECT_FALSE(PinOffersMpegAudio(sourcePin));

  struct Row {
    const GUID *major, *sub;
    bool video, audio, dvd, ac3, dts, lpcm;
  } rows[] = {
      {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG1Payload, true, false, false, false, false, false},
      {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG1Video, true, false, false, false, false, false},
      {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1Payload, false, true, false, false, false, false},
      {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1AudioPayload, false, true, false, false, false, false},
      {&MEDIATYPE_Audio, &MEDIASUBTYPE_MP3, false, true, false, false, false, false},
      {&MEDIATYPE_Audio, &MEDIASUBTYPE_DOLBY_AC3, false, false, true, true, false, false},
      {&MEDIATYPE_Audio, &MEDIASUBTYPE_DTS, false, false, true, false, true, false},
      {&MEDIATYPE_Audio, &MEDIASUBTYPE_DVD_LPCM_AUDIO, false, false, true, false, false, true},
      {&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM, false, false, true, false, false, true},
      {&MEDIATYPE_Video, &MEDIASUBTYPE_PCM, false, false, false, false, false, false},
  };
  for (const Row &row : rows) {
    AM_MEDIA_TYPE t{};
    t.majortype = *row.major;
    t.subtype = *row.sub;
    SCOPED_TRACE(GuidToStringA(*row.sub));
    EXPECT_EQ(row.video, IsMpegVideoType(&t));
    EXPECT_EQ(row.audio, IsMpegAudioType(&t));
    EXPECT_EQ(row.dvd, IsDvdAudioType(&t));
    EXPECT_EQ(row.ac3, IsAc3AudioType(&t));
    EXPECT_EQ(row.dts, IsDtsAudioType(&t));
    EXPECT_EQ(row.lpcm, IsLpcmAudioType(&t));
  }
}

TEST_F(GraphWalks, ConnectReusesAnIdleDecoderAndAddsASecondForABusyOne) {
  // An idle converter already in the graph is used.
  IBaseFilter *idle = nullptr;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_PcmConverter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void **>(&idle)));
  ASSERT_EQ(S_OK, graph->AddFilter(idle, u"Idle"));
  IPin *out = nullptr;
  ASSERT_EQ(S_OK, ConnectPinToDecoder(sourcePin, CLSID_PcmConverter, &out));
  IBaseFilter *used = GetPinFilter(out);
  EXPECT_EQ(idle, used);
  EXPECT_EQ(2, FilterCount());
  EXPECT_EQ(S_OK, HasConnectionOfType(idle, MEDIATYPE_Audio));
  EXPECT_EQ(E_FAIL, HasConnectionOfType(idle, MEDIATYPE_Video));
  used->Release();
  out->Release();

  // Now it is busy: a second source gets a new instance.
  harness::CTestSource *second = harness::CTestSource::Create({PcmType()});
  ASSERT_EQ(S_OK, graph->AddFilter(second, u"Second"));
  ASSERT_EQ(S_OK, ConnectPinToDecoder(second->Pin(), CLSID_PcmConverter, &out));
  used = GetPinFilter(out);
  EXPECT_NE(idle, used);
  EXPECT_EQ(4, FilterCount());
  used->Release();
  out->Release();
  idle->Release();
  second->Release();
}

TEST_F(GraphWalks, FailedConnectRemovesTheNewFilterAndRenderCleansUp) {
  // The video type cannot go into a PCM converter: whatever was added goes.
  harness::CTestSource *video = harness::CTestSource::Create({MpegVideoType()});
  ASSERT_EQ(S_OK, graph->AddFilter(video, u"Video"));
  IPin *out = reinterpret_cast<IPin *>(1);
  EXPECT_TRUE(FAILED(ConnectPinToDecoder(video->Pin(), CLSID_PcmConverter, &out)));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(2, FilterCount());
  EXPECT_TRUE(FAILED(ConnectPinAndRender(video->Pin(), CLSID_PcmConverter)));
  EXPECT_EQ(2, FilterCount());
  EXPECT_EQ(VFW_E_NOT_CONNECTED, IsPinConnected(video->Pin()));
  video->Release();

  // Outside a graph.
  harness::CTestSource *lone = harness::CTestSource::Create({PcmType()});
  EXPECT_EQ(VFW_E_NOT_IN_GRAPH, ConnectPinToDecoder(lone->Pin(), CLSID_PcmConverter, nullptr));
  EXPECT_EQ(VFW_E_NOT_IN_GRAPH, ConnectPinToFilter(lone->Pin(), nullptr));
  lone->Release();
}

TEST_F(GraphWalks, WalksFindAndDismantleTheChain) {
  IBaseFilter *converter = nullptr, *renderer = nullptr;
  BuildChain(&converter, &renderer);
  ASSERT_EQ(3, FilterCount());
  EXPECT_EQ(1, CountConnectedPins(source, PINDIR_OUTPUT));
  EXPECT_TRUE(AreFiltersLinked(source, renderer));
  EXPECT_TRUE(AreFiltersLinked(renderer, source));  // both directions
  std::vector<IBaseFilter *> renderers;
  EXPECT_EQ(1, CountRendererFilters(graph, &renderers));
  ASSERT_EQ(1u, renderers.size());
  EXPECT_EQ(renderer, renderers[0]);
  renderers[0]->Release();
  IBaseFilter *up = FindUpstreamFilter(renderer);
  EXPECT_EQ(static_cast<IBaseFilter *>(source), up);
  up->Release();

  // Start the part below the source of a running graph, deepest first.
  EXPECT_EQ(S_OK, PauseDownstreamFilters(sourcePin));
  EXPECT_EQ(S_OK, RunDownstreamFilters(sourcePin, 0));
  FILTER_STATE state;
  renderer->GetState(0, &state);
  EXPECT_EQ(State_Running, state);
  // Disconnecting a running pair stops its filters first.
  EXPECT_EQ(S_OK, DisconnectPathToFilter(sourcePin, renderer));
  EXPECT_FALSE(AreFiltersLinked(source, renderer));
  EXPECT_EQ(E_FAIL, DisconnectPathToFilter(sourcePin, renderer));
  // The converter lost nothing upstream; the renderer is an orphan now.
  EXPECT_EQ(S_OK, RemoveOrphanFilters(graph, nullptr, true));
  EXPECT_FALSE(IsFilterInGraph(graph, renderer));
  EXPECT_TRUE(IsFilterInGraph(graph, converter));
  EXPECT_TRUE(IsFilterInGraph(graph, source));
  converter->Release();
  renderer->Release();
}

TEST_F(GraphWalks, RemoveDownstreamKeepsTheSourceAndRemoveLinkedTakesAll) {
  IBaseFilter *converter = nullptr, *renderer = nullptr;
  BuildChain(&converter, &renderer);
  EXPECT_EQ(S_OK, RemoveDownstreamOfPin(sourcePin, true));
  EXPECT_EQ(1, FilterCount());
  EXPECT_EQ(S_FALSE, RemoveDownstreamOfPin(sourcePin, true));
  IPin *input = nullptr;
  ASSERT_EQ(S_OK, GetFilterPin(converter, &input, PINDIR_INPUT, 0));
  EXPECT_EQ(E_INVALIDARG, RemoveDownstreamOfPin(input, true));
  input->Release();
  converter->Release();
  renderer->Release();

  // Without the renderer flag the renderer stays in the graph.
  BuildChain(&converter, &renderer);
  EXPECT_EQ(S_OK, RemoveDownstreamOfPin(sourcePin, false));
  EXPECT_EQ(2, FilterCount());
  EXPECT_TRUE(IsFilterInGraph(graph, renderer));
  converter->Release();
  renderer->Release();
  // An orphan renderer stays too when the flag is off, and the walk ends.
  EXPECT_EQ(S_OK, RemoveOrphanFilters(graph, nullptr, false));
  EXPECT_EQ(2, FilterCount());

  BuildChain(&converter, &renderer);  // the idle renderer is used again
  EXPECT_EQ(3, FilterCount());
  EXPECT_EQ(S_OK, BreakDownStreamConnect(sourcePin));
  EXPECT_FALSE(AreFiltersLinked(source, converter));
  EXPECT_FALSE(AreFiltersLinked(converter, renderer));
  EXPECT_EQ(VFW_E_NOT_CONNECTED, IsPinConnected(sourcePin));
  EXPECT_EQ(3, FilterCount());  // filters stay
  converter->Release();
  renderer->Release();

  // Linked removal takes everything reachable, in both directions.
  BuildChain(&converter, &renderer);
  EXPECT_EQ(3, FilterCount());
  EXPECT_EQ(S_OK, RemoveLinkedFilters(graph, converter));
  EXPECT_EQ(0, FilterCount());
  converter->Release();
  renderer->Release();
}

TEST_F(GraphWalks, FriendlyNameFindsThePcmConverter) {
  IBaseFilter *found = nullptr;
  ASSERT_EQ(S_OK, FindFilterByFriendlyName(&found, CLSID_AudioCompressorCategory, PCM_CONVERTER_FRIENDLY_NAME));
  CLSID clsid{};
  found->GetClassID(&clsid);
  EXPECT_EQ(CLSID_PcmConverter, clsid);
  found->Release();
  EXPECT_EQ(S_OK, FindFilterByFriendlyName(nullptr, CLSID_AudioCompressorCategory, u"PCM"));
  EXPECT_EQ(E_FAIL, FindFilterByFriendlyName(nullptr, CLSID_AudioCompressorCategory, u"pcm"));  // exact case
}

TEST_F(GraphWalks, SourcePositionAndAspectAnswerWithoutTheirInterfaces) {
  REFERENCE_TIME t = 77;
  EXPECT_EQ(E_NOTIMPL, GetSourceCurrentPosition(&t, source));
  EXPECT_EQ(77, t);
  // A filter without a clock has no clock time: a failure, the output untouched.
  ASSERT_EQ(S_OK, source->SetSyncSource(nullptr));
  EXPECT_TRUE(FAILED(GetFilterClockTime(&t, source)));
  EXPECT_EQ(77, t);
  LONG x = 5, y = 6;
  EXPECT_EQ(E_NOINTERFACE, GetPreferredAspect(source, &x, &y));
  EXPECT_EQ(5, x);
  EXPECT_EQ(6, y);
}

TEST(DebugAids, DebugPrintfIsBoundedAndAppendsToTheDebugFile) {
  char folder[] = "/tmp/graphwalks-XXXXXX";
  ASSERT_TRUE(mkdtemp(folder));
  setenv("XDG_STATE_HOME", folder, 1);
  std::string longText(5000, 'x');
  DebugPrintf(1, "%s", longText.c_str());  // cut at 2,000 bytes, never overflows
  DebugPrintf(2, "%s", longText.c_str());  // only formats
  FILE *f = std::fopen((std::string(folder) + "/trellant/dbglog.txt").c_str(), "rb");
  ASSERT_NE(nullptr, f);
  std::string content(10000, '\0');
  content.resize(std::fread(content.data(), 1, content.size(), f));
  std::fclose(f);
  EXPECT_EQ(std::string(1999, 'x') + "\r\n", content);
  unsetenv("XDG_STATE_HOME");
  std::remove((std::string(folder) + "/trellant/dbglog.txt").c_str());
  rmdir((std::string(folder) + "/trellant").c_str());
  rmdir(folder);
}

}  // namespace
