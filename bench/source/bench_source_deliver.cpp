// bench_source_deliver FILE...: for each file, builds a graph of the source
// filter with a null renderer on every output pin, runs it to EC_COMPLETE and
// prints the time and the throughput over the file's size (best of 3).
// The servers are registered from the folder of this program's build
// (TRELLANT_LIB_DIR, else ../lib beside the program).
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench_graph.h"
#include "com/com.h"
#include "dshow/streams.h"
#include "filters/common/MpegControl.h"
#include "win32/win32.h"

namespace {

template <class T>
T *Query(IUnknown *unknown, REFIID iid) {
  T *result = nullptr;
  if (unknown) unknown->QueryInterface(iid, reinterpret_cast<void **>(&result));
  return result;
}

// Seconds to deliver every stream of path, or a negative value on failure.
double DeliverOnce(const std::string &path) {
  IGraphBuilder *graph = nullptr;
  if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                              reinterpret_cast<void **>(&graph))))
    return -1;
  IBaseFilter *source = nullptr;
  double seconds = -1;
  if (SUCCEEDED(CoCreateInstance(CLSID_Nerithon, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                 reinterpret_cast<void **>(&source)))) {
    graph->AddFilter(source, u"Qorb Splitter");
    IFileSourceFilter *file = Query<IFileSourceFilter>(source, IID_IFileSourceFilter);
    bool ok = file && file->Load(Utf8ToWide(path).c_str(), nullptr) == S_OK;
    if (file) file->Release();
    IEnumPins *pins = nullptr;
    if (ok && SUCCEEDED(source->EnumPins(&pins))) {
      IPin *pin = nullptr;
      while (ok && pins->Next(1, &pin, nullptr) == S_OK) {
        IBaseFilter *sink = nullptr;
        ok = SUCCEEDED(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                        reinterpret_cast<void **>(&sink)));
        if (ok) {
          graph->AddFilter(sink, nullptr);
          IEnumPins *in = nullptr;
          IPin *input = nullptr;
          if (SUCCEEDED(sink->EnumPins(&in)) && in->Next(1, &input, nullptr) == S_OK) {
            ok = graph->ConnectDirect(pin, input, nullptr) == S_OK;
            input->Release();
          }
          if (in) in->Release();
          sink->Release();
        }
        pin->Release();
      }
      pins->Release();
    }
    IMediaControl *control = Query<IMediaControl>(graph, IID_IMediaControl);
    IMediaEvent *events = Query<IMediaEvent>(graph, IID_IMediaEvent);
    if (ok && control && events) {
      const auto start = std::chrono::steady_clock::now();
      if (SUCCEEDED(control->Run())) {
        LONG code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        while (events->GetEvent(&code, &p1, &p2, 600000) == S_OK) {
          events->FreeEventParams(code, p1, p2);
          if (code == EC_COMPLETE || code == EC_ERRORABORT) break;
        }
        if (code == EC_COMPLETE)
          seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
      control->Stop();
    }
    if (control) control->Release();
    if (events) events->Release();
    source->Release();
  }
  graph->Release();
  return seconds;
}

}  // namespace

int main(int argc, char **argv) {
  const char *server = nullptr;
  if (FAILED(CoInitialize(nullptr)) || FAILED(bench::RegisterServers({"Quartzite.so", "Nerithon.so"}, &server))) {
    std::fprintf(stderr, "bench_source_deliver: cannot register %s from %s\n", server ? server : "the servers",
                 bench::LibraryDir().c_str());
    return 1;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat st;
    if (stat(argv[i], &st) != 0) {
      std::fprintf(stderr, "bench_source_deliver: %s is missing\n", argv[i]);
      status = 1;
      continue;
    }
    double best = -1;
    for (int round = 0; round < 3; ++round) {
      double s = DeliverOnce(argv[i]);
      if (s > 0 && (best < 0 || s < best)) best = s;
    }
    if (best <= 0) {
      std::fprintf(stderr, "bench_source_deliver: %s did not play to its end\n", argv[i]);
      status = 1;
      continue;
    }
    std::printf("%-48s %10.0f ms %10.1f MB/s\n", argv[i], best * 1000, st.st_size / best / 1e6);
  }
  CoUninitialize();
  return status;
}
