// IFO tables from arbitrary bytes, and every attribute query on them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "stream/CDvdTitleSet.h"
#include "win32/win32.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  DvdVmgInfo vmg;
  DvdVtsInfo vts;
  ParseDvdVmgInfo(data, size, &vmg);
  ParseDvdVtsInfo(data, size, &vts);

  // Through the file path too: the IFO beside a title VOB.
  static const std::string dir = [] {
    char tmpl[] = "/tmp/fuzz_ifo_XXXXXX";
    const char *made = mkdtemp(tmpl);
    return std::string(made ? made : "/tmp");
  }();
  const std::string ifo = dir + "/VTS_01_0.IFO";
  if (std::FILE *f = std::fopen(ifo.c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  CDvdTitleSet set;
  if (set.Open(Utf8ToWide(dir + "/vts_01_1.vob").c_str()) == S_OK) {
    BYTE out[8];
    for (int type = -1; type <= 3; ++type)
      for (int index = -1; index < 40; ++index) {
        const int n = set.GetStreamAttributes(out, type, index);
        if (n > 8) __builtin_trap();
      }
  }
  return 0;
}
