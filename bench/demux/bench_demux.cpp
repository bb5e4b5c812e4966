// Joining files through a real graph for bench/demux/run.sh:
//   bench_demux OUT IN [IN...]   one file reader per IN -> Calvadex -> Bendimar (program stream) -> File Writer
// Registers Quartzite, Calvadex and Bendimar (TRELLANT_LIB_DIR) in the
// registry of TRELLANT_REGISTRY_DIR unless they are registered there, builds
// the graph, runs it to EC_COMPLETE and prints "<milliseconds> <peak resident
// KB>" (the milliseconds from building the graph to the end).
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_graph.h"
#include "dshow/streams.h"
#include "filters/common/MpegControl.h"
#include "filters/mux/MuxControl.h"

namespace {

int Fail(const char *step, HRESULT hr) { return bench::Fail("bench_demux", step, hr); }

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_demux OUT IN [IN...]\n");
    return 2;
  }
  const std::string output = argv[1];
  std::vector<std::string> inputs(argv + 2, argv + argc);
  const char *server = nullptr;
  HRESULT hr = bench::RegisterServersOnce({&CLSID_FilterGraph, &CLSID_Calvadex, &CLSID_Bendimar},
                                          {"Quartzite.so", "Calvadex.so", "Bendimar.so"}, &server);
  if (FAILED(hr)) return Fail(server, hr);
  const auto start = std::chrono::steady_clock::now();
  CComPtr<IGraphBuilder> graph;
  CComPtr<IBaseFilter> demux, mux;
  hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                        reinterpret_cast<void **>(&graph));
  if (FAILED(hr)) return Fail("graph", hr);
  hr = bench::AddFilter(graph, CLSID_Calvadex, u"Calvadex", &demux);
  if (FAILED(hr)) return Fail("Calvadex", hr);
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::u16string name = u"Reader ";
    name += static_cast<char16_t>(u'0' + i);
    CComPtr<IBaseFilter> reader;
    hr = bench::AddFileSource(graph, CLSID_AsyncReader, inputs[i], name.c_str(), &reader);
    if (FAILED(hr)) return Fail("loading an input", hr);
    IPin *out = bench::NthPin(reader, PINDIR_OUTPUT, 0), *in = bench::FreeInput(demux);
    hr = out && in ? graph->ConnectDirect(out, in, nullptr) : E_FAIL;
    if (out) out->Release();
    if (in) in->Release();
    if (FAILED(hr)) return Fail("connecting an input", hr);
  }
  hr = bench::AddFilter(graph, CLSID_Bendimar, u"Mpeg Multiplex", &mux);
  if (FAILED(hr)) return Fail("Bendimar", hr);
  int connected = 0;
  bench::ConnectOutputs(graph, demux, mux, &connected);
  if (!connected) return Fail("connecting the streams", E_FAIL);
  CComPtr<IKsPropertySet> props;
  mux->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&props));
  DWORD type = 4;  // MPEG-2 program stream
  props->Set(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_OUTPUT_TYPE, nullptr, 0, &type, 4);
  CComPtr<IPin> muxOut;
  mux->FindPin(u"Mpeg Packet Out", &muxOut);
  hr = bench::AddFileWriter(graph, muxOut, output);
  if (FAILED(hr)) return Fail("connecting the File Writer", hr);

  LONG code = 0;
  LONG_PTR param = 0;
  hr = bench::RunToEnd(graph, 600000, &code, &param);
  if (FAILED(hr)) return Fail("Run", hr);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (code != EC_COMPLETE) return Fail("the run", static_cast<HRESULT>(param));
  bench::PrintTimeAndPeak(ms);
  return 0;
}
