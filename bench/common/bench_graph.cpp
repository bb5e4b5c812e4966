/*
 * Shared helpers for the graph benchmarks: locating and registering filter servers, creating
 * filters, wiring pins by direction and index, and running a graph to an end event. NthPin
 * underlies FreeInput, ConnectOutputs and AddFileWriter, and each pin handed out is a reference
 * the caller releases. AddFilter and AddFileSource write *filter only on success, through Detach,
 * so a failure leaves it untouched.
 */
#include "bench_graph.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "dshow/uuids.h"

namespace bench {

std::string LibraryDir() {
  // A variable set to an empty string falls through to the executable's location.
  if (const char *dir = std::getenv("TRELLANT_LIB_DIR"); dir && *dir) return dir;
  std::error_code error;
  // /proc/self/exe names the running program, so /x/bin/prog gives /x/lib; if the link cannot be
  // read, the relative build/lib is resolved against the working directory.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string("build/lib") : (self.parent_path().parent_path() / "lib").string();
}

HRESULT RegisterServer(const char *library) {
  HMODULE module = LoadLibraryW(Utf8ToWide(LibraryDir() + "/" + library).c_str());
  if (!module) return CO_E_DLLNOTFOUND;
  // The library is freed after the call, whether or not it exported DllRegisterServer and whether
  // or not registration succeeded.
  auto reg = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(module, "DllRegisterServer"));
  const HRESULT hr = reg ? reg() : CO_E_ERRORINDLL;
  FreeLibrary(module);
  return hr;
}

namespace {

bool Registered(REFCLSID clsid) {
  IUnknown *unknown = nullptr;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void **>(&unknown))))
    return false;
  unknown->Release();
  return true;
}

}  // namespace

// Stops at the first failure, leaving later servers unregistered; *failed is written only then,
// and only when the pointer is non-null.
HRESULT RegisterServers(std::initializer_list<const char *> servers, const char **failed) {
  for (const char *server : servers) {
    const HRESULT hr = RegisterServer(server);
    if (FAILED(hr)) {
      if (failed) *failed = server;
      return hr;
    }
  }
  return S_OK;
}

HRESULT RegisterServersOnce(std::initializer_list<const CLSID *> classes, std::initializer_list<const char *> servers,
                            const char **failed) {
  // An empty class list counts as unregistered, so the servers are registered; probing stops at
  // the first class that cannot be created. S_FALSE, meaning nothing was registered, still passes
  // FAILED.
  bool all = classes.size() > 0;
  for (const CLSID *clsid : classes) all = all && Registered(*clsid);
  return all ? S_FALSE : RegisterServers(servers, failed);
}

IPin *NthPin(IBaseFilter *filter, PIN_DIRECTION dir, int n) {
  IEnumPins *pins = nullptr;
  if (!filter || FAILED(filter->EnumPins(&pins))) return nullptr;
  IPin *pin = nullptr, *found = nullptr;
  // n counts down only over pins of the requested direction, so n = 1 returns the second input (or
  // output); every pin not returned is released.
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

IPin *FreeInput(IBaseFilter *filter) {
  // Enumerates afresh for each index; a pin counts as free when ConnectedTo fails or gives no
  // peer.
  for (int n = 0;; ++n) {
    IPin *pin = NthPin(filter, PINDIR_INPUT, n);
    if (!pin) return nullptr;
    IPin *peer = nullptr;
    if (FAILED(pin->ConnectedTo(&peer)) || !peer) return pin;
    peer->Release();
    pin->Release();
  }
}

HRESULT AddFilter(IGraphBuilder *graph, REFCLSID clsid, LPCWSTR name, IBaseFilter **filter) {
  CComPtr<IBaseFilter> created;
  HRESULT hr =
      CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void **>(&created));
  if (FAILED(hr)) return hr;
  hr = graph->AddFilter(created, name);
  if (FAILED(hr)) return hr;
  *filter = created.Detach();
  return S_OK;
}

HRESULT AddFileSource(IGraphBuilder *graph, REFCLSID clsid, const std::string &path, LPCWSTR name,
                      IBaseFilter **filter) {
  CComPtr<IBaseFilter> source;
  HRESULT hr = AddFilter(graph, clsid, name, &source);
  if (FAILED(hr)) return hr;
  CComPtr<IFileSourceFilter> load;
  source->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&load));
  hr = load ? load->Load(Utf8ToWide(path).c_str(), nullptr) : E_NOINTERFACE;
  if (FAILED(hr)) return hr;
  *filter = source.Detach();
  return S_OK;
}

void ConnectOutputs(IGraphBuilder *graph, IBaseFilter *from, IBaseFilter *to, int *connected) {
  for (int p = 0;; ++p) {
    IPin *out = NthPin(from, PINDIR_OUTPUT, p);
    if (!out) break;
    // The input index advances only on success, so an input refused by one output is offered to
    // the next: with outputs A, B, C, if A fails on input 0 and B succeeds there, C tries input 1.
    IPin *in = NthPin(to, PINDIR_INPUT, *connected);
    if (in && SUCCEEDED(graph->ConnectDirect(out, in, nullptr))) ++*connected;
    if (in) in->Release();
    out->Release();
  }
}

HRESULT AddFileWriter(IGraphBuilder *graph, IPin *from, const std::string &path) {
  if (!from) return E_POINTER;
  CComPtr<IBaseFilter> writer;
  HRESULT hr = AddFilter(graph, CLSID_FileWriter, u"File Writer", &writer);
  if (FAILED(hr)) return hr;
  CComPtr<IFileSinkFilter> sink;
  writer->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void **>(&sink));
  hr = sink ? sink->SetFileName(Utf8ToWide(path).c_str(), nullptr) : E_NOINTERFACE;
  if (FAILED(hr)) return hr;
  IPin *in = NthPin(writer, PINDIR_INPUT, 0);
  hr = in ? graph->ConnectDirect(from, in, nullptr) : E_FAIL;
  if (in) in->Release();
  return hr;
}

// Each GetEvent call waits up to timeoutMs, so the limit applies to the gap between events; a wait
// that ends without an end event leaves *code at 0. S_OK comes back once Run succeeds, so callers
// judge the run by *code.
HRESULT RunToEnd(IGraphBuilder *graph, LONG timeoutMs, LONG *code, LONG_PTR *param) {
  *code = 0;
  *param = 0;
  CComPtr<IMediaControl> control;
  CComPtr<IMediaEvent> events;
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void **>(&control));
  graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void **>(&events));
  if (!control || !events) return E_NOINTERFACE;
  const HRESULT hr = control->Run();
  if (FAILED(hr)) return hr;
  LONG event = 0;
  LONG_PTR p1 = 0, p2 = 0;
  while (events->GetEvent(&event, &p1, &p2, timeoutMs) == S_OK) {
    events->FreeEventParams(event, p1, p2);
    if (event == EC_COMPLETE || event == EC_ERRORABORT || event == EC_USERABORT) {
      *code = event;
      *param = p1;
      break;
    }
  }
  control->Stop();
  return S_OK;
}

void PrintTimeAndPeak(long long ms) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%lld %ld\n", ms, usage.ru_maxrss);
}

int Fail(const char *program, const char *step, HRESULT hr) {
  std::fprintf(stderr, "%s: %s failed (0x%08x)\n", program, step, static_cast<unsigned>(hr));
  return 1;
}

}  // namespace bench
