/*
 * Reads elementary data as plain blocks through a CBufferedStream it does not own, and records
 * per-read state (packet position, payload offset, last time stamps, end flags) that callers and
 * FindStartCode read after each read. Forward reads go through ReadPacket, which ReadStreamData
 * wraps. Backward reads leave the reader one block earlier, so each call returns the block before
 * the previous one. SetPosition and Reset drop the owned partial packet and clear this state.
 * FindStartCode links the reads, GetPayloadOffset and GetPacketPosition to turn a byte match into
 * an offset.
 */
#include "stream/MpegParser.h"

#include <algorithm>
#include <cstring>

CMpegParser::CMpegParser(CBufferedStream *reader, int kind)
    : m_pReader(reader), m_nKind(kind), m_pPacket(nullptr), m_llLength(-1) {
  CMpegParser::Reset();
}

CMpegParser::~CMpegParser() { delete m_pPacket; }

void CMpegParser::Reset() {
  delete m_pPacket;
  m_pPacket = nullptr;
  m_bEnd = false;
  m_bEndOfData = false;
  m_llBackwardRemain = -1;
  m_llPacketPos = 0;
  // Elementary data have no PES packets, so their PES position is -1; container kinds start at 0.
  m_llPesPos = m_nKind == KIND_ELEMENTARY ? -1 : 0;
  m_llResumePos = -1;
  m_llPayloadOffset = 0;
  m_bLastLpcmHeader = 0;
  ClearLastTimes();
}

LONGLONG CMpegParser::GetFileLength() {
  // The length is fetched once and cached. A negative length is stored as 0 so it is not fetched
  // again; without a reader the cache stays -1.
  if (m_llLength < 0 && m_pReader) {
    LONGLONG length = m_pReader->GetLength();
    m_llLength = length < 0 ? 0 : length;
  }
  return m_llLength;
}

void CMpegParser::TakeTimesFrom(const CPesPacket &packet) {
  m_llLastPts = packet.GetPts();
  m_llLastDts = packet.GetDts();
  m_wLastFirstAccessUnit = packet.GetFirstAccessUnitPointer();
  // Index 4 is read only when the private header holds at least 6 bytes; otherwise the byte is 0.
  m_bLastLpcmHeader = packet.GetPrivateHeaderLength() >= 6 ? packet.GetPrivateHeader()[4] : 0;
}

int CMpegParser::EnumerateStreams(CTaskMemList *, int) { return 0; }

LONG CMpegParser::ReadPacket(BYTE *buffer, LONG maximum, int *streamId, int *subStreamId, DWORD *) {
  if (maximum <= 0) maximum = kBlockSize;
  if (streamId) *streamId = -1;
  if (subStreamId) *subStreamId = -1;
  ClearLastTimes();
  LONGLONG position = m_pReader->Tell();
  m_llPacketPos = position;
  m_llPayloadOffset = 0;
  LONG n;
  if (buffer) {
    n = static_cast<LONG>(m_pReader->Read(buffer, static_cast<DWORD>(maximum)));
  } else {
    // With no buffer the bytes are skipped by seeking, clamped to the file end: position 10000,
    // length 11000 and maximum 2048 give n = 1000; at or past the end n is 0.
    LONGLONG end = GetFileLength();
    n = static_cast<LONG>(std::max<LONGLONG>(0, std::min<LONGLONG>(maximum, end - position)));
    m_pReader->Seek(position + n, 0);
  }
  // ReadStreamData turns this -1 into 0.
  if (n <= 0) {
    m_bEndOfData = true;
    return -1;
  }
  return n;
}

LONG CMpegParser::ReadStreamData(BYTE *buffer, LONG maximum, const MPEGSTREAMINFO *) {
  LONG n = ReadPacket(buffer, maximum <= 0 ? kBlockSize : maximum, nullptr, nullptr, nullptr);
  return n < 0 ? 0 : n;
}

LONG CMpegParser::ReadStreamDataBackward(BYTE *buffer, const MPEGSTREAMINFO *) {
  BYTE scratch[kBlockSize];
  // Two passes: starting at the file end reads nothing but still seeks back one block, so the
  // second pass returns that block instead of 0.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (m_bEnd) return 0;
    LONGLONG position = m_pReader->Tell();
    LONGLONG end = GetFileLength();
    if (position > end) position = end;
    // After a seek to 0 from a position under one block, the remaining count limits the read: a
    // block read at 1000 leaves remain 1000, so the next read takes bytes 0-999 only and does not
    // reread from 1000 on.
    LONG want = m_llBackwardRemain >= 0 && m_llBackwardRemain < kBlockSize ? static_cast<LONG>(m_llBackwardRemain)
                                                                           : kBlockSize;
    LONG n = 0;
    if (position < end) {
      m_pReader->Seek(position, 0);
      n = static_cast<LONG>(m_pReader->Read(buffer ? buffer : scratch, static_cast<DWORD>(want)));
    }
    m_llPacketPos = position;
    m_llPayloadOffset = 0;
    ClearLastTimes();
    // The reader is left on the block before the one just read; position 0 sets the start flag, so
    // the next call returns 0.
    if (position <= 0) {
      m_bEnd = true;
      m_pReader->Seek(0, 0);
    } else if (position >= kBlockSize) {
      m_pReader->Seek(position - kBlockSize, 0);
      m_llBackwardRemain = -1;
    } else {
      m_pReader->Seek(0, 0);
      m_llBackwardRemain = position;
    }
    if (n > 0) return n;
  }
  return 0;
}

LONGLONG CMpegParser::GetPayloadOffset() { return m_llPayloadOffset; }

void CMpegParser::SetPosition(LONGLONG packetPosition, LONGLONG resumePosition) {
  delete m_pPacket;
  m_pPacket = nullptr;
  m_bEnd = false;
  m_bEndOfData = false;
  m_llBackwardRemain = -1;
  m_llResumePos = resumePosition;
  m_llPacketPos = packetPosition;
  m_llPayloadOffset = 0;
  ClearLastTimes();
  m_pReader->Seek(packetPosition < 0 ? 0 : packetPosition, 0);
}

LONGLONG CMpegParser::FindStartCode(DWORD code, const MPEGSTREAMINFO *record, bool forward) {
  BYTE want[4];
  // The code is matched as the DWORD's bytes in memory order.
  std::memcpy(want, &code, 4);
  if (forward) {
    constexpr LONG kRead = 2000;
    BYTE buffer[3 + kRead];
    // The first three bytes hold the previous read's last three, so a code split across two reads
    // is still seen.
    std::memset(buffer, 0xFF, 3);
    LONGLONG prevPack = -1, prevPes = -1, prevOffset = 0;
    LONG prevLength = 0;
    for (;;) {
      LONG n = ReadStreamData(buffer + 3, kRead, record);
      if (n <= 0) return -1;
      LONGLONG offset = GetPayloadOffset();
      for (LONG m = 0; m < n; ++m) {
        if (std::memcmp(buffer + m, want, 4) != 0) continue;
        LONGLONG result;
        // m counts from the carried bytes, so m = 5 is payload offset + 2 of this read.
        if (m >= 3) {
          result = offset + m - 3;
        } else {
          // The code began in the previous read: go back onto its packet.
          SetPosition(prevPack, prevPes);
          // Re-reading leaves the parser on the packet where the code starts: prevLength 2000 and
          // m 1 give prevOffset + 1998.
          ReadStreamData(nullptr, kRead, record);
          result = prevOffset + prevLength + m - 3;
        }
        // Elementary data have no packets, so the offset becomes a file position and is also
        // stored as the packet position.
        if (m_nKind == KIND_ELEMENTARY) {
          result += GetPacketPosition();
          m_llPacketPos = result;
        }
        return result;
      }
      std::memmove(buffer, buffer + n, 3);
      prevPack = GetPacketPosition();
      prevPes = GetPesPosition();
      prevOffset = offset;
      prevLength = n;
    }
  }
  // Backward: only the first three bytes of the later payload are needed to
  // find a code that straddles the boundary.
  std::vector<BYTE> buffer(kMaxPayload + 3);
  BYTE carry[3];
  int carried = 0;
  for (;;) {
    LONG n = ReadStreamDataBackward(buffer.data(), record);
    if (n <= 0) return -1;
    // The first bytes of the payload read before, which lies later in the file, are appended so a
    // code starting near this payload's end is found.
    std::memcpy(buffer.data() + n, carry, carried);
    LONG total = n + carried;
    // Scanning downward finds the match nearest the later end first; stopping at n - 1 skips codes
    // lying wholly in the carried bytes, already searched.
    for (LONG i = std::min<LONG>(n - 1, total - 4); i >= 0; --i) {
      if (std::memcmp(buffer.data() + i, want, 4) != 0) continue;
      LONGLONG result = GetPayloadOffset() + i;
      if (m_nKind == KIND_ELEMENTARY) {
        result += GetPacketPosition();
        m_llPacketPos = result;
      }
      return result;
    }
    carried = std::min<LONG>(3, n);
    std::memcpy(carry, buffer.data(), carried);
  }
}
