// Transport packet headers and the program tables (PAT, PMT) of an MPEG-2
// transport stream. Pure byte-level code: nothing here reads a file.
#pragma once

#include <vector>

#include "win32/types.h"

constexpr int TS_PACKET_SIZE = 188;
constexpr BYTE TS_SYNC_BYTE = 0x47;

// The header of one 188-byte transport packet.
class CTsPacketHeader {
public:
  bool valid = false;
  BYTE transportError = 0;
  BYTE payloadUnitStart = 0;
  BYTE transportPriority = 0;
  WORD pid = 0;
  BYTE scrambling = 0;
  BYTE adaptationFieldControl = 0;
  BYTE continuityCounter = 0;
  const BYTE *payload = nullptr;  // into the packet given to Parse; null without payload
  int payloadLength = 0;

  // Parses 188 bytes. False (and valid false) when the first byte is no sync
  // byte or the adaptation field claims more than 184 bytes.
  bool Parse(const BYTE *packet);
  // Bytes taken by the adaptation field (its length byte included); 0 when the
  // packet has none. May exceed 184 for a broken packet.
  static int GetAdaptationFieldSize(const BYTE *packet);
};

// One PSI section as collected from the transport packets of one PID.
struct TsPsiSection {
  INT64 position = -1;  // transport packet where the section began
  int held = 0;         // bytes held so far; 0 once complete
  BYTE tableId = 0;
  WORD transportStreamId = 0;
  WORD pid = 0;
  int totalSize = 0;  // section_length + 3, or the bytes known while fewer than 3
  std::vector<BYTE> bytes;

  bool IsComplete() const { return held == 0 && totalSize >= 3; }
};

struct TsProgramEntry {
  INT64 sectionPosition;
  WORD transportStreamId;
  WORD programNumber;
  WORD pmtPid;
};

struct TsStreamEntry {
  INT64 sectionPosition;
  WORD programNumber;
  WORD pcrPid;
  WORD elementaryPid;
  BYTE streamType;
  std::vector<BYTE> descriptor;  // the first descriptor of ES_info (tag, length, body), empty when none
};

// The programs and elementary streams that the PSI scan has found. The
// queries keep answers between calls, so even const use belongs to one thread
// at a time (parsers take a copy of their own).
class CTsProgramTable {
public:
  // Keeps what a complete PAT or PMT section says. Returns nonzero when the
  // section should be kept: PMTs give 1, PATs 0, other tables byte 2.
  int ParseSection(const TsPsiSection &section);

  int GetTransportStreamCount() const;
  int GetTransportStreamId(int n) const;  // -1 out of range
  int GetProgramCount(WORD tsid) const;
  int GetProgramNumber(WORD tsid, int n) const;  // -1 out of range
  int GetPmtPid(WORD tsid, WORD program) const;  // -1 none
  bool IsPmtPid(WORD pid) const;
  int GetStreamCount(WORD program) const;
  int GetStreamPid(WORD program, int n) const;  // -1 out of range
  const TsStreamEntry *FindStream(WORD pid, WORD program) const;
  void CopyFrom(const CTsProgramTable &table);
  void Clear();

  // Whether a PMT of this program has been parsed (with or without streams).
  bool HasProgramMap(WORD program) const;
  // Whether every program (other than the network entry 0) of the latest run
  // of each transport stream id has had its PMT parsed; false before any PAT.
  bool AllProgramMapsKnown() const;

  void SetLatestPosition(INT64 position) { m_latestPosition = position; }
  INT64 GetLatestPosition() const { return m_latestPosition; }
  DWORD GetRegistrationFormat() const { return m_registrationFormat; }
  size_t ProgramEntryCount() const { return m_programs.size(); }
  size_t StreamEntryCount() const { return m_streams.size(); }
  const std::vector<TsProgramEntry> &Programs() const { return m_programs; }
  const std::vector<TsStreamEntry> &Streams() const { return m_streams; }

  // Programs and streams kept per table are bounded so that a hostile file
  // cannot grow the table without end.
  static constexpr size_t kMaxEntries = 4096;

private:
  void AddProgram(const TsProgramEntry &entry);
  void AddStream(TsStreamEntry entry);
  // Index range [first, last) of the last run of program entries with this tsid.
  bool LastProgramRun(WORD tsid, size_t *first, size_t *last) const;
  // The PSI scan asks IsPmtPid and AllProgramMapsKnown for every packet: their
  // answers are kept until the programs or the parsed maps change, so that a
  // table of thousands of programs does not cost its square per packet.
  void Changed() {
    m_cacheValid = false;
    m_streamCacheProgram = -1;
  }
  void UpdateCache() const;

  std::vector<TsProgramEntry> m_programs;
  std::vector<TsStreamEntry> m_streams;
  std::vector<WORD> m_mappedPrograms;
  std::vector<bool> m_mappedBits;  // by program number, once a map has been parsed
  DWORD m_registrationFormat = 0;
  INT64 m_latestPosition = -1;
  mutable bool m_cacheValid = false;
  mutable std::vector<bool> m_pmtPids;  // by PID: a PMT PID of a latest run
  mutable bool m_allMapsKnown = false;
  // FindStream answers every transport packet while a program is read: the
  // latest stream entries of the last program asked, by PID (-1 none).
  mutable int m_streamCacheProgram = -1;
  mutable std::vector<int> m_streamByPid;
};

// Assembles PSI sections from transport packet payloads, one pending section
// per PID, and hands complete ones to a program table.
class CTsPsiCollector {
public:
  // payload/length: the transport packet's payload; position: its file position.
  void Collect(CTsProgramTable &table, const CTsPacketHeader &header, INT64 position);
  void Clear();
  size_t HeldCount() const { return m_held.size(); }

  static constexpr size_t kMaxHeld = 256;

private:
  void StartSection(CTsProgramTable &table, WORD pid, INT64 position, const BYTE *data, int available, int *used);
  void Continue(CTsProgramTable &table, TsPsiSection &section, const BYTE *data, int available, int *used);
  void Complete(CTsProgramTable &table, TsPsiSection &&section);

  std::vector<TsPsiSection> m_pending;  // at most one per PID
  std::vector<TsPsiSection> m_held;     // complete sections kept
};

// Four big-endian bytes as one value (format identifiers).
constexpr DWORD MakeFourCC(char a, char b, char c, char d) {
  return (DWORD(BYTE(a)) << 24) | (DWORD(BYTE(b)) << 16) | (DWORD(BYTE(c)) << 8) | DWORD(BYTE(d));
}
