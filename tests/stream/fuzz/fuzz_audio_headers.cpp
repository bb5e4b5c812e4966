// The three audio frame header parsers over every offset of the input.
#include <cstddef>
#include <cstdint>

#include "filters/common/AudioSyncInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  for (size_t i = 0; i + 10 <= size && i < 4096; ++i) {
    const BYTE *p = data + i;
    int a, b, c, d;
    const int mpeg = MpegAudioSyncInfo(p, &a, &b, &c, &d);
    if (mpeg > 0 && (b <= 0 || c <= 0)) __builtin_trap();  // a length always comes with its rates
    const int ac3 = Ac3SyncInfo(p, &a, &b, &c);
    if (ac3 > 0 && (b <= 0 || c <= 0)) __builtin_trap();
    DtsSyncInfo(p, &a, &b, &c, &d);
    MpegAudioSyncInfo(p, nullptr, nullptr, nullptr, nullptr);
    Ac3SyncInfo(p, nullptr, nullptr, nullptr);
    DtsSyncInfo(p, nullptr, nullptr, nullptr, nullptr);
  }
  return 0;
}
