// Shared set-up of the graph manager's tests: Quartzite and the test filter
// server registered into the test's private registry, and small helpers.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "graphtest_filters.h"

namespace graphtest {

struct Servers {
  HMODULE quartzite = nullptr;
  HMODULE testFilters = nullptr;
  LONG (*testFiltersLive)() = nullptr;
};

inline HMODULE LoadAndRegister(const std::string &name) {
  const char *dir = std::getenv("TRELLANT_LIB_DIR");
  std::string path = std::string(dir ? dir : ".") + "/" + name;
  HMODULE module = LoadLibraryW(Utf8ToWide(path).c_str());
  if (!module) return nullptr;
  auto doRegister = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(module, "DllRegisterServer"));
  if (!doRegister || FAILED(doRegister())) return nullptr;
  return module;
}

// Registered once per process; the libraries stay loaded.
inline const Servers &GetServers() {
  static Servers servers = [] {
    Servers s;
    s.quartzite = LoadAndRegister("Quartzite.so");
    s.testFilters = LoadAndRegister("graphtest_server.so");
    if (s.testFilters)
      s.testFiltersLive = reinterpret_cast<LONG (*)()>(GetProcAddress(s.testFilters, "GraphTestLiveFilters"));
    return s;
  }();
  return servers;
}

// Threads of the process (the tests check that none is left behind).
inline int ThreadCount() {
  int n = 0;
  if (DIR *dir = opendir("/proc/self/task")) {
    while (dirent *e = readdir(dir))
      if (e->d_name[0] != '.') ++n;
    closedir(dir);
  }
  return n;
}

// The thread count a test compares with at its end. ThreadSanitizer's runtime
// starts a thread of its own along with the process's first thread, which
// would otherwise count against the test that happens to run first.
inline int ThreadCountBefore() {
  std::thread([] {}).join();
  return ThreadCount();
}

// Waits for a condition that other threads make true; a hang guard, not a timing.
inline bool WaitFor(const std::function<bool()> &condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class GraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    const Servers &s = GetServers();
    ASSERT_NE(s.quartzite, nullptr) << "Quartzite.so could not be loaded and registered";
    ASSERT_NE(s.testFilters, nullptr) << "graphtest_server.so could not be loaded and registered";
  }
  void TearDown() override { CoUninitialize(); }

  template <class T>
  CComPtr<T> Create(REFCLSID clsid, REFIID iid) {
    CComPtr<T> object;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<void **>(&object)), S_OK);
    return object;
  }
  CComPtr<IGraphBuilder> NewGraph() { return Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder); }
};

inline CComPtr<IPin> PinOf(IBaseFilter *filter, LPCWSTR name) {
  CComPtr<IPin> pin;
  filter->FindPin(name, &pin);
  return pin;
}

inline std::vector<CComPtr<IBaseFilter>> FiltersOf(IFilterGraph *graph) {
  std::vector<CComPtr<IBaseFilter>> filters;
  CComPtr<IEnumFilters> e;
  if (FAILED(graph->EnumFilters(&e))) return filters;
  IBaseFilter *f = nullptr;
  ULONG n = 0;
  while (e->Next(1, &f, &n) == S_OK) {
    CComPtr<IBaseFilter> held;
    held.Attach(f);
    filters.push_back(held);
  }
  return filters;
}

inline CLSID ClassOf(IBaseFilter *filter) {
  CLSID clsid = GUID_NULL;
  filter->GetClassID(&clsid);
  return clsid;
}

}  // namespace graphtest
