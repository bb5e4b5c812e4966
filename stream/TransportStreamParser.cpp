/*
 * Reads the elementary streams of one program from a transport stream, using the copied program
 * table to decide which PIDs belong to it. Forward reading finds sync-aligned packets and gathers
 * each PID's PES header across packets in per-PID state. It then hands out payload one packet's
 * share, a piece, at a time, with the piece's offset inside the PES payload and, for the first
 * piece only, the PES times. Backward reading lists the packets of one PES, works out each
 * packet's share of the payload, and delivers the shares last to first before moving to the PES
 * before it. Reset and SetPosition drop this state.
 */
#include "stream/TransportStreamParser.h"

#include <algorithm>
#include <cstring>

namespace {

// A PES header never needs more than a few hundred bytes; more means the
// packets are no PES packets.
constexpr size_t kMaxHeaderBytes = 1024;
// Pieces of one PES packet listed for backward reading, and bytes walked
// backward looking for its start.
constexpr size_t kMaxPieces = 100000;
// Backward collection gives up when a PES start lies further back than this from where the walk
// began.
constexpr LONGLONG kMaxBackwardWalk = 64LL * 1024 * 1024;
// Stream discovery without a packet budget still stops after this many bytes
// when a stream of the PMT never shows up.
constexpr LONGLONG kMaxDiscoveryBytes = 32LL * 1024 * 1024;

}  // namespace

CTransportStreamParser::CTransportStreamParser(CBufferedStream *reader, const CTsProgramTable &table, WORD program)
    : CMpegParser(reader, KIND_TRANSPORT), m_wProgram(program) {
  m_table.CopyFrom(table);
  CTransportStreamParser::Reset();
}

CTransportStreamParser::~CTransportStreamParser() = default;

void CTransportStreamParser::Reset() {
  CMpegParser::Reset();
  m_llCurrentPos = -1;
  m_pids.clear();
  m_piece.clear();
  m_lPieceDelivered = 0;
  m_llPieceOffset = 0;
  m_nPieceStreamId = -1;
  m_nPieceSubStreamId = 0;
  m_wPiecePid = 0;
  m_back.clear();
  m_nBackCursor = -1;
  m_llBackPesStart = -1;
  m_llBackPts = m_llBackDts = NO_TIMESTAMP;
  m_wBackPid = 0;
  m_bBackStarted = false;
}

void CTransportStreamParser::SetPosition(LONGLONG packetPosition, LONGLONG resumePosition) {
  CMpegParser::SetPosition(packetPosition, resumePosition);
  m_llCurrentPos = -1;
  m_pids.clear();
  m_piece.clear();
  m_lPieceDelivered = 0;
  m_back.clear();
  m_nBackCursor = -1;
  m_llBackPesStart = -1;
  m_bBackStarted = false;
}

bool CTransportStreamParser::IsProgramPid(WORD pid) const { return m_table.FindStream(pid, m_wProgram) != nullptr; }

// Linear lookup that adds a fresh entry for a PID seen first. A push_back can move the vector, so
// a returned reference must not be kept across another State call.
CTransportStreamParser::PidState &CTransportStreamParser::State(WORD pid) {
  for (auto &s : m_pids)
    if (s.pid == pid) return s;
  m_pids.push_back(PidState{});
  m_pids.back().pid = pid;
  return m_pids.back();
}

bool CTransportStreamParser::ReadPacketAt(LONGLONG position) {
  if (position < 0) return false;
  // Seeks only when the reader is elsewhere, so consecutive packets are read without seeking.
  if (m_pReader->Tell() != position && m_pReader->Seek(position, 0) != position) return false;
  if (m_pReader->Read(m_abPacket, TS_PACKET_SIZE) != TS_PACKET_SIZE) return false;
  return m_header.Parse(m_abPacket);
}

bool CTransportStreamParser::NextPacket() {
  for (;;) {
    LONGLONG position = m_pReader->Tell();
    if (m_pReader->Read(m_abPacket, TS_PACKET_SIZE) != TS_PACKET_SIZE) return false;
    if (m_abPacket[0] == TS_SYNC_BYTE && m_header.Parse(m_abPacket)) {
      m_llCurrentPos = position;
      return true;
    }
    // Resynchronise one byte later.
    const BYTE *sync = static_cast<const BYTE *>(std::memchr(m_abPacket + 1, TS_SYNC_BYTE, TS_PACKET_SIZE - 1));
    // The next sync byte inside the rejected bytes becomes the next try; with none, the search
    // goes on right after the bytes read.
    m_pReader->Seek(position + (sync ? sync - m_abPacket : TS_PACKET_SIZE), 0);
  }
}

bool CTransportStreamParser::PreviousPacket() {
  // Starts from the last packet found, or from the reader when none has been found since the last
  // reset or repositioning.
  LONGLONG from = m_llCurrentPos >= 0 ? m_llCurrentPos : m_pReader->Tell();
  LONGLONG length = GetFileLength();
  for (LONGLONG position = from - TS_PACKET_SIZE; position >= 0 && position > from - 2 * TS_PACKET_SIZE;
       --position) {
    if (!ReadPacketAt(position)) continue;
    // Away from the packet grid a lone 0x47 is likely payload: ask for the next sync too.
    if (position != from - TS_PACKET_SIZE && position + 2 * TS_PACKET_SIZE <= length) {
      BYTE next = 0;
      m_pReader->Seek(position + TS_PACKET_SIZE, 0);
      if (m_pReader->Read(&next, 1) != 1 || next != TS_SYNC_BYTE) continue;
      // The probe moved the reader; reading the candidate again leaves the reader just after it,
      // as a forward read would.
      ReadPacketAt(position);
    }
    m_llCurrentPos = position;
    return true;
  }
  return false;
}

bool CTransportStreamParser::TakePiece(bool any, const MPEGSTREAMINFO *record) {
  const CTsPacketHeader &h = m_header;
  if (!h.payload || h.payloadLength <= 0) return false;
  if (any ? !IsProgramPid(h.pid) : h.pid != record->dwPid) return false;
  PidState &state = State(h.pid);
  const BYTE *payload = nullptr;
  int length = 0;
  bool first = false;
  if (h.payloadUnitStart) {
    // While a resume position is pending, PES starts before it are dropped and their PID reset, so
    // delivery begins with the first PES starting at or after it.
    if (m_llResumePos >= 0) {
      if (m_llCurrentPos < m_llResumePos) {
        state.started = false;
        state.header.clear();
        return false;
      }
      m_llResumePos = -1;
    }
    state.header.assign(h.payload, h.payload + h.payloadLength);
    state.started = false;
    state.pesStart = m_llCurrentPos;
    state.payloadSoFar = 0;
  } else if (!state.header.empty()) {
    // A header that grows past kMaxHeaderBytes is dropped, and the PID waits for its next PES
    // start.
    if (state.header.size() + h.payloadLength > kMaxHeaderBytes) {
      state.header.clear();
      return false;
    }
    state.header.insert(state.header.end(), h.payload, h.payload + h.payloadLength);
  } else if (state.started) {
    payload = h.payload;
    length = h.payloadLength;
  } else {
    return false;
  }
  if (!state.header.empty()) {
    CPesPacket packet(state.header.data(), static_cast<DWORD>(state.header.size()), 2);
    if (!packet.IsValid()) {
      state.header.clear();
      return false;
    }
    // The collected bytes stay, and the PID's next packet is appended to them.
    if (!packet.IsHeaderParsed()) return false;  // wait for the rest of the header
    state.started = true;
    state.streamId = packet.GetStreamId();
    state.subStreamId = 0;
    TakeTimesFrom(packet);
    first = true;
    // The piece is what follows the header. It is empty when the header fills the packet; the call
    // then answers false, and the PID's later packets arrive as raw payload.
    m_piece.assign(packet.GetPayload(), packet.GetPayload() + std::max<LONG>(0, packet.GetPayloadLength()));
    state.header.clear();
  } else {
    m_piece.assign(payload, payload + length);
  }
  if (!first) ClearLastTimes();
  m_lPieceDelivered = 0;
  // Example: a first piece of 170 bytes gets offset 0, and the next 184-byte piece gets offset
  // 170.
  m_llPieceOffset = state.payloadSoFar;
  state.payloadSoFar += static_cast<LONGLONG>(m_piece.size());
  m_nPieceStreamId = state.streamId;
  m_nPieceSubStreamId = state.subStreamId;
  m_wPiecePid = h.pid;
  // Every piece of a PES reports the PES start as both packet and PES position.
  m_llPacketPos = m_llPesPos = state.pesStart;
  return !m_piece.empty();
}

LONG CTransportStreamParser::DeliverPiece(BYTE *buffer, LONG maximum) {
  LONG remain = static_cast<LONG>(m_piece.size()) - m_lPieceDelivered;
  // A maximum of 0 or less delivers the whole remainder. Example: a 184-byte piece read with
  // maximum 100 gives 100 bytes at offset X, then 84 at X + 100.
  LONG n = maximum <= 0 ? remain : std::min(maximum, remain);
  if (buffer) std::memcpy(buffer, m_piece.data() + m_lPieceDelivered, n);
  m_llPayloadOffset = m_llPieceOffset + m_lPieceDelivered;
  m_lPieceDelivered += n;
  if (m_lPieceDelivered >= static_cast<LONG>(m_piece.size())) m_piece.clear();
  return n;
}

LONG CTransportStreamParser::ReadPacket(BYTE *buffer, LONG maximum, int *streamId, int *subStreamId,
                                        DWORD *reserved) {
  // A partly delivered piece is finished first; its later parts carry no times.
  if (!m_piece.empty() && m_lPieceDelivered > 0) {
    ClearLastTimes();
  } else {
    m_piece.clear();
    for (;;) {
      if (!NextPacket()) {
        m_bEndOfData = true;
        return -1;
      }
      if (TakePiece(true, nullptr)) break;
    }
  }
  if (streamId) *streamId = m_nPieceStreamId;
  if (subStreamId) *subStreamId = m_nPieceSubStreamId;
  if (reserved) *reserved = m_wPiecePid;
  return DeliverPiece(buffer, maximum);
}

LONG CTransportStreamParser::ReadStreamData(BYTE *buffer, LONG maximum, const MPEGSTREAMINFO *record) {
  if (!record) return 0;
  // A partly delivered piece continues only for the same PID; otherwise it is dropped.
  if (!m_piece.empty() && m_lPieceDelivered > 0 && m_wPiecePid == record->dwPid) {
    ClearLastTimes();
    return DeliverPiece(buffer, maximum);
  }
  m_piece.clear();
  for (;;) {
    if (!NextPacket()) {
      m_bEndOfData = true;
      // End of data gives 0 here, where ReadPacket gives -1.
      return 0;
    }
    if (TakePiece(false, record)) return DeliverPiece(buffer, maximum);
  }
}

LONGLONG CTransportStreamParser::GetPayloadOffset() { return m_llPayloadOffset; }

int CTransportStreamParser::CollectPes(WORD pid, bool forward) {
  m_back.clear();
  std::vector<LONGLONG> packets;
  if (forward) {
    // From the reader: the first PES start of pid up to the next one.
    bool started = false;
    while (packets.size() < kMaxPieces && NextPacket()) {
      if (m_header.pid != pid || !m_header.payload || m_header.payloadLength <= 0) continue;
      if (m_header.payloadUnitStart) {
        // The next PES start of pid ends the list, and the reader is then past that packet.
        if (started) break;
        started = true;
      }
      if (started) packets.push_back(m_llCurrentPos);
    }
    if (!started) return -1;
  } else {
    LONGLONG from = m_llCurrentPos;
    LONGLONG stop = std::max<LONGLONG>(0, from - kMaxBackwardWalk);
    while (packets.size() < kMaxPieces && PreviousPacket() && m_llCurrentPos >= stop) {
      if (m_header.pid != pid || !m_header.payload || m_header.payloadLength <= 0) continue;
      packets.push_back(m_llCurrentPos);
      if (m_header.payloadUnitStart) break;
    }
    // Fails when the walk stopped without reaching a PES start of pid.
    if (packets.empty() || !m_header.payloadUnitStart || m_header.pid != pid) return -1;
    std::reverse(packets.begin(), packets.end());
  }
  // The PES header from the first packets; each packet's share of the payload.
  std::vector<BYTE> head;
  LONG headerLength = -1;
  LONGLONG pesBytes = 0;
  m_llBackPts = m_llBackDts = NO_TIMESTAMP;
  for (LONGLONG position : packets) {
    if (!ReadPacketAt(position)) return -1;
    LONG length = m_header.payloadLength;
    if (headerLength < 0) {
      head.insert(head.end(), m_header.payload, m_header.payload + length);
      CPesPacket packet(head.data(), static_cast<DWORD>(head.size()), 2);
      if (!packet.IsValid() || head.size() > kMaxHeaderBytes) return -1;
      if (packet.IsHeaderParsed()) {
        // headerLength counts the PES header bytes from the start of the first packet's payload;
        // the header may span several packets.
        headerLength = static_cast<LONG>(packet.GetPayload() - head.data());
        m_llBackPts = packet.GetPts();
        m_llBackDts = packet.GetDts();
        State(pid).streamId = packet.GetStreamId();
      }
    }
    LONGLONG start = pesBytes;
    pesBytes += length;
    if (headerLength < 0) continue;
    // Each packet's share is the part of its payload behind the header. Example: a 14-byte header
    // and two 184-byte payloads give pieces of 170 bytes at offset 0 and 184 bytes at offset 170.
    LONGLONG from = std::max<LONGLONG>(start, headerLength);
    if (pesBytes > from) m_back.push_back({position, static_cast<LONG>(pesBytes - from), from - headerLength});
  }
  if (headerLength < 0) return -1;
  m_llBackPesStart = packets.front();
  m_wBackPid = pid;
  // The next backward collection walks from just before this PES's first packet.
  m_llCurrentPos = packets.front();
  return static_cast<int>(packets.size());
}

LONG CTransportStreamParser::ReadStreamDataBackward(BYTE *buffer, const MPEGSTREAMINFO *record) {
  if (!record) return 0;
  WORD pid = static_cast<WORD>(record->dwPid);
  for (;;) {
    if (m_nBackCursor < 0) {
      if (m_bEnd) return 0;
      int listed;
      if (!m_bBackStarted) {
        m_bBackStarted = true;
        LONGLONG here = m_pReader->Tell();
        if (m_llResumePos >= 0) {
          // Start with the PES packet that the resume position names.
          m_pReader->Seek(m_llResumePos, 0);
          listed = CollectPes(pid, true);
          if (listed < 0) {
            // When no PES of pid starts at or after the resume position, the PES before it is
            // taken instead.
            m_llCurrentPos = std::min(m_llResumePos, GetFileLength());
            listed = CollectPes(pid, false);
          }
        } else {
          m_llCurrentPos = std::min(here, GetFileLength());
          listed = CollectPes(pid, false);
        }
        m_llResumePos = -1;
      } else {
        m_llCurrentPos = m_llBackPesStart;
        listed = m_llBackPesStart > 0 ? CollectPes(pid, false) : -1;
      }
      // A PES whose packets hold only header gives no pieces, and the loop moves on to the PES
      // before it. A failed collection ends backward reading through m_bEnd.
      if (listed < 0 || m_back.empty()) {
        if (listed < 0) {
          m_bEnd = true;
          return 0;
        }
        continue;
      }
      m_nBackCursor = static_cast<int>(m_back.size()) - 1;
    }
    const BackPiece piece = m_back[m_nBackCursor--];
    if (!ReadPacketAt(piece.position)) continue;
    // A piece is the tail of the packet's payload, so the header part is skipped. A packet whose
    // payload is now shorter than the piece is passed over.
    LONG skip = m_header.payloadLength - piece.length;
    if (skip < 0) continue;
    if (buffer) std::memcpy(buffer, m_header.payload + skip, piece.length);
    m_llPacketPos = m_llPesPos = m_llBackPesStart;
    m_llPayloadOffset = piece.offset;
    // Only the piece at offset 0 carries the PES times.
    if (piece.offset == 0) {
      m_llLastPts = m_llBackPts;
      m_llLastDts = m_llBackDts;
    } else {
      ClearLastTimes();
    }
    return piece.length;
  }
}

int CTransportStreamParser::EnumerateStreams(CTaskMemList *list, int budget) {
  if (!list) return 0;
  // Stops once the list, counting records already in it, holds as many streams as the table lists
  // for the program.
  int wanted = m_table.GetStreamCount(m_wProgram);
  LONGLONG start = m_pReader->Tell();
  for (int used = 0; list->GetCount() < wanted; ++used) {
    // budget counts packets read, matching or not. A negative budget is bounded only by
    // kMaxDiscoveryBytes from the starting position, and the reader is not put back.
    if (budget >= 0 && used >= budget) break;
    if (!NextPacket()) break;
    if (budget < 0 && m_llCurrentPos - start > kMaxDiscoveryBytes) break;
    const TsStreamEntry *entry = m_table.FindStream(m_header.pid, m_wProgram);
    if (!entry || !m_header.payloadUnitStart || !m_header.payload) continue;
    bool known = false;
    for (int i = 0; i < list->GetCount(); ++i)
      if (static_cast<MPEGSTREAMINFO *>(list->GetAt(i))->dwPid == m_header.pid) known = true;
    if (known) continue;
    CPesPacket packet(m_header.payload, static_cast<DWORD>(m_header.payloadLength), 2);
    // A stream is recorded from the first PES start of its PID whose header parses within that one
    // packet.
    if (!packet.IsValid() || !packet.IsHeaderParsed() || packet.GetStreamId() <= 0) continue;
    auto *record = static_cast<MPEGSTREAMINFO *>(CoTaskMemAlloc(sizeof(MPEGSTREAMINFO)));
    if (!record) break;
    std::memset(record, 0, sizeof *record);
    InitMpegStreamInfo(record, static_cast<BYTE>(packet.GetStreamId()), 0);
    record->dwPid = m_header.pid;
    if (packet.GetPStdBufferSize() > 0) record->dwBufferBound = static_cast<DWORD>(packet.GetPStdBufferSize());
    if (!entry->descriptor.empty()) SetMpegStreamInfoDescriptor(record, entry->descriptor.data());
    int at = list->GetCount();
    // The record goes before the first entry that CompareStreamOrder answers 1 for, and at the end
    // when there is none.
    for (int i = 0; i < list->GetCount(); ++i)
      if (CompareStreamOrder(record, static_cast<MPEGSTREAMINFO *>(list->GetAt(i))) == 1) {
        at = i;
        break;
      }
    list->InsertAt(at, record);
  }
  return list->GetCount();
}
