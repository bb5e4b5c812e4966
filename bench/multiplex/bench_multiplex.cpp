// The multiplex front end's and the stream property view's save graphs for
// bench/multiplex/run.sh:
//   bench_multiplex frontend OUT FILE [FILE...]  every stream of each file checked, written with DVD packing
//   bench_multiplex stream IN INDEX OUT          output pin INDEX of IN written raw
// Registers the filter servers (TRELLANT_LIB_DIR) in TRELLANT_REGISTRY_DIR
// unless they are registered there.
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "MultiplexGraph.h"
#include "StreamProperty.h"
#include "bench_graph.h"
#include "com/com.h"
#include "filters/common/MpegControl.h"
#include "win32/win32.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: bench_multiplex frontend OUT FILE... | bench_multiplex stream IN INDEX OUT\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  if (argc < 4) return Usage();
  const char *server = nullptr;
  const HRESULT hr = bench::RegisterServersOnce({&CLSID_FilterGraph, &CLSID_Nerithon, &CLSID_Bendimar},
                                                {"Quartzite.so", "Nerithon.so", "Bendimar.so", "Ostrilane.so"}, &server);
  if (FAILED(hr)) return bench::Fail("bench_multiplex", server, hr);
  const std::string mode = argv[1];
  auto runner = [](TRenderJob &job) { return RunRenderWithoutWindow(job, nullptr, 24 * 3600 * 1000); };
  QString error;
  int result = 0;
  if (mode == "frontend") {
    TMultiplexGraph graph;
    graph.RenderPreview = false;  // the preview chains go before a save anyway
    for (int i = 3; i < argc; ++i) {
      const int n = graph.AddFile(QString::fromLocal8Bit(argv[i]));
      if (n < 0) {
        std::fprintf(stderr, "bench_multiplex: %s does not open\n", argv[i]);
        return 1;
      }
      graph.SetStreamChecks(n, std::vector<bool>(graph.Entry(n).streams.size(), true));
    }
    result = graph.Write(QString::fromLocal8Bit(argv[2]), true, runner, &error);
  } else if (mode == "stream" && argc >= 5) {
    result = propview::WriteStreamToFile(QString::fromLocal8Bit(argv[2]), std::atoi(argv[3]),
                                         QString::fromLocal8Bit(argv[4]), false, runner, &error);
  } else {
    return Usage();
  }
  if (result != 1) {
    std::fprintf(stderr, "bench_multiplex: the write failed (%d): %s\n", result, qPrintable(error));
    return 1;
  }
  return 0;
}
