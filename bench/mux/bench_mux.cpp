// Multiplexing through a real graph for bench/mux/run.sh:
//   bench_mux remux IN OUT [KIND]     Nerithon(IN) -> Bendimar -> File Writer; KIND: dvd (the
//                                     default, DVD packing), ps (program stream), ts (transport
//                                     stream) or video (the video stream alone, elementary)
//   bench_mux mux OUT FILE [FILE...]  one Nerithon per elementary stream file -> Bendimar (DVD) -> File Writer
// Registers Quartzite, Nerithon and Bendimar (TRELLANT_LIB_DIR) in the
// registry of TRELLANT_REGISTRY_DIR unless they are registered there, runs
// the graph to EC_COMPLETE and prints "<milliseconds> <peak resident KB>".
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_graph.h"
#include "dshow/streams.h"
#include "filters/common/MpegControl.h"
#include "filters/mux/MuxControl.h"

namespace {

int Fail(const char *step, HRESULT hr) { return bench::Fail("bench_mux", step, hr); }

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_mux remux IN OUT [dvd|ps|ts|video] | bench_mux mux OUT FILE...\n");
    return 2;
  }
  const std::string mode = argv[1];
  std::vector<std::string> inputs;
  std::string output;
  std::string kind = "dvd";
  if (mode == "remux") {
    inputs.push_back(argv[2]);
    output = argv[3];
    if (argc > 4) kind = argv[4];
    if (kind != "dvd" && kind != "ps" && kind != "ts" && kind != "video") {
      std::fprintf(stderr, "bench_mux: unknown output kind %s\n", kind.c_str());
      return 2;
    }
  } else {
    output = argv[2];
    for (int i = 3; i < argc; ++i) inputs.push_back(argv[i]);
  }
  const char *server = nullptr;
  HRESULT hr = bench::RegisterServersOnce({&CLSID_FilterGraph, &CLSID_Nerithon, &CLSID_Bendimar},
                                          {"Quartzite.so", "Nerithon.so", "Bendimar.so"}, &server);
  if (FAILED(hr)) return Fail(server, hr);
  CComPtr<IGraphBuilder> graph;
  CComPtr<IBaseFilter> mux;
  hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                        reinterpret_cast<void **>(&graph));
  if (FAILED(hr)) return Fail("graph", hr);
  hr = bench::AddFilter(graph, CLSID_Bendimar, u"Mpeg Multiplex", &mux);
  if (FAILED(hr)) return Fail("Bendimar", hr);
  int connected = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::u16string name = u"Source ";
    name += static_cast<char16_t>(u'0' + i);
    CComPtr<IBaseFilter> source;
    hr = bench::AddFileSource(graph, CLSID_Nerithon, inputs[i], name.c_str(), &source);
    if (FAILED(hr)) return Fail("loading a source", hr);
    if (kind == "video") {
      // The first output pin is the video stream's.
      IPin *out = bench::NthPin(source, PINDIR_OUTPUT, 0), *in = bench::FreeInput(mux);
      if (out && in && SUCCEEDED(graph->ConnectDirect(out, in, nullptr))) ++connected;
      if (out) out->Release();
      if (in) in->Release();
    } else {
      bench::ConnectOutputs(graph, source, mux, &connected);
    }
  }
  if (!connected) return Fail("connecting the sources", E_FAIL);
  CComPtr<IKsPropertySet> props;
  mux->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&props));
  if (kind == "dvd") {
    BYTE dvd = 1;
    props->Set(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_DVD_PACKING, nullptr, 0, &dvd, 1);
  } else {
    DWORD type = kind == "ps" ? 4 : kind == "ts" ? 8 : 1;
    hr = props->Set(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_OUTPUT_TYPE, nullptr, 0, &type, 4);
    if (FAILED(hr)) return Fail("choosing the output type", hr);
  }
  CComPtr<IPin> muxOut;
  mux->FindPin(u"Mpeg Packet Out", &muxOut);
  hr = bench::AddFileWriter(graph, muxOut, output);
  if (FAILED(hr)) return Fail("connecting the File Writer", hr);

  const auto start = std::chrono::steady_clock::now();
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
