// The program stream parser over any bytes in memory: stream enumeration
// (with navigation packets and system headers), forward and backward reads
// and the start-code searches.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream/ProgramStreamParser.h"
#include "stream/StartCodeSearch.h"

// Three phases each build a new parser over one shared memory reader, so the reader is rewound
// before each. The first phase enumerates streams, the second reads packets, and the third runs
// forward, backward and start-code searches for up to four records.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  CMemoryStream reader(data, size);
  std::vector<BYTE> buffer(CMpegParser::kMaxPayload);
  // The list frees its records with FreeMpegStreamInfoItem.
  CTaskMemList list(FreeMpegStreamInfoItem);
  {
    CProgramStreamParser parser(&reader);
    parser.EnumerateStreams(&list, 20);
    parser.GetProgramMuxRate();
    parser.GetLastScrBits();
  }
  {
    reader.Seek(0, 0);
    CProgramStreamParser parser(&reader);
    int id, sub;
    // The requested sizes cycle through 0, 700 and 1400. A negative result or 2000 rounds ends the
    // loop.
    for (int i = 0; i < 2000 && parser.ReadPacket(buffer.data(), (i % 3) * 700, &id, &sub, nullptr) >= 0; ++i) {
    }
  }
  for (int i = 0; i < list.GetCount() && i < 4; ++i) {
    const auto *record = static_cast<const MPEGSTREAMINFO *>(list.GetAt(i));
    reader.Seek(0, 0);
    CProgramStreamParser parser(&reader);
    for (int k = 0; k < 2000 && parser.ReadStreamData(buffer.data(), 0, record) > 0; ++k) {
    }
    // The backward walk starts from the end of the data.
    parser.SetPosition(static_cast<LONGLONG>(size), -1);
    for (int k = 0; k < 2000 && parser.ReadStreamDataBackward(buffer.data(), record) > 0; ++k) {
    }
    parser.SetPosition(0, -1);
    parser.FindStartCode(MakeStartCode(0xB3), record, true);
    parser.SetPosition(static_cast<LONGLONG>(size / 2), static_cast<LONGLONG>(size / 2));
    parser.FindStartCode(MakeStartCode(0x00), record, false);
  }
  return 0;
}
