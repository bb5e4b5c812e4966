/*
 * Parses an MPEG program stream made of pack headers, system headers, end codes, PES packets and
 * navigation packets, and delivers the payloads of one stream or of every stream. ReadNext reads
 * forward and can hand a packet out over several calls. ReadStreamDataBackward lists one pack at a
 * time into m_pack and returns its packets from last to first. Both honour the resume position
 * left by SetPosition, which also clears the partial-delivery and backward state, so it must come
 * before a read from a new place. EnumerateStreams scans a bounded number of packs to build the
 * stream list, using navigation sync addresses when they are present.
 */
#include "stream/ProgramStreamParser.h"

#include <algorithm>
#include <cstring>

#include "stream/CDvdTitleSet.h"
#include "stream/StartCodeSearch.h"

namespace {

// A pack lists a handful of packets; a damaged file whose packets run on
// without pack headers must not make the list grow without end.
constexpr size_t kMaxPackEntries = 1024;

DWORD Be32(const BYTE *p) { return (DWORD(p[0]) << 24) | (DWORD(p[1]) << 16) | (DWORD(p[2]) << 8) | p[3]; }
WORD Be16(const BYTE *p) { return static_cast<WORD>((p[0] << 8) | p[1]); }

bool IsPrefix(const BYTE *b) { return b[0] == 0 && b[1] == 0 && b[2] == 1; }

// The last pack start code that ends at or before `before`; -1 when none.
LONGLONG FindPackBackward(CBufferedStream *reader, LONGLONG before) {
  // Scans in 2048-byte blocks from `before` toward the file start. For before = 5000 it reads
  // [2952, 5000), then [904, 2952), then [0, 904).
  constexpr LONGLONG kBlock = 2048;
  BYTE block[kBlock + 3];
  LONGLONG end = before;
  int carried = 0;
  BYTE carry[3];
  while (end > 0) {
    LONGLONG start = std::max<LONGLONG>(0, end - kBlock);
    LONG n = static_cast<LONG>(end - start);
    if (reader->Seek(start, 0) != start) return -1;
    if (static_cast<LONG>(reader->Read(block, static_cast<DWORD>(n))) != n) return -1;
    // The first three bytes of the block read before (the later one in the file) are appended, so
    // a code that straddles two blocks is still seen. The first block has no carry, so its codes
    // must end by `before`.
    std::memcpy(block + n, carry, carried);
    LONG total = n + carried;
    // The last start offset tried leaves room for all four code bytes, and a code may only begin
    // inside this block, so one straddling code is never reported twice.
    for (LONG i = std::min(n - 1, total - 4); i >= 0; --i)
      if (block[i] == 0 && block[i + 1] == 0 && block[i + 2] == 1 && block[i + 3] == 0xBA) return start + i;
    carried = std::min<LONG>(3, n);
    std::memcpy(carry, block, carried);
    end = start;
  }
  return -1;
}

}  // namespace

CProgramStreamParser::CProgramStreamParser(CBufferedStream *reader)
    : CMpegParser(reader, KIND_PROGRAM), m_pPci(nullptr), m_pDsi(nullptr), m_llNavPackPos(-1), m_pTitleSet(nullptr) {
  // The call is qualified so that this class's own Reset runs during construction.
  CProgramStreamParser::Reset();
}

CProgramStreamParser::~CProgramStreamParser() {
  delete m_pPci;
  delete m_pDsi;
}

void CProgramStreamParser::Reset() {
  CMpegParser::Reset();
  // Defaults to MPEG-1 pack syntax until a pack header says otherwise.
  m_nSyntax = 1;
  std::memset(m_abMuxRate, 0, sizeof m_abMuxRate);
  std::memset(m_abScr, 0, sizeof m_abScr);
  m_bInPack = false;
  m_bProgramEnd = false;
  m_llDelivered = 0;
  m_pack.clear();
  m_nCursor = 0;
  m_llPackListPos = -1;
  m_bBackwardStarted = false;
}

DWORD CProgramStreamParser::GetProgramMuxRate() const {
  const BYTE *b = m_abMuxRate;
  DWORD rate;
  // MPEG-2 keeps the 22-bit mux rate in the top of the three bytes, while MPEG-1 puts a marker bit
  // in front of it. Either way the unit is 50 bytes per second, so a field of 3528 gives 176400.
  if (m_nSyntax == 2)
    rate = (DWORD(b[0]) << 14) | (DWORD(b[1]) << 6) | (b[2] >> 2);
  else
    rate = (DWORD(b[0] & 0x7F) << 15) | (DWORD(b[1]) << 7) | (b[2] >> 1);
  return rate * 50;
}

LONGLONG CProgramStreamParser::GetLastScrBits() const { return DecodePackScr(m_abScr, m_nSyntax); }

// Expects the reader just past the four-byte pack code at codePosition.
bool CProgramStreamParser::ReadPackHeader(LONGLONG codePosition) {
  BYTE b[10];
  if (m_pReader->Read(b, 6) != 6) return false;
  // A first byte whose top two bits are 01 marks the 10-byte MPEG-2 header, whose last three bits
  // give the stuffing bytes to skip. Any other value is read as the 8-byte MPEG-1 header.
  if ((b[0] >> 6) == 1) {
    if (m_pReader->Read(b + 6, 4) != 4) return false;
    m_nSyntax = 2;
    std::memcpy(m_abScr, b, 6);
    std::memcpy(m_abMuxRate, b + 6, 3);
    int stuffing = b[9] & 7;
    if (stuffing) m_pReader->Seek(stuffing, 1);
  } else {
    if (m_pReader->Read(b + 6, 2) != 2) return false;
    m_nSyntax = 1;
    std::memcpy(m_abScr, b, 6);
    std::memcpy(m_abMuxRate, b + 5, 3);
  }
  m_llPacketPos = codePosition;
  // Once a pack header has been read, ReadNext accepts codes other than pack codes.
  m_bInPack = true;
  return true;
}

bool CProgramStreamParser::Matches(const CPesPacket &packet, const MPEGSTREAMINFO *record) const {
  // A null record matches every packet. For private stream 1 (0xBD) the sub-stream id must match
  // as well.
  if (!record) return true;
  int id = packet.GetStreamId();
  if (id != static_cast<int>(record->dwStreamId & 0xFF)) return false;
  return id != 0xBD || (packet.GetSubStreamId() & 0xFF) == record->bSubStreamId;
}

// A maximum of 0 or less asks for the rest of the payload. A payload of 2000 read 800 at a time
// comes out as 800, 800 and 400, with payload offsets 0, 800 and 1600.
LONG CProgramStreamParser::Deliver(BYTE *buffer, LONG maximum) {
  LONGLONG length = m_pPacket->GetPayloadLength();
  LONGLONG remain = length - m_llDelivered;
  LONGLONG n = maximum <= 0 ? remain : std::min<LONGLONG>(maximum, remain);
  LONGLONG at = m_pPacket->GetPayloadPosition() + m_llDelivered;
  if (m_pReader->Tell() != at) m_pReader->Seek(at, 0);
  LONG got;
  // Without a buffer the bytes are skipped, and only what lies inside the file is counted.
  if (buffer) {
    got = static_cast<LONG>(m_pReader->Read(buffer, static_cast<DWORD>(n)));
  } else {
    got = static_cast<LONG>(std::max<LONGLONG>(0, std::min<LONGLONG>(n, GetFileLength() - at)));
    m_pReader->Seek(at + got, 0);
  }
  // GetPayloadOffset reports where this chunk starts inside the payload.
  m_llPayloadOffset = m_llDelivered;
  m_llDelivered += got;
  if (got < n) m_llDelivered = length;  // the file ends inside the packet
  return got;
}

// Returns the bytes delivered. At the end of the data it returns -1 when reading every stream and
// 0 when reading one record, and at a program end code it returns 0 when reading every stream.
LONG CProgramStreamParser::ReadNext(BYTE *buffer, LONG maximum, const MPEGSTREAMINFO *record, int *streamId,
                                    int *subStreamId) {
  const bool anyStream = record == nullptr;
  // First finish a partly delivered packet.
  if (m_pPacket && m_llDelivered > 0 && m_llDelivered < m_pPacket->GetPayloadLength()) {
    if (Matches(*m_pPacket, record)) {
      ClearLastTimes();
      if (streamId) *streamId = m_pPacket->GetStreamId();
      if (subStreamId) *subStreamId = m_pPacket->GetSubStreamId();
      return Deliver(buffer, maximum);
    }
    m_pReader->Seek(m_pPacket->GetPayloadPosition() + m_pPacket->GetPayloadLength(), 0);
  }
  delete m_pPacket;
  m_pPacket = nullptr;
  m_llDelivered = 0;

  int misses = 0;
  for (;;) {
    BYTE code[4];
    LONGLONG position = m_pReader->Tell();
    if (m_pReader->Read(code, 4) != 4) {
      m_bEndOfData = true;
      return anyStream ? -1 : 0;
    }
    // Before any pack header only a pack code is accepted. The first five misses step one byte at
    // a time, and after that the reader searches for the next pack code.
    if (!IsPrefix(code) || (!m_bInPack && code[3] != 0xBA)) {
      if (++misses <= 5) {
        m_pReader->Seek(position + 1, 0);
        continue;
      }
      m_pReader->Seek(position, 0);
      if (!SeekToStartCodeLimited(m_pReader, MakeStartCode(0xBA), false)) {
        m_bEndOfData = true;
        return anyStream ? -1 : 0;
      }
      position = m_pReader->Tell() - 4;
      code[3] = 0xBA;
    }
    misses = 0;
    BYTE id = code[3];
    if (id == 0xBA) {
      if (!ReadPackHeader(position)) {
        m_bEndOfData = true;
        return anyStream ? -1 : 0;
      }
      continue;
    }
    if (id == 0xBB) {
      BYTE len[2];
      if (m_pReader->Read(len, 2) != 2) continue;
      m_pReader->Seek(Be16(len), 1);
      continue;
    }
    if (id == 0xB9) {
      m_bProgramEnd = true;
      if (anyStream) return 0;
      continue;
    }
    // The other codes up to 0xBB are not stream ids, so the reader steps one byte on and counts a
    // miss.
    if (id <= 0xBB) {
      m_pReader->Seek(position + 1, 0);
      ++misses;
      continue;
    }
    m_pReader->Seek(position, 0);
    auto *packet = new CPesPacket(m_pReader, m_nSyntax);
    // Packets before the resume position are passed by. The packet that starts at or after it
    // clears the position and can be delivered.
    if (m_llResumePos >= 0 && position >= m_llResumePos) m_llResumePos = -1;
    LONG payload = packet->GetPayloadLength();
    if (packet->IsValid() && m_llResumePos < 0 && payload > 0 && Matches(*packet, record)) {
      m_pPacket = packet;
      m_llPesPos = position;
      m_llDelivered = 0;
      TakeTimesFrom(*packet);
      if (streamId) *streamId = packet->GetStreamId();
      if (subStreamId) *subStreamId = packet->GetSubStreamId();
      return Deliver(buffer, maximum);
    }
    // Pass the packet by.
    LONGLONG next;
    // Skips to the payload end when the packet was parsed. Otherwise it uses the length field plus
    // the 6 bytes of code and length, or at least 4 bytes, so the loop always moves forward.
    if (packet->IsValid() && payload > 0)
      next = packet->GetPayloadPosition() + payload;
    else if (packet->GetPacketLength() > 0)
      next = position + 6 + packet->GetPacketLength();
    else
      next = std::max(m_pReader->Tell(), position + 4);
    delete packet;
    m_pReader->Seek(next, 0);
  }
}

LONG CProgramStreamParser::ReadPacket(BYTE *buffer, LONG maximum, int *streamId, int *subStreamId, DWORD *) {
  // The ids read -1 when no packet is delivered.
  if (streamId) *streamId = -1;
  if (subStreamId) *subStreamId = -1;
  return ReadNext(buffer, maximum, nullptr, streamId, subStreamId);
}

LONG CProgramStreamParser::ReadStreamData(BYTE *buffer, LONG maximum, const MPEGSTREAMINFO *record) {
  if (!record) return 0;
  LONG n = ReadNext(buffer, maximum, record, nullptr, nullptr);
  return n < 0 ? 0 : n;
}

LONGLONG CProgramStreamParser::GetPayloadOffset() { return m_llPayloadOffset; }

void CProgramStreamParser::SetPosition(LONGLONG packetPosition, LONGLONG resumePosition) {
  CMpegParser::SetPosition(packetPosition, resumePosition);
  m_llDelivered = 0;
  // Clearing m_bInPack makes the next forward read begin by finding a pack header.
  m_bInPack = false;
  m_pack.clear();
  m_nCursor = 0;
  m_llPackListPos = -1;
  m_bBackwardStarted = false;
}

// Records where each packet of the pack at packPosition starts, so that backward reading can
// revisit them. Listing stops at a code that is not a packet (another pack or an end code), at an
// invalid packet or at 1024 entries. System headers are skipped.
bool CProgramStreamParser::ListPack(LONGLONG packPosition) {
  m_pack.clear();
  m_pReader->Seek(packPosition + 4, 0);
  if (!ReadPackHeader(packPosition)) return false;
  BYTE code[4];
  while (m_pack.size() < kMaxPackEntries) {
    LONGLONG position = m_pReader->Tell();
    if (m_pReader->Read(code, 4) != 4 || !IsPrefix(code)) break;
    if (code[3] == 0xBB) {
      BYTE len[2];
      if (m_pReader->Read(len, 2) != 2) break;
      m_pReader->Seek(Be16(len), 1);
      continue;
    }
    if (code[3] <= 0xBB) break;
    m_pReader->Seek(position, 0);
    CPesPacket packet(m_pReader, m_nSyntax);
    if (!packet.IsValid()) break;
    LONG payload = packet.GetPayloadLength();
    PackEntry entry{position, packet.GetStreamId(), packet.GetSubStreamId(), payload};
    m_pack.push_back(entry);
    LONGLONG next;
    if (payload > 0)
      next = packet.GetPayloadPosition() + payload;
    else if (packet.GetPacketLength() > 0)
      next = position + 6 + packet.GetPacketLength();
    else
      next = std::max(m_pReader->Tell(), position + 4);
    m_pReader->Seek(next, 0);
  }
  m_llPackListPos = packPosition;
  return true;
}

// The buffer must hold a whole payload, since no maximum is taken. A null buffer only reports the
// length.
LONG CProgramStreamParser::ReadStreamDataBackward(BYTE *buffer, const MPEGSTREAMINFO *record) {
  if (!record) return 0;
  for (;;) {
    if (m_nCursor < 0 || m_pack.empty()) {
      m_pack.clear();
      if (m_bEnd) return 0;
      LONGLONG before;
      if (!m_bBackwardStarted) {
        m_bBackwardStarted = true;
        // A pack that starts at the reader's position is the first one read.
        before = std::min(m_pReader->Tell() + 4, GetFileLength());
      } else {
        // A limit of m_llPackListPos + 3 leaves out the current pack's own code, which ends at +
        // 4. With the current pack at 10000, the search therefore finds the pack before it.
        before = m_llPackListPos + 3;
      }
      LONGLONG pack = FindPackBackward(m_pReader, before);
      if (pack < 0) {
        m_bEnd = true;
        return 0;
      }
      if (!ListPack(pack)) {
        m_bEnd = true;
        return 0;
      }
      m_nCursor = static_cast<int>(m_pack.size()) - 1;
      // Entries after the resume packet are dropped, so the packet at m_llResumePos comes out
      // first.
      if (m_llResumePos >= 0) {
        while (m_nCursor >= 0 && m_pack[m_nCursor].pesPos > m_llResumePos) --m_nCursor;
        m_llResumePos = -1;
      }
    }
    // The pack's matching packets, last first.
    while (m_nCursor >= 0) {
      const PackEntry entry = m_pack[m_nCursor--];
      bool match = entry.streamId == static_cast<int>(record->dwStreamId & 0xFF) &&
                   (entry.streamId != 0xBD || (entry.subStreamId & 0xFF) == record->bSubStreamId);
      if (!match || entry.payloadLength <= 0) continue;
      m_pReader->Seek(entry.pesPos, 0);
      CPesPacket packet(m_pReader, m_nSyntax);
      LONG length = packet.GetPayloadLength();
      if (!packet.IsValid() || length <= 0) continue;
      TakeTimesFrom(packet);
      m_llPacketPos = m_llPackListPos;
      m_llPesPos = entry.pesPos;
      m_llPayloadOffset = 0;
      LONGLONG at = packet.GetPayloadPosition();
      // The packet is parsed again to take its time stamps. The whole payload is returned at once,
      // so the payload offset is 0.
      LONG got = static_cast<LONG>(std::max<LONGLONG>(0, std::min<LONGLONG>(length, GetFileLength() - at)));
      if (buffer) got = static_cast<LONG>(m_pReader->Read(buffer, static_cast<DWORD>(got)));
      if (got > 0) return got;
    }
    // With no earlier pack left, the backward walk ends at the file start.
    if (m_llPackListPos <= 0) {
      m_bEnd = true;
      m_pReader->Seek(0, 0);
      return 0;
    }
    m_pReader->Seek(m_llPackListPos - 1, 0);
  }
}

// Collects the buffer bound of each stream entry into bounds, keyed by stream id. A later entry
// overwrites an earlier one, and at most 64 ids are kept.
void CProgramStreamParser::ReadSystemHeader(std::vector<std::pair<BYTE, DWORD>> *bounds) {
  BYTE len[2];
  if (m_pReader->Read(len, 2) != 2) return;
  int remaining = Be16(len);
  // Lengths that cannot hold an entry after the 6 fixed bytes, and oversized lengths, are skipped
  // whole.
  if (remaining <= 6 || remaining > 32773) {
    m_pReader->Seek(remaining, 1);
    return;
  }
  m_pReader->Seek(6, 1);
  remaining -= 6;
  while (remaining >= 3) {
    BYTE e[3];
    if (m_pReader->Read(e, 3) != 3) return;
    remaining -= 3;
    if (!(e[0] & 0x80)) {
      // Not a stream entry: the header ends here.
      m_pReader->Seek(remaining, 1);
      return;
    }
    DWORD size = ((e[1] & 0x1F) << 8) | e[2];
    // The scale bit picks 1024- or 128-byte units. The entry E0 E0 2E has size 46 with the bit
    // set, so its bound is 47104.
    DWORD bound = size * ((e[1] & 0x20) ? 1024 : 128);
    auto it = std::find_if(bounds->begin(), bounds->end(), [&](const auto &b) { return b.first == e[0]; });
    if (it != bounds->end())
      it->second = bound;
    else if (bounds->size() < 64)
      bounds->push_back({e[0], bound});
  }
  if (remaining > 0) m_pReader->Seek(remaining, 1);
}

// Returns 0 after a PCI packet, 1 after a DSI packet and -1 otherwise. The first payload byte
// picks the kind, and field offsets count from the byte after it.
int CProgramStreamParser::ReadNavigationPacket() {
  BYTE len[2];
  if (m_pReader->Read(len, 2) != 2) return -1;
  DWORD length = Be16(len);
  std::vector<BYTE> data(length);
  DWORD got = length ? m_pReader->Read(data.data(), length) : 0;
  if (got < 1) return -1;
  const BYTE *d = data.data() + 1;
  DWORD n = got - 1;
  // A field is read only when the packet holds it; the rest stays zero.
  auto be32 = [&](DWORD off) { return off + 4 <= n ? Be32(d + off) : 0u; };
  auto be16 = [&](DWORD off) { return off + 2 <= n ? Be16(d + off) : WORD(0); };
  auto u8 = [&](DWORD off) { return off < n ? d[off] : BYTE(0); };
  if (data[0] == 0) {
    if (!m_pPci) m_pPci = new DvdPciRecord;
    DvdPciRecord &p = *m_pPci;
    std::memset(&p, 0, sizeof p);
    p.nv_pck_lbn = be32(0);
    p.vobu_cat = be16(4);
    p.vobu_uop_ctl = be32(8);
    p.vobu_s_ptm = be32(12);
    p.vobu_e_ptm = be32(16);
    p.vobu_se_e_ptm = be32(20);
    p.e_eltm = be32(24);
    p.cbData = std::min<DWORD>(n, sizeof p.abData);
    std::memcpy(p.abData, d, p.cbData);
    // Remembers the pack holding this navigation packet, since sync addresses are relative to it.
    m_llNavPackPos = m_llPacketPos;
    return 0;
  }
  if (data[0] == 1) {
    if (!m_pDsi) m_pDsi = new DvdDsiRecord;
    DvdDsiRecord &s = *m_pDsi;
    std::memset(&s, 0, sizeof s);
    s.nv_pck_scr = be32(0);
    s.nv_pck_lbn = be32(4);
    s.vobu_ea = be32(8);
    s.vobu_1stref_ea = be32(12);
    s.vobu_2ndref_ea = be32(16);
    s.vobu_3rdref_ea = be32(20);
    s.vobu_vob_idn = be16(24);
    s.vobu_c_idn = u8(27);
    s.c_eltm = be32(28);
    s.next_video = be32(234);
    for (int i = 0; i < 19; ++i) s.fwda[i] = be32(238 + 4 * i);
    s.next_vobu = be32(314);
    s.prev_vobu = be32(318);
    for (int i = 0; i < 19; ++i) s.bwda[i] = be32(322 + 4 * i);
    s.prev_video = be32(398);
    for (int i = 0; i < 8; ++i) s.a_synca[i] = be16(402 + 2 * i);
    for (int i = 0; i < 32; ++i) s.sp_synca[i] = be32(418 + 4 * i);
    s.cbData = std::min<DWORD>(n, sizeof s.abData);
    std::memcpy(s.abData, d, s.cbData);
    m_llNavPackPos = m_llPacketPos;
    return 1;
  }
  return -1;
}

namespace {

// Index 0 stands for the video stream and 1 to 8 for the DSI audio sync addresses. position is the
// predicted pack, visited is set once the scan has jumped there or claimed it, and found is set
// once a stream is tied to the entry.
struct NavEntry {
  LONGLONG position = -1;
  bool visited = false;
  bool found = false;
  int streamId = -1;
  int subStreamId = -1;
};

bool RecordMatches(const MPEGSTREAMINFO *r, int streamId, int subStreamId) {
  return static_cast<int>(r->dwStreamId & 0xFF) == streamId &&
         (streamId != 0xBD || r->bSubStreamId == static_cast<BYTE>(subStreamId));
}

// Returns the index of the first found entry whose stream is r's, or -1.
int NavIndexOf(const std::vector<NavEntry> &nav, const MPEGSTREAMINFO *r) {
  for (size_t i = 0; i < nav.size(); ++i)
    if (nav[i].found && RecordMatches(r, nav[i].streamId, nav[i].subStreamId)) return static_cast<int>(i);
  return -1;
}

}  // namespace

// Scans at most budget packs from the current position, charging 5 extra packs for each jump, and
// adds a record for each new stream id. It returns the number of records in the list.
int CProgramStreamParser::EnumerateStreams(CTaskMemList *list, int budget) {
  if (!list) return 0;
  LONGLONG start = m_pReader->Tell();
  LONGLONG length = GetFileLength();
  LONGLONG quarter = start + (length - start) / 4;
  if (budget < 1) budget = 1;
  int limit = budget;
  int packs = 0;
  std::vector<std::pair<BYTE, DWORD>> bounds;
  std::vector<NavEntry> nav;
  bool haveNav = false;
  bool sawDsi = false;
  if (m_pTitleSet) {
    haveNav = true;
    // With a title set there is one entry for video plus one for each audio stream, eight at most.
    nav.resize(1 + std::min(8, std::max(0, m_pTitleSet->GetStreamCount(DVD_ATTR_AUDIO))));
  }

  while (packs < limit && SeekToStartCodeLimited(m_pReader, MakeStartCode(0xBA), false)) {
    LONGLONG packPosition = m_pReader->Tell() - 4;
    if (!ReadPackHeader(packPosition)) break;
    BYTE code[4];
    bool haveCode = m_pReader->Read(code, 4) == 4;
    if (haveCode && IsPrefix(code) && code[3] == 0xBB) {
      ReadSystemHeader(&bounds);
      haveCode = m_pReader->Read(code, 4) == 4;
    }
    while (haveCode && IsPrefix(code) && code[3] > 0xBB) {
      LONGLONG codePosition = m_pReader->Tell() - 4;
      if (code[3] == 0xBF) {
        if (ReadNavigationPacket() == 1) {
          sawDsi = true;
          haveNav = true;
          if (nav.empty()) nav.resize(1);
          for (int i = 0; i < 8; ++i) {
            WORD a = m_pDsi->a_synca[i];
            if (!a) continue;
            if (nav.size() < static_cast<size_t>(i + 2)) nav.resize(i + 2);
            NavEntry &e = nav[i + 1];
            if (!e.visited) {
              // The low 14 bits count 2048-byte sectors, and bit 15 makes the count negative:
              // 0x8003 lies 6144 bytes before the navigation pack and 0x0010 lies 32768 bytes
              // after it.
              LONGLONG sectors = a & 0x3FFF;
              if (a & 0x8000) sectors = -sectors;
              e.position = m_llNavPackPos + sectors * 2048;
            }
          }
        }
      } else {
        m_pReader->Seek(codePosition, 0);
        CPesPacket packet(m_pReader, m_nSyntax);
        if (!packet.IsValid()) break;
        LONG payload = packet.GetPayloadLength();
        int id = packet.GetStreamId();
        if (payload > 0 && id > 0) {
          int sub = id == 0xBD ? (packet.GetSubStreamId() & 0xFF) : 0;
          MPEGSTREAMINFO *record = nullptr;
          for (int i = 0; i < list->GetCount(); ++i) {
            auto *r = static_cast<MPEGSTREAMINFO *>(list->GetAt(i));
            // When several records match, the last one is used.
            if (RecordMatches(r, id, sub)) record = r;
          }
          if (!record) {
            record = static_cast<MPEGSTREAMINFO *>(CoTaskMemAlloc(sizeof(MPEGSTREAMINFO)));
            if (record) {
              std::memset(record, 0, sizeof *record);
              InitMpegStreamInfo(record, static_cast<BYTE>(id), static_cast<BYTE>(sub));
              int at = list->GetCount();
              // A new record goes before the first record for which CompareStreamOrder(new, that
              // record) returns 1, or at the end.
              for (int i = 0; i < list->GetCount(); ++i)
                if (CompareStreamOrder(record, static_cast<MPEGSTREAMINFO *>(list->GetAt(i))) == 1) {
                  at = i;
                  break;
                }
              list->InsertAt(at, record);
            }
          }
          if (record) {
            if (packet.GetPStdBufferSize() > 0)
              record->dwBufferBound = static_cast<DWORD>(packet.GetPStdBufferSize());
            else if (record->dwBufferBound == 0)
              record->dwBufferBound = static_cast<DWORD>(-1);
            if (haveNav && !nav.empty()) {
              // The first video packet claims entry 0 at this pack. Any other stream claims the
              // first unfound entry whose predicted position is this pack.
              if ((id & 0xF0) == 0xE0) {
                if (!nav[0].found) {
                  nav[0].found = nav[0].visited = true;
                  nav[0].streamId = id;
                  nav[0].subStreamId = sub;
                  nav[0].position = packPosition;
                }
              } else {
                for (auto &e : nav)
                  if (!e.found && e.position == packPosition) {
                    e.found = e.visited = true;
                    e.streamId = id;
                    e.subStreamId = sub;
                    break;
                  }
              }
            }
          }
        }
        LONGLONG next;
        if (payload > 0)
          next = packet.GetPayloadPosition() + payload;
        else if (packet.GetPacketLength() > 0)
          next = codePosition + 6 + packet.GetPacketLength();
        else
          next = std::max(m_pReader->Tell(), codePosition + 4);
        m_pReader->Seek(next, 0);
      }
      haveCode = m_pReader->Read(code, 4) == 4;
    }
    if (haveCode && IsPrefix(code) && code[3] == 0xB9) m_bProgramEnd = true;
    // Steps back over the code that ended the pack, so the next search finds it again.
    if (haveCode) m_pReader->Seek(-4, 1);
    ++packs;

    if (haveNav && !nav.empty()) {
      bool allFound = std::all_of(nav.begin(), nav.end(), [](const NavEntry &e) { return e.found; });
      if (m_pTitleSet && allFound) break;
      NavEntry *next = nullptr;
      for (auto &e : nav)
        if (!e.visited && e.position >= 0 && e.position < length && (!next || e.position < next->position)) next = &e;
      if (next) {
        next->visited = true;
        m_pReader->Seek(next->position, 0);
        packs += 5;
      } else if (!nav[0].found) {
        packs += 5;
      } else if (m_pDsi && (m_pDsi->next_vobu & 0x80000000u) && m_llNavPackPos >= 0) {
        // The DWORD product wraps, so the top bit drops out and only the low 21 bits count as
        // sectors. Only forward jumps inside the file are taken.
        LONGLONG target = m_llNavPackPos + static_cast<DWORD>(m_pDsi->next_vobu * 2048u);
        if (target > packPosition && target < length) m_pReader->Seek(target, 0);
        packs += 5;
      } else if (limit - packs <= 5) {
        limit = 4 * budget;
      }
    } else if ((list->GetCount() < 2 || list->GetCount() < static_cast<int>(bounds.size())) && limit - packs <= 5 &&
               m_pReader->Tell() < quarter) {
      m_pReader->Seek(quarter, 0);
      limit = 2 * budget;
    }
    if (m_bProgramEnd) break;
  }

  // Bounds from the system header for records without one of their own.
  for (const auto &b : bounds) {
    for (int i = 0; i < list->GetCount(); ++i) {
      auto *r = static_cast<MPEGSTREAMINFO *>(list->GetAt(i));
      if (static_cast<LONG>(r->dwBufferBound) > 0) continue;
      BYTE id = static_cast<BYTE>(r->dwStreamId & 0xFF);
      // A bound listed under 0xB8 applies to every audio stream (0xC0 to 0xDF) and one under 0xB9
      // to every video stream (0xE0 to 0xEF). Any other id applies only to itself.
      if ((b.first == 0xB8 && (id & 0xE0) == 0xC0) || (b.first == 0xB9 && (id & 0xF0) == 0xE0) ||
          (b.first != 0xB8 && b.first != 0xB9 && b.first == id))
        r->dwBufferBound = b.second;
    }
  }

  // One ordering pass over neighbouring records.
  if (haveNav && !nav.empty()) {
    // With a title set and a DSI seen, records that no entry claimed are removed.
    if (m_pTitleSet && sawDsi) {
      for (int i = list->GetCount() - 1; i >= 0; --i)
        if (NavIndexOf(nav, static_cast<MPEGSTREAMINFO *>(list->GetAt(i))) < 0) list->DeleteAt(i);
    }
    int steps = list->GetCount();
    // Moving a record to the end leaves i in place, so the record that slid into i is compared
    // next. steps caps the moves and advances at the starting count.
    for (int i = 0; steps-- > 0 && i + 1 < list->GetCount();) {
      auto *a = static_cast<MPEGSTREAMINFO *>(list->GetAt(i));
      auto *b = static_cast<MPEGSTREAMINFO *>(list->GetAt(i + 1));
      int ea = NavIndexOf(nav, a), eb = NavIndexOf(nav, b);
      // Records tied to an entry come before those without one, and lower entries come first.
      // Equal indexes, including both -1, fall back to CompareStreamOrder.
      bool move = (eb >= 0 && ea < 0) || (ea >= 0 && eb >= 0 && eb < ea) ||
                  (ea == eb && CompareStreamOrder(b, a) == 1);
      if (move)
        list->MoveToEnd(i);
      else
        ++i;
    }
  } else {
    int steps = list->GetCount();
    for (int i = 0; steps-- > 0 && i + 1 < list->GetCount();) {
      auto *a = static_cast<MPEGSTREAMINFO *>(list->GetAt(i));
      auto *b = static_cast<MPEGSTREAMINFO *>(list->GetAt(i + 1));
      if (CompareStreamOrder(b, a) == 1)
        list->MoveToEnd(i);
      else
        ++i;
    }
  }
  return list->GetCount();
}
