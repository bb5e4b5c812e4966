// Transport stream packing of CMuxEngine: each PES unit is staged and handed
// out as 188-byte packets, every unit preceded by a PAT and a PMT packet (and
// the pair repeated every 100 ms where units are sparse); the PCR travels on
// the first stream's PID.
#include <algorithm>
#include <cstring>

#include "filters/mux/CMuxEngine.h"

namespace {

constexpr LONG kTsPacket = 188;

struct CrcTable {
  DWORD v[256];
  CrcTable() {
    for (DWORD i = 0; i < 256; ++i) {
      DWORD c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      v[i] = c;
    }
  }
};

}  // namespace

DWORD CMuxEngine::Crc32(const BYTE *data, size_t length) {
  static const CrcTable table;
  DWORD crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) crc = (crc << 8) ^ table.v[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

WORD CMuxEngine::GetStreamPid(int stream) const {
  if (!IsValidStream(stream)) return 0;
  int before = 0;
  for (int i = 0; i < stream; ++i)
    if (IsValidStream(i)) ++before;
  return static_cast<WORD>(PID_FIRST_STREAM + before);
}

WORD CMuxEngine::NextTsPid() {
  if (m_lTsRead == 0) {
    if (m_wLastPid == 0xFFFF || m_wLastPid > PID_PMT) return PID_PAT;
    if (m_wLastPid == PID_PAT) return PID_PMT;
  }
  return GetStreamPid(m_nTsStream);
}

BYTE CMuxEngine::NextContinuityCounter(WORD pid) {
  for (size_t i = 0; i < m_pids.size(); ++i) {
    if (m_pids[i] == pid) {
      const BYTE c = m_continuity[i];
      m_continuity[i] = static_cast<BYTE>((c + 1) & 15);
      return c;
    }
  }
  return 0;
}

void CMuxEngine::WritePcr(BYTE *p, LONGLONG base) {
  const ULONGLONG v = static_cast<ULONGLONG>(base) & 0x1FFFFFFFFull;
  p[0] = static_cast<BYTE>(v >> 25);
  p[1] = static_cast<BYTE>(v >> 17);
  p[2] = static_cast<BYTE>(v >> 9);
  p[3] = static_cast<BYTE>(v >> 1);
  p[4] = static_cast<BYTE>((v & 1) << 7 | 0x7E);
  p[5] = 0x00;
}

LONG CMuxEngine::WritePat(BYTE *target) {
  BYTE *p = target;
  const BYTE head[] = {0x00, 0xB0, 0x0D, 0x00, 0x00, 0xC3, 0x00, 0x00, 0x00, 0x01, 0xE0, 0x10};
  std::memcpy(p, head, sizeof head);
  const DWORD crc = Crc32(p, sizeof head);
  p += sizeof head;
  *p++ = static_cast<BYTE>(crc >> 24);
  *p++ = static_cast<BYTE>(crc >> 16);
  *p++ = static_cast<BYTE>(crc >> 8);
  *p++ = static_cast<BYTE>(crc);
  return 16;
}

LONG CMuxEngine::WritePmt(BYTE *target) {
  BYTE *p = target;
  *p++ = 0x02;
  p += 2;  // section length, below
  const BYTE fixed[] = {0x00, 0x01, 0xC3, 0x00, 0x00, 0xE0, 0x11, 0xF0, 0x00};
  std::memcpy(p, fixed, sizeof fixed);
  p += sizeof fixed;
  for (int i = 0; i < MAX_INPUTS; ++i) {
    if (!IsValidStream(i)) continue;
    const CMuxStream *s = m_streams[static_cast<size_t>(i)];
    const WORD pid = GetStreamPid(i);
    BYTE type = 0;
    const char *format = nullptr;
    switch (s->GetKind()) {
      case MUXKIND_MPEG_VIDEO:
        type = s->bMpeg2Video ? 0x02 : 0x01;
        break;
      case MUXKIND_MPEG_AUDIO:
        type = 0x03;
        break;
      case MUXKIND_AC3:
        type = 0x81;
        format = "AC-3";
        break;
      case MUXKIND_DTS:
        // Private PES data named by its registration: 0x81 would read as AC-3.
        type = 0x06;
        format = "DTS1";
        break;
      default:
        type = 0x06;
        format = "LPCM";
        break;
    }
    *p++ = type;
    *p++ = static_cast<BYTE>(0xE0 | pid >> 8);
    *p++ = static_cast<BYTE>(pid);
    *p++ = 0xF0;
    *p++ = format ? 6 : 0;
    if (format) {
      *p++ = 0x05;
      *p++ = 0x04;
      std::memcpy(p, format, 4);
      p += 4;
    }
  }
  const LONG length = static_cast<LONG>(p - target) + 4;  // with the CRC
  const DWORD sectionLength = static_cast<DWORD>(length - 3);
  target[1] = static_cast<BYTE>(0xB0 | sectionLength >> 8);
  target[2] = static_cast<BYTE>(sectionLength);
  const DWORD crc = Crc32(target, static_cast<size_t>(p - target));
  *p++ = static_cast<BYTE>(crc >> 24);
  *p++ = static_cast<BYTE>(crc >> 16);
  *p++ = static_cast<BYTE>(crc >> 8);
  *p++ = static_cast<BYTE>(crc);
  return length;
}

LONG CMuxEngine::WritePsiSection(BYTE *target, WORD pid) {
  // A section that does not fit one packet cannot be sent: the PMT of more
  // streams than a packet can list fails the run.
  BYTE section[1200];
  const LONG n = pid == PID_PAT ? WritePat(section) : WritePmt(section);
  if (n + 1 > kTsPacket - 4) {
    Fail(E_FAIL);
    return -1;
  }
  target[0] = 0x00;  // pointer_field
  std::memcpy(target + 1, section, static_cast<size_t>(n));
  return n + 1;
}

bool CMuxEngine::BuildPsiPackets() {
  // The tables go out before every unit but change only with the stream
  // table: whole packets are kept, and only the continuity counter differs.
  const WORD pids[2] = {PID_PAT, PID_PMT};
  for (int k = 0; k < 2; ++k) {
    BYTE *p = m_psiPackets[static_cast<size_t>(k)].data();
    p[0] = 0x47;
    p[1] = static_cast<BYTE>(0x40 | pids[k] >> 8);
    p[2] = static_cast<BYTE>(pids[k]);
    p[3] = 0x10;
    const LONG n = WritePsiSection(p + 4, pids[k]);
    if (n < 0) return false;
    std::memset(p + 4 + n, 0xFF, static_cast<size_t>(kTsPacket - 4 - n));
  }
  m_bPsiBuilt = true;
  return true;
}

LONG CMuxEngine::WritePcrOnlyPacket(BYTE *target, LONGLONG pcr) {
  const WORD pid = PID_FIRST_STREAM;
  // No payload: the continuity counter stays at the PID's last value.
  BYTE cc = 0;
  for (size_t i = 0; i < m_pids.size(); ++i)
    if (m_pids[i] == pid) cc = static_cast<BYTE>((m_continuity[i] + 15) & 15);
  target[0] = 0x47;
  target[1] = static_cast<BYTE>(pid >> 8);
  target[2] = static_cast<BYTE>(pid);
  target[3] = static_cast<BYTE>(0x20 | cc);
  target[4] = 183;
  target[5] = 0x10;
  WritePcr(target + 6, pcr);
  std::memset(target + 12, 0xFF, kTsPacket - 12);
  NotePcr(pcr);
  m_nChosen = -1;
  m_lPayloadPos = m_lPayloadLen = 0;
  m_dwTsPackets += 1;
  return kTsPacket;
}

void CMuxEngine::NotePcr(LONGLONG pcr) {
  // A packet's time lies between the PCRs around it by its position: the
  // last tables now get theirs.
  if (m_bTablesUntimed && pcr >= m_llLastPcr && m_dwTsPackets > m_dwPcrPacket)
    m_llLastTables = m_llLastPcr + (pcr - m_llLastPcr) * static_cast<LONGLONG>(m_dwTablesPacket - m_dwPcrPacket) /
                                       static_cast<LONGLONG>(m_dwTsPackets - m_dwPcrPacket);
  m_bTablesUntimed = false;
  m_llLastPcr = pcr;
  m_dwPcrPacket = m_dwTsPackets;
}

LONG CMuxEngine::WriteTablePacket(BYTE *target, WORD pid) {
  const BYTE cc = NextContinuityCounter(pid);
  if (!m_bPsiBuilt && !BuildPsiPackets()) return -1;
  std::memcpy(target, m_psiPackets[pid == PID_PAT ? 0 : 1].data(), kTsPacket);
  target[3] = static_cast<BYTE>(0x10 | cc);
  if (pid == PID_PAT) {
    // The earliest time the tables can have: the PCR before them.
    m_llLastTables = IsValidTime(m_llLastPcr) ? m_llLastPcr : m_llScr;
    m_bTablesUntimed = IsValidTime(m_llLastPcr);
    m_dwTablesPacket = m_dwTsPackets;
  }
  m_dwTsPackets += 1;
  return kTsPacket;
}

LONG CMuxEngine::WriteTsPacket(BYTE *target) {
  if (m_nTablesDue > 0) {
    // Repeated tables between units: they leave the last PID alone, so the
    // next unit still gets its own.
    const WORD pid = m_nTablesDue == 2 ? PID_PAT : PID_PMT;
    m_nTablesDue -= 1;
    m_nChosen = -1;
    m_lPayloadPos = m_lPayloadLen = 0;
    return WriteTablePacket(target, pid);
  }
  // Between units, or between a unit's tables and its first packet.
  if (m_bPcrOnlyDue && (m_lTsPending <= 0 || (m_lTsRead == 0 && m_wLastPid == PID_PMT))) {
    m_bPcrOnlyDue = false;
    return WritePcrOnlyPacket(target, m_llPcrOnlyValue);
  }
  if (m_lTsPending <= 0) return 0;
  m_nChosen = m_nTsStream;
  m_lPayloadPos = m_lPayloadLen = 0;
  const WORD pid = NextTsPid();
  if (pid == PID_PAT || pid == PID_PMT) {
    // The unit's own tables.
    if (WriteTablePacket(target, pid) < 0) return -1;
    m_wLastPid = pid;
    return kTsPacket;
  }
  const bool unitStart = m_lTsRead == 0;
  const bool pcr = unitStart && pid == PID_FIRST_STREAM;
  BYTE *p = target;
  *p++ = 0x47;
  *p++ = static_cast<BYTE>((unitStart ? 0x40 : 0) | pid >> 8);
  *p++ = static_cast<BYTE>(pid);
  BYTE *control = p++;
  int afc = 1;
  const LONG room = pcr ? 176 : 184;
  const LONG n = std::min(m_lTsPending, room);
  const LONG s = room - n;
  if (pcr) {
    afc = 3;
    *p++ = static_cast<BYTE>(s + 7);
    *p++ = 0x10;
    WritePcr(p, m_llScr);
    p += 6;
    std::memset(p, 0xFF, static_cast<size_t>(s));
    p += s;
    NotePcr(m_llScr);
  } else if (s > 0) {
    afc = 3;
    if (s >= 2) {
      *p++ = static_cast<BYTE>(s - 1);
      *p++ = 0x00;
      std::memset(p, 0xFF, static_cast<size_t>(s - 2));
      p += s - 2;
    } else {
      *p++ = 0;
    }
  }
  const BYTE cc = NextContinuityCounter(pid);
  *control = static_cast<BYTE>(afc << 4 | cc);
  std::memcpy(p, m_tsStage.data() + m_lTsRead, static_cast<size_t>(n));
  // The part of the unit's elementary payload that this packet carries.
  const LONG skip = std::max<LONG>(0, m_lTsPayloadStart - m_lTsRead);
  if (skip < n) {
    m_lPayloadPos = static_cast<LONG>(p - target) + skip;
    m_lPayloadLen = n - skip;
  }
  m_lTsRead += n;
  m_lTsPending -= n;
  m_dwTsPackets += 1;
  m_wLastPid = pid;
  return kTsPacket;
}
