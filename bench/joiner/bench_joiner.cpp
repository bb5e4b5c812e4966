// Joins files through the quick joiner's graphs (TJoinerProject: a preview
// graph of asynchronous readers into Calvadex, then the save graph with
// Bendimar and the File Writer), as "Create new file" does without windows.
// Usage: bench_joiner OUTPUT INPUT...   (the filter servers are registered
// from TRELLANT_LIB_DIR into TRELLANT_REGISTRY_DIR first).
#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <string>

#include "JoinerProject.h"
#include "bench_graph.h"
#include "dshow/streams.h"
#include "filters/common/MpegControl.h"
#include "filters/mux/MuxControl.h"
#include "win32/win32.h"

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTPUT INPUT...\n", argv[0]);
    return 2;
  }
  QCoreApplication app(argc, argv);
  if (FAILED(CoInitialize(nullptr))) return 1;
  const char *server = nullptr;
  if (FAILED(bench::RegisterServersOnce({&CLSID_FilterGraph, &CLSID_Calvadex, &CLSID_Bendimar},
                                        {"Quartzite.so", "Calvadex.so", "Bendimar.so"}, &server))) {
    std::fprintf(stderr, "cannot register %s\n", server);
    return 1;
  }
  int rc = 0;
  {
    const auto start = std::chrono::steady_clock::now();
    TJoinerProject project;
    for (int i = 2; i < argc; ++i) {
      const HRESULT hr = project.AddSegment(QString::fromLocal8Bit(argv[i]));
      if (FAILED(hr)) {
        std::fprintf(stderr, "%s refused (0x%08x)\n", argv[i], static_cast<unsigned>(hr));
        return 1;
      }
    }
    QString error;
    if (!project.Save(QString::fromLocal8Bit(argv[1]), &error)) {
      std::fprintf(stderr, "save failed: %s\n", error.toLocal8Bit().constData());
      rc = 1;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.0f ms\n", ms);
  }
  CoUninitialize();
  return rc;
}
