// Transport streams over any bytes: packet headers, PSI section assembly and
// the program tables, then the parser over the program the tables name.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream/TransportStreamParser.h"
#include "stream/TsProgramTable.h"

// PAT and PMT sections are gathered from the input to find a program. A transport parser then
// enumerates, reads packets, and reads each record's data forward and backward over that program.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The input as packets; the sync byte is put in place so the fuzzer's
  // bytes reach the headers and sections.
  std::vector<BYTE> ts(data, data + size);
  // Without the forced sync bytes, most inputs would fail the header parse and never reach the
  // sections.
  for (size_t at = 0; at < ts.size(); at += TS_PACKET_SIZE) ts[at] = TS_SYNC_BYTE;

  CTsProgramTable table;
  CTsPsiCollector psi;
  // Only whole packets are parsed, so a partial packet at the end is skipped.
  for (size_t at = 0; at + TS_PACKET_SIZE <= ts.size(); at += TS_PACKET_SIZE) {
    CTsPacketHeader header;
    if (!header.Parse(&ts[at])) continue;
    table.SetLatestPosition(static_cast<INT64>(at));
    // Sections are collected from PID 0 and from the PIDs the table already knows as program maps,
    // so a map is seen only after the PAT that names it.
    if (header.pid == 0 || table.IsPmtPid(header.pid)) psi.Collect(table, header, static_cast<INT64>(at));
  }
  table.AllProgramMapsKnown();
  int program = -1;
  for (int t = 0; t < table.GetTransportStreamCount(); ++t) {
    int tsid = table.GetTransportStreamId(t);
    for (int p = 0; p < table.GetProgramCount(static_cast<WORD>(tsid)); ++p) {
      int number = table.GetProgramNumber(static_cast<WORD>(tsid), p);
      table.GetPmtPid(static_cast<WORD>(tsid), static_cast<WORD>(number));
      // The first program whose number is positive and that has streams is kept.
      if (number > 0 && table.GetStreamCount(static_cast<WORD>(number)) > 0 && program < 0) program = number;
    }
  }
  // With no such program, the parser phases are skipped.
  if (program < 0) return 0;

  CMemoryStream reader(ts.data(), ts.size());
  std::vector<BYTE> buffer(CMpegParser::kMaxPayload);
  CTaskMemList list(FreeMpegStreamInfoItem);
  {
    CTransportStreamParser parser(&reader, table, static_cast<WORD>(program));
    parser.EnumerateStreams(&list, -1);
  }
  {
    reader.Seek(0, 0);
    CTransportStreamParser parser(&reader, table, static_cast<WORD>(program));
    int id, sub;
    DWORD pid;
    // The requested sizes cycle through 0, 60, 120 and 180.
    for (int i = 0; i < 5000 && parser.ReadPacket(buffer.data(), (i % 4) * 60, &id, &sub, &pid) >= 0; ++i) {
    }
  }
  for (int i = 0; i < list.GetCount() && i < 4; ++i) {
    const auto *record = static_cast<const MPEGSTREAMINFO *>(list.GetAt(i));
    reader.Seek(0, 0);
    CTransportStreamParser parser(&reader, table, static_cast<WORD>(program));
    LONGLONG pes = -1;
    // The PES position of the last successful forward read is kept for the backward walk below.
    for (int k = 0; k < 5000 && parser.ReadStreamData(buffer.data(), 0, record) > 0; ++k) pes = parser.GetPesPosition();
    parser.SetPosition(static_cast<LONGLONG>(ts.size()), -1);
    for (int k = 0; k < 5000 && parser.ReadStreamDataBackward(buffer.data(), record) > 0; ++k) {
    }
    // Only when a forward read succeeded does a short backward walk start from that PES, with a
    // null buffer.
    if (pes >= 0) {
      parser.SetPosition(pes, pes);
      for (int k = 0; k < 100 && parser.ReadStreamDataBackward(nullptr, record) > 0; ++k) {
      }
    }
  }
  return 0;
}
