// PES and pack-level header parsing over arbitrary bytes, from memory and
// through a reader, both syntaxes.
#include <cstddef>
#include <cstdint>

#include "stream/CPesPacket.h"
#include "stream/StartCodeSearch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  const DWORD n = static_cast<DWORD>(size);
  for (int syntax = 1; syntax <= 2; ++syntax) {
    CPesPacket memory(data, n, syntax);
    if (memory.IsHeaderParsed() && memory.GetPayloadLength() > 0) {
      volatile BYTE sink = memory.GetPayload()[memory.GetPayloadLength() - 1];
      (void)sink;
    }
    // The same bytes arriving in two pieces, as across transport packets.
    CPesPacket split(data, n / 2, syntax);
    split.Append(data + n / 2, n - n / 2);

    CMemoryStream reader(data, size);
    const LONGLONG start = reader.Tell();
    CPesPacket file(&reader, syntax);
    if (reader.Tell() < start) __builtin_trap();  // the reader never steps back
    if (file.IsHeaderParsed() && file.GetPayloadPosition() != reader.Tell()) __builtin_trap();

    CMemoryStream walk(data, size);
    LONGLONG pts, dts;
    ReadPackTimestamps(&walk, 0xE0, &pts, &dts);
    BYTE buffer[4096];
    ReadStreamPayloadFromPacks(&walk, buffer, sizeof(buffer), 0xE0, &pts, &dts);
  }
  return 0;
}
