// bench_single_picture FILE...: the first picture of each file through the
// source filter's IMpegInformation::GetPicture (load, size query, picture),
// as the thumbnail strip asks for it; prints the files, the total time and
// the files per second (best of 3 passes). The servers are registered from
// TRELLANT_LIB_DIR.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_graph.h"
#include "com/com.h"
#include "dshow/streams.h"
#include "filters/common/MpegControl.h"
#include "win32/win32.h"

namespace {

// One picture of path; false on any failure.
bool PictureOf(const std::string &path, std::vector<BYTE> *bitmap) {
  IBaseFilter *source = nullptr;
  if (FAILED(CoCreateInstance(CLSID_Nerithon, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                              reinterpret_cast<void **>(&source))))
    return false;
  bool ok = false;
  IFileSourceFilter *file = nullptr;
  IMpegInformation *info = nullptr;
  source->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&file));
  source->QueryInterface(IID_IMpegInformation, reinterpret_cast<void **>(&info));
  if (file && info && file->Load(Utf8ToWide(path).c_str(), nullptr) == S_OK) {
    DWORD size = 0;
    if (info->GetPicture(&size, nullptr) == S_OK && size > 0) {
      bitmap->resize(size);
      ok = info->GetPicture(&size, bitmap->data()) == S_OK;
    }
  }
  if (info) info->Release();
  if (file) file->Release();
  source->Release();
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  CoInitialize(nullptr);
  const char *server = nullptr;
  if (FAILED(bench::RegisterServers({"Quartzite.so", "Nerithon.so", "Ostrilane.so"}, &server))) {
    std::fprintf(stderr, "cannot register %s\n", server);
    return 1;
  }
  std::vector<BYTE> bitmap;
  double best = -1;
  int failed = 0;
  for (int pass = 0; pass < 3; ++pass) {
    failed = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i < argc; ++i)
      if (!PictureOf(argv[i], &bitmap)) ++failed;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (best < 0 || s < best) best = s;
  }
  CoUninitialize();
  std::printf("%d files, %d failed, %.3f s, %.1f files/s\n", argc - 1, failed, best, (argc - 1) / best);
  return failed ? 1 : 0;
}
