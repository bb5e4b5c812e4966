/*
 * Parses transport packet headers and assembles PSI sections into a table of PAT program entries
 * and PMT stream entries. CTsPsiCollector::Collect takes each parsed packet header and keeps at
 * most one pending section per PID. Each completed section goes through Complete to
 * CTsProgramTable::ParseSection, and the collector holds up to kMaxHeld distinct sections that
 * ParseSection says to keep. Program entries are kept sorted by section position, so queries treat
 * the entries that share a transport stream id's latest position as its current run. Every change
 * calls Changed, which discards the cached answers that UpdateCache and FindStream rebuild on
 * demand.
 */
#include "TsProgramTable.h"

#include <algorithm>
#include <unordered_map>

namespace {

// section_length is the low 12 bits of bytes 1 and 2. For example, 0xB0 0x0D gives 13, so the
// whole section is 16 bytes once the three header bytes are added.
int SectionLength(const BYTE *bytes) { return ((bytes[1] & 0x0F) << 8) | bytes[2]; }

WORD Be16(const BYTE *p) { return static_cast<WORD>((p[0] << 8) | p[1]); }

DWORD Be32(const BYTE *p) { return (DWORD(p[0]) << 24) | (DWORD(p[1]) << 16) | (DWORD(p[2]) << 8) | p[3]; }

// Stream types and first descriptors of elementary streams that the library can read.
bool IsUsableStream(BYTE streamType, const BYTE *descriptor, int descriptorLength) {
  // Only the first descriptor is examined. descriptorLength is its full size clipped to ES_info,
  // so a value of at least 2 means the tag and length bytes are present.
  if (descriptorLength >= 2) {
    BYTE tag = descriptor[0];
    int length = descriptor[1];
    // Tag 0x05 carries a four-byte format identifier behind the tag and length bytes, so 6 bytes
    // must be present. The DTS test masks off the last byte, so any fourth character matches.
    if (tag == 0x05 && length >= 4 && descriptorLength >= 6) {
      DWORD id = Be32(descriptor + 2);
      if (id == MakeFourCC('A', 'C', '-', '3')) return true;
      if ((id & 0xFFFFFF00u) == MakeFourCC('D', 'T', 'S', 0)) return true;
    }
    // DVB signals AC-3 in a private stream with its own descriptor.
    if (tag == 0x6A && streamType == 0x06) return true;
  }
  // Stream types 1 to 5 are accepted whatever the descriptor says.
  if (streamType >= 1 && streamType <= 5) return true;
  // ATSC AC-3 audio.
  return streamType == 0x81;
}

}  // namespace

// ---- CTsPacketHeader ---------------------------------------------------------------

int CTsPacketHeader::GetAdaptationFieldSize(const BYTE *packet) {
  // Only adaptation_field_control values 2 (adaptation field only) and 3 (adaptation field then
  // payload) carry a field; 0 and 1 give a size of 0.
  int control = (packet[3] >> 4) & 3;
  if (control != 2 && control != 3) return 0;
  int declared = packet[4];
  // A zero length byte means the field is just that byte. A length over 183 cannot fit behind the
  // 4-byte header, so it is returned as is (for example 185), and Parse rejects anything over 184.
  if (declared == 0 || declared > 183) return declared + 1;
  // Walk the optional fields; their end may lie past the declared length.
  int pos = 6;  // behind the length byte and the flags byte
  BYTE flags = packet[5];
  if (flags & 0x10) pos += 6;  // PCR
  if (flags & 0x08) pos += 6;  // OPCR
  if (flags & 0x04) pos += 1;  // splice countdown
  if (flags & 0x02) {          // transport private data
    // Once the walk reaches the packet end, the next length byte is not read. pos - 3 is then at
    // least 185, so Parse rejects the packet.
    if (pos >= TS_PACKET_SIZE) return pos - 4 + 1;
    pos += 1 + packet[pos];
  }
  if (flags & 0x01) {  // extension
    if (pos >= TS_PACKET_SIZE) return pos - 4 + 1;
    pos += 1 + packet[pos];
  }
  // The walked size can exceed the declared one when private data or extension lengths run past
  // the declared field. The larger value wins, and Parse rejects anything over 184.
  return std::max(declared + 1, pos - 4);
}

bool CTsPacketHeader::Parse(const BYTE *packet) {
  // Result fields are cleared first, so a failed parse leaves valid false and no payload pointer.
  valid = false;
  payload = nullptr;
  payloadLength = 0;
  if (packet[0] != TS_SYNC_BYTE) return false;
  transportError = (packet[1] >> 7) & 1;
  payloadUnitStart = (packet[1] >> 6) & 1;
  transportPriority = (packet[1] >> 5) & 1;
  pid = static_cast<WORD>(((packet[1] & 0x1F) << 8) | packet[2]);
  scrambling = (packet[3] >> 6) & 3;
  adaptationFieldControl = (packet[3] >> 4) & 3;
  continuityCounter = packet[3] & 0x0F;
  int adaptation = GetAdaptationFieldSize(packet);
  // Without this check, payloadLength below could go negative. An adaptation size of exactly 184
  // leaves a valid packet with zero payload bytes.
  if (adaptation > 184) return false;
  // Control 1 has an adaptation size of 0, so its payload is bytes 4 to 187 (184 bytes). With
  // control 0 or 2 the header is still valid but the payload stays null.
  if (adaptationFieldControl == 1 || adaptationFieldControl == 3) {
    payload = packet + 4 + adaptation;
    payloadLength = TS_PACKET_SIZE - 4 - adaptation;
  }
  valid = true;
  return true;
}

// ---- CTsProgramTable ---------------------------------------------------------------

void CTsProgramTable::Clear() {
  m_programs.clear();
  m_streams.clear();
  m_mappedPrograms.clear();
  m_mappedBits.clear();
  Changed();
  m_registrationFormat = 0;
  m_latestPosition = -1;
}

void CTsProgramTable::CopyFrom(const CTsProgramTable &table) {
  if (&table == this) return;
  m_programs = table.m_programs;
  m_streams = table.m_streams;
  m_mappedPrograms = table.m_mappedPrograms;
  m_mappedBits = table.m_mappedBits;
  // The mutable caches are not copied. Changed makes this table rebuild its own on the first
  // query.
  Changed();
  m_registrationFormat = table.m_registrationFormat;
  m_latestPosition = table.m_latestPosition;
}

void CTsProgramTable::AddProgram(const TsProgramEntry &entry) {
  // An entry already known by stream id, program number and PMT PID is ignored even when it
  // arrives at a later position. A repeated identical PAT therefore neither adds nor moves
  // entries.
  for (const auto &p : m_programs)
    if (p.transportStreamId == entry.transportStreamId && p.programNumber == entry.programNumber &&
        p.pmtPid == entry.pmtPid)
      return;
  if (m_programs.size() >= kMaxEntries) return;
  // Inserting before the first later position keeps m_programs sorted by position, with equal
  // positions in arrival order. LastProgramRun and UpdateCache depend on this order.
  auto at = std::find_if(m_programs.begin(), m_programs.end(),
                         [&](const TsProgramEntry &p) { return p.sectionPosition > entry.sectionPosition; });
  m_programs.insert(at, entry);
  Changed();
}

void CTsProgramTable::AddStream(TsStreamEntry entry) {
  // Stream entries are deduplicated by program and PID and appended in arrival order, not sorted.
  for (const auto &s : m_streams)
    if (s.programNumber == entry.programNumber && s.elementaryPid == entry.elementaryPid) return;
  if (m_streams.size() >= kMaxEntries) return;
  m_streams.push_back(std::move(entry));
  Changed();
}

int CTsProgramTable::ParseSection(const TsPsiSection &section) {
  const auto &b = section.bytes;
  // Incomplete or short sections yield 0, so the collector does not hold them.
  if (!section.IsComplete() || b.size() < 3 || static_cast<int>(b.size()) < section.totalSize) return 0;
  int total = SectionLength(b.data()) + 3;
  if (total > static_cast<int>(b.size())) return 0;
  switch (b[0]) {
    case 0x00: {  // program association
      if (total < 12) return 0;
      // This is current_next_indicator; a section marked as not yet applicable adds nothing.
      if (!(b[5] & 1)) return 0;  // not yet applicable
      WORD tsid = Be16(&b[3]);
      // The 4-byte entries lie between the 8-byte header and the 4-byte CRC. For example, total 20
      // gives 2 entries, at bytes 8 and 12.
      int entries = (total - 12) / 4;
      for (int i = 0; i < entries; ++i) {
        const BYTE *e = &b[8 + 4 * i];
        AddProgram({section.position, tsid, Be16(e), static_cast<WORD>(Be16(e + 2) & 0x1FFF)});
      }
      return 0;
    }
    case 0x02: {  // program map
      // 12 fixed header bytes plus the 4 CRC bytes.
      if (total < 16) return 0;
      WORD program = Be16(&b[3]);
      WORD pcrPid = Be16(&b[8]) & 0x1FFF;
      int infoLength = Be16(&b[10]) & 0xFFF;
      int end = total - 4;  // the CRC
      if (12 + infoLength > end) return 0;
      // Only a registration descriptor that comes first in program_info is read. The value is one
      // per table, so each such PMT overwrites it whatever its program.
      if (infoLength >= 6 && b[12] == 0x05 && b[13] >= 4) m_registrationFormat = Be32(&b[14]);
      // Each ES entry has a type byte, a 13-bit PID, a 12-bit ES_info length and then descriptors.
      // pos + 5 <= end keeps those five bytes ahead of the CRC.
      for (int pos = 12 + infoLength; pos + 5 <= end;) {
        BYTE streamType = b[pos];
        WORD pid = Be16(&b[pos + 1]) & 0x1FFF;
        int esLength = Be16(&b[pos + 3]) & 0xFFF;
        const BYTE *descriptors = &b[pos + 5];
        // An entry whose descriptors would run into the CRC ends the loop; entries already added
        // stay.
        if (pos + 5 + esLength > end) break;
        int firstLength = 0;
        // The first descriptor's size is clipped to ES_info. For example, esLength 6 with a
        // descriptor length byte of 10 gives 6, so IsUsableStream reads only in-range bytes.
        if (esLength >= 2) firstLength = std::min(esLength, 2 + descriptors[1]);
        if (IsUsableStream(streamType, descriptors, firstLength)) {
          TsStreamEntry entry{section.position, program, pcrPid, pid, streamType, {}};
          // A first descriptor whose length runs past ES_info is not copied.
          if (esLength >= 2 && 2 + descriptors[1] <= esLength)
            entry.descriptor.assign(descriptors, descriptors + 2 + descriptors[1]);
          AddStream(std::move(entry));
        }
        pos += 5 + esLength;
      }
      // The program counts as mapped even when none of its streams were usable. The bit vector is
      // sized once to cover all 65536 program numbers.
      if (!HasProgramMap(program) && m_mappedPrograms.size() < kMaxEntries) {
        m_mappedPrograms.push_back(program);
        if (m_mappedBits.empty()) m_mappedBits.resize(0x10000);
        m_mappedBits[program] = true;
        Changed();
      }
      return 1;
    }
    default:
      // Other table ids return the low byte of section_length, so Complete holds them only when
      // that byte is nonzero.
      return b[2];
  }
}

bool CTsProgramTable::LastProgramRun(WORD tsid, size_t *first, size_t *last) const {
  // Scans back to the last entry with tsid, then widens over earlier entries at the same position.
  // The run can include other tsids, so callers filter by tsid again.
  for (size_t i = m_programs.size(); i-- > 0;) {
    if (m_programs[i].transportStreamId != tsid) continue;
    INT64 position = m_programs[i].sectionPosition;
    size_t start = i;
    while (start > 0 && m_programs[start - 1].sectionPosition == position) --start;
    *first = start;
    *last = i + 1;
    return true;
  }
  return false;
}

int CTsProgramTable::GetTransportStreamCount() const {
  std::vector<WORD> ids;
  if (m_programs.empty()) return 0;
  // Only entries at the single latest position are counted, so a tsid whose last PAT came earlier
  // is left out.
  INT64 position = m_programs.back().sectionPosition;
  for (const auto &p : m_programs)
    if (p.sectionPosition == position && std::find(ids.begin(), ids.end(), p.transportStreamId) == ids.end())
      ids.push_back(p.transportStreamId);
  return static_cast<int>(ids.size());
}

int CTsProgramTable::GetTransportStreamId(int n) const {
  std::vector<WORD> ids;
  if (m_programs.empty() || n < 0) return -1;
  INT64 position = m_programs.back().sectionPosition;
  for (const auto &p : m_programs)
    if (p.sectionPosition == position && std::find(ids.begin(), ids.end(), p.transportStreamId) == ids.end())
      ids.push_back(p.transportStreamId);
  // n follows the order of first appearance within that position.
  return n < static_cast<int>(ids.size()) ? ids[n] : -1;
}

int CTsProgramTable::GetProgramCount(WORD tsid) const {
  size_t first, last;
  if (!LastProgramRun(tsid, &first, &last)) return 0;
  std::vector<WORD> numbers;
  for (size_t i = first; i < last; ++i)
    if (m_programs[i].transportStreamId == tsid &&
        std::find(numbers.begin(), numbers.end(), m_programs[i].programNumber) == numbers.end())
      numbers.push_back(m_programs[i].programNumber);
  return static_cast<int>(numbers.size());
}

int CTsProgramTable::GetProgramNumber(WORD tsid, int n) const {
  size_t first, last;
  if (n < 0 || !LastProgramRun(tsid, &first, &last)) return -1;
  std::vector<WORD> numbers;
  for (size_t i = first; i < last; ++i)
    if (m_programs[i].transportStreamId == tsid &&
        std::find(numbers.begin(), numbers.end(), m_programs[i].programNumber) == numbers.end())
      numbers.push_back(m_programs[i].programNumber);
  return n < static_cast<int>(numbers.size()) ? numbers[n] : -1;
}

int CTsProgramTable::GetPmtPid(WORD tsid, WORD program) const {
  // Returns the first match in position order, not one from the latest run.
  for (const auto &p : m_programs)
    if (p.transportStreamId == tsid && p.programNumber == program) return p.pmtPid;
  return -1;
}

void CTsProgramTable::UpdateCache() const {
  if (m_cacheValid) return;
  // Entries are kept in ascending section position, so the latest run of a
  // transport stream id is its entries at the position of its last entry.
  std::unordered_map<WORD, INT64> latest;
  // Because entries are sorted, the last assignment per tsid leaves its latest position.
  for (const auto &p : m_programs) latest[p.transportStreamId] = p.sectionPosition;
  m_pmtPids.assign(0x2000, false);
  // Empty tables report false. Program 0 needs no map, but its PID is still marked below.
  m_allMapsKnown = !m_programs.empty();
  for (const auto &p : m_programs) {
    if (p.sectionPosition != latest[p.transportStreamId]) continue;
    m_pmtPids[p.pmtPid & 0x1FFF] = true;
    if (p.programNumber != 0 && !HasProgramMap(p.programNumber)) m_allMapsKnown = false;
  }
  m_cacheValid = true;
}

bool CTsProgramTable::IsPmtPid(WORD pid) const {
  UpdateCache();
  return pid < 0x2000 && m_pmtPids[pid];
}

int CTsProgramTable::GetStreamCount(WORD program) const {
  int count = 0;
  bool started = false;
  INT64 position = 0;
  // Counts the entries at the position of the program's first stream entry.
  for (const auto &s : m_streams) {
    if (s.programNumber != program) continue;
    if (!started) {
      started = true;
      position = s.sectionPosition;
    }
    if (s.sectionPosition == position) ++count;
  }
  return count;
}

int CTsProgramTable::GetStreamPid(WORD program, int n) const {
  if (n < 0) return -1;
  INT64 position = 0;
  bool any = false;
  // Takes the position of the program's last stream entry; n then counts that position's entries
  // in arrival order.
  for (const auto &s : m_streams)
    if (s.programNumber == program) {
      position = s.sectionPosition;
      any = true;
    }
  if (!any) return -1;
  int index = 0;
  for (const auto &s : m_streams)
    if (s.programNumber == program && s.sectionPosition == position && index++ == n) return s.elementaryPid;
  return -1;
}

const TsStreamEntry *CTsProgramTable::FindStream(WORD pid, WORD program) const {
  // m_streamCacheProgram is an int, so the -1 set by Changed never equals a WORD and forces a
  // rebuild.
  if (m_streamCacheProgram != program) {
    m_streamByPid.assign(0x2000, -1);
    INT64 position = 0;
    bool any = false;
    for (const auto &s : m_streams)
      if (s.programNumber == program) {
        position = s.sectionPosition;
        any = true;
      }
    for (size_t i = 0; any && i < m_streams.size(); ++i) {
      const auto &s = m_streams[i];
      if (s.programNumber == program && s.sectionPosition == position && m_streamByPid[s.elementaryPid & 0x1FFF] < 0)
        m_streamByPid[s.elementaryPid & 0x1FFF] = static_cast<int>(i);
    }
    m_streamCacheProgram = program;
  }
  if (pid >= 0x2000 || m_streamByPid[pid] < 0) return nullptr;
  // Points into m_streams, so it stays valid only until the vector grows or is reassigned.
  return &m_streams[static_cast<size_t>(m_streamByPid[pid])];
}

// The bits are empty until the first PMT is parsed.
bool CTsProgramTable::HasProgramMap(WORD program) const { return !m_mappedBits.empty() && m_mappedBits[program]; }

bool CTsProgramTable::AllProgramMapsKnown() const {
  UpdateCache();
  return m_allMapsKnown;
}

// ---- CTsPsiCollector ---------------------------------------------------------------

void CTsPsiCollector::Clear() {
  m_pending.clear();
  m_held.clear();
}

void CTsPsiCollector::Complete(CTsProgramTable &table, TsPsiSection &&section) {
  // held 0 makes IsComplete true. Bytes 3 and 4 give the table id extension used to recognise
  // duplicates below.
  section.held = 0;
  section.tableId = section.bytes[0];
  if (section.bytes.size() >= 5) section.transportStreamId = Be16(&section.bytes[3]);
  // PAT contents are already in the table even though the section is not held.
  if (!table.ParseSection(section)) return;
  for (const auto &h : m_held)
    if (h.pid == section.pid && h.tableId == section.tableId && h.transportStreamId == section.transportStreamId &&
        h.bytes == section.bytes)
      return;
  if (m_held.size() < kMaxHeld) m_held.push_back(std::move(section));
}

void CTsPsiCollector::Continue(CTsProgramTable &table, TsPsiSection &section, const BYTE *data, int available,
                               int *used) {
  int taken = 0;
  auto size = [&]() { return static_cast<int>(section.bytes.size()); };
  // Gathers the three header bytes first. Until all three are present, totalSize is just the count
  // held; for example, 2 bytes in one packet and 1 in the next.
  if (size() < 3) {
    int n = std::min(3 - size(), available);
    section.bytes.insert(section.bytes.end(), data, data + n);
    taken += n;
    section.totalSize = size();
    if (size() == 3) section.totalSize = SectionLength(section.bytes.data()) + 3;
  }
  if (size() >= 3) {
    // Takes no more than the rest of the section and reports how much through used, so Collect can
    // start the next section behind it.
    int n = std::min(section.totalSize - size(), available - taken);
    section.bytes.insert(section.bytes.end(), data + taken, data + taken + n);
    taken += n;
  }
  section.held = size();
  *used = taken;
  // The slot is reset to an empty section that keeps its PID, so callers see bytes.empty() and
  // drop it from m_pending.
  if (size() >= 3 && size() == section.totalSize) {
    TsPsiSection done = std::move(section);
    section = TsPsiSection{};
    section.pid = done.pid;
    Complete(table, std::move(done));
  }
}

void CTsPsiCollector::StartSection(CTsProgramTable &table, WORD pid, INT64 position, const BYTE *data, int available,
                                   int *used) {
  TsPsiSection section;
  section.pid = pid;
  section.position = position;
  Continue(table, section, data, available, used);
  // A section that completed here left the local object empty, so only unfinished ones become
  // pending.
  if (!section.bytes.empty()) m_pending.push_back(std::move(section));
}

void CTsPsiCollector::Collect(CTsProgramTable &table, const CTsPacketHeader &header, INT64 position) {
  if (!header.valid || !header.payload || header.payloadLength <= 0) return;
  const BYTE *data = header.payload;
  int length = header.payloadLength;
  auto pending = std::find_if(m_pending.begin(), m_pending.end(),
                              [&](const TsPsiSection &s) { return s.pid == header.pid; });
  // A continuation packet with no pending section for its PID, such as one met mid-section, is
  // dropped.
  if (!header.payloadUnitStart) {
    if (pending == m_pending.end()) return;
    int used = 0;
    Continue(table, *pending, data, length, &used);
    if (pending->bytes.empty()) m_pending.erase(pending);
    return;
  }
  // pointer_field counts the bytes at the payload start that still belong to the previous section.
  int pointer = data[0];
  if (1 + pointer > length) {
    // A pointer past the payload: the packet cannot be placed; drop what was pending.
    if (pending != m_pending.end()) m_pending.erase(pending);
    return;
  }
  // The pending section gets the pointer bytes and is removed whether or not they complete it,
  // since a new section starts here.
  if (pending != m_pending.end()) {
    // The bytes in front of the new section end the pending one.
    if (pointer > 0) {
      int used = 0;
      Continue(table, *pending, data + 1, pointer, &used);
    }
    m_pending.erase(std::find_if(m_pending.begin(), m_pending.end(),
                                 [&](const TsPsiSection &s) { return s.pid == header.pid; }));
  }
  // Sections that follow one another in the same payload, up to stuffing.
  for (int offset = 1 + pointer; offset < length && data[offset] != 0xFF;) {
    int used = 0;
    size_t before = m_pending.size();
    StartSection(table, header.pid, position, data + offset, length - offset, &used);
    // Example: pointer 0 and a 20-byte section that completes gives used 20, so the next section
    // starts at offset 21.
    if (m_pending.size() != before || used <= 0) break;  // continues in a later packet
    offset += used;
  }
}
