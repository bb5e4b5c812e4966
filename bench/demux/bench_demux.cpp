// Joining files through a real graph for bench/demux/run.sh:
//   bench_demux OUT IN [IN...]   one file reader per IN -> Calvadex -> Bendimar (program stream) -> File Writer
// Registers Quartzite, Calvadex and Bendimar (TRELLANT_LIB_DIR) in the
// registry of TRELLANT_REGISTRY_DIR unless they are registered there, builds
// the graph, runs it to EC_COMPLETE and prints "<milliseconds> <peak resident
// KB>" (the milliseconds from building the graph to the end).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dshow/streams.h"
#include "filters/common/MpegControl.h"
#include "filters/mux/MuxControl.h"

namespace {

HRESULT Register(const char *library) {
  const char *dir = std::getenv("TRELLANT_LIB_DIR");
  std::u16string path = Utf8ToWide(std::string(dir ? dir : "build/lib") + "/" + library);
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module) return CO_E_DLLNOTFOUND;
  auto reg = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(module, "DllRegisterServer"));
  HRESULT hr = reg ? reg() : CO_E_ERRORINDLL;
  FreeLibrary(module);
  return hr;
}

bool Registered(REFCLSID clsid) {
  IUnknown *unknown = nullptr;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void **>(&unknown))))
    return false;
  unknown->Release();
  return true;
}

IPin *NthPin(IBaseFilter *filter, PIN_DIRECTION dir, int n) {
  IEnumPins *pins = nullptr;
  if (FAILED(filter->EnumPins(&pins))) return nullptr;
  IPin *pin = nullptr, *found = nullptr;
  while (!found && pins->Next(1, &pin, nullptr) == S_OK) {
    PIN_DIRECTION d;
    pin->QueryDirection(&d);
    if (d == dir && n-- == 0)
      found = pin;
    else
      pin->Release();
  }
  pins->Release();
  return found;
}

// The first unconnected input pin.
IPin *FreeInput(IBaseFilter *filter) {
  for (int n = 0;; ++n) {
    IPin *pin = NthPin(filter, PINDIR_INPUT, n);
    if (!pin) return nullptr;
    IPin *peer = nullptr;
    if (FAILED(pin->ConnectedTo(&peer)) || !peer) return pin;
    peer->Release();
    pin->Release();
  }
}

int Fail(const char *step, HRESULT hr) {
  std::fprintf(stderr, "bench_demux: %s failed (0x%08x)\n", step, static_cast<unsigned>(hr));
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_demux OUT IN [IN...]\n");
    return 2;
  }
  const std::string output = argv[1];
  std::vector<std::string> inputs(argv + 2, argv + argc);
  // Registering writes the registry with fsync: an installation step, done
  // only when the filters are not registered yet (the first run of a series).
  if (!Registered(CLSID_FilterGraph) || !Registered(CLSID_Calvadex) || !Registered(CLSID_Bendimar))
    for (const char *lib : {"Quartzite.so", "Calvadex.so", "Bendimar.so"}) {
      HRESULT hr = Register(lib);
      if (FAILED(hr)) return Fail(lib, hr);
    }
  const auto start = std::chrono::steady_clock::now();
  CComPtr<IGraphBuilder> graph;
  CComPtr<IBaseFilter> demux, mux, writer;
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void **>(&graph));
  if (FAILED(hr)) return Fail("graph", hr);
  hr = CoCreateInstance(CLSID_Calvadex, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        reinterpret_cast<void **>(&demux));
  if (FAILED(hr)) return Fail("Calvadex", hr);
  graph->AddFilter(demux, u"Calvadex");
  for (size_t i = 0; i < inputs.size(); ++i) {
    CComPtr<IBaseFilter> reader;
    hr = CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          reinterpret_cast<void **>(&reader));
    if (FAILED(hr)) return Fail("file reader", hr);
    std::u16string name = u"Reader ";
    name += static_cast<char16_t>(u'0' + i);
    graph->AddFilter(reader, name.c_str());
    CComPtr<IFileSourceFilter> load;
    reader->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&load));
    hr = load ? load->Load(Utf8ToWide(inputs[i]).c_str(), nullptr) : E_NOINTERFACE;
    if (FAILED(hr)) return Fail("Load", hr);
    IPin *out = NthPin(reader, PINDIR_OUTPUT, 0), *in = FreeInput(demux);
    hr = out && in ? graph->ConnectDirect(out, in, nullptr) : E_FAIL;
    if (out) out->Release();
    if (in) in->Release();
    if (FAILED(hr)) return Fail("connecting an input", hr);
  }
  hr = CoCreateInstance(CLSID_Bendimar, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void **>(&mux));
  if (FAILED(hr)) return Fail("Bendimar", hr);
  graph->AddFilter(mux, u"Mpeg Multiplex");
  int connected = 0;
  for (int p = 0;; ++p) {
    IPin *out = NthPin(demux, PINDIR_OUTPUT, p);
    if (!out) break;
    IPin *in = NthPin(mux, PINDIR_INPUT, connected);
    if (in && SUCCEEDED(graph->ConnectDirect(out, in, nullptr))) ++connected;
    if (in) in->Release();
    out->Release();
  }
  if (!connected) return Fail("connecting the streams", E_FAIL);
  CComPtr<IKsPropertySet> props;
  mux->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&props));
  DWORD type = 4;  // MPEG-2 program stream
  props->Set(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_OUTPUT_TYPE, nullptr, 0, &type, 4);
  hr = CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        reinterpret_cast<void **>(&writer));
  if (FAILED(hr)) return Fail("File Writer", hr);
  graph->AddFilter(writer, u"File Writer");
  CComPtr<IFileSinkFilter> sink;
  writer->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void **>(&sink));
  sink->SetFileName(Utf8ToWide(output).c_str(), nullptr);
  IPin *muxOut = nullptr, *writerIn = NthPin(writer, PINDIR_INPUT, 0);
  mux->FindPin(u"Mpeg Packet Out", &muxOut);
  hr = muxOut && writerIn ? graph->ConnectDirect(muxOut, writerIn, nullptr) : E_FAIL;
  if (muxOut) muxOut->Release();
  if (writerIn) writerIn->Release();
  if (FAILED(hr)) return Fail("connecting the File Writer", hr);

  CComPtr<IMediaControl> control;
  CComPtr<IMediaEvent> events;
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void **>(&control));
  graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void **>(&events));
  hr = control->Run();
  if (FAILED(hr)) return Fail("Run", hr);
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  while (events->GetEvent(&code, &p1, &p2, 600000) == S_OK) {
    events->FreeEventParams(code, p1, p2);
    if (code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT) break;
    code = 0;
  }
  control->Stop();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (code != EC_COMPLETE) return Fail("the run", static_cast<HRESULT>(p1));
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%lld %ld\n", static_cast<long long>(ms), usage.ru_maxrss);
  return 0;
}
