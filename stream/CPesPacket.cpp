/*
 * Parses one MPEG PES packet, either from a CBufferedStream at its current position or from bytes
 * in memory. It yields the stream and sub-stream ids, the length, header flags, timestamps and
 * where the payload lies. Parse drives the work: ResetFields, then the 6-byte start code and
 * length, then ParseMpeg1Header or ParseMpeg2Header chosen by m_nSyntax, then, for stream 0xBD
 * read from a reader, a sub-stream byte and its private bytes. ReadBytes and SkipBytes hide which
 * source is in use. In buffer mode the bytes are borrowed until Append or MakeOwned copies them
 * into malloc'd memory, which ReleaseBuffer frees.
 */
#include "stream/CPesPacket.h"

#include <cstdlib>
#include <cstring>

namespace {
// Only these stream ids carry the optional header after the length field; for the others the
// payload starts right after the length.
bool HasPesHeader(int id) { return (id >= 0xC0 && id <= 0xEF) || id == 0xBD; }
// This is a 13-bit size scaled by 1024 when bit 0x20 is set, else by 128: b0 0x21 and b1 0x00 give
// 256 × 1024 = 262144 bytes.
LONG StdBufferBytes(BYTE b0, BYTE b1) { return ((b0 & 0x1F) << 8 | b1) * ((b0 & 0x20) ? 1024 : 128); }
}  // namespace

CPesPacket::CPesPacket(CBufferedStream *reader, int syntax)
    : m_pReader(reader), m_pBuffer(nullptr), m_cbBuffer(0), m_dwOffset(0), m_bOwned(false), m_nSyntax(syntax) {
  Parse();
}

// A null buffer is treated as empty, whatever length says.
CPesPacket::CPesPacket(const BYTE *buffer, DWORD length, int syntax)
    : m_pReader(nullptr), m_pBuffer(buffer), m_cbBuffer(buffer ? length : 0), m_dwOffset(0), m_bOwned(false),
      m_nSyntax(syntax) {
  Parse();
}

// Wraps an already extracted payload: no header is read, the packet is marked valid, parsed and
// complete, and the whole buffer is the payload.
CPesPacket::CPesPacket(const BYTE *payload, DWORD payloadLength, int streamId, int subStreamId)
    : m_pReader(nullptr), m_pBuffer(payload), m_cbBuffer(payload ? payloadLength : 0), m_dwOffset(0),
      m_bOwned(false), m_nSyntax(2) {
  ResetFields();
  m_bValid = m_bHeaderParsed = m_bComplete = true;
  m_nStreamId = streamId;
  m_nSubStreamId = subStreamId;
  m_pPayload = m_pBuffer;
  m_lPayloadLength = static_cast<LONG>(m_cbBuffer);
}

CPesPacket::~CPesPacket() { ReleaseBuffer(); }

// The values -1 and NO_TIMESTAMP mark fields the packet did not carry, so every Parse starts from
// the same clean state.
void CPesPacket::ResetFields() {
  m_bValid = m_bHeaderParsed = m_bComplete = false;
  m_nStreamId = m_nSubStreamId = -1;
  m_lPacketLength = -1;
  m_bScrambling = 0;
  m_bPriority = m_bDataAlignment = m_bCopyright = m_bOriginal = false;
  m_bPtsDtsFlags = 0;
  m_bEscrFlag = m_bEsRateFlag = m_bTrickModeFlag = m_bAdditionalCopyFlag = m_bCrcFlag = m_bExtensionFlag = false;
  m_bHeaderDataLength = m_bExtensionFlags = m_bSequenceCounter = 0;
  m_llPts = m_llDts = NO_TIMESTAMP;
  m_llEscrBase = -1;
  m_lEsRate = -1;
  m_lPStdBufferSize = -1;
  std::memset(m_abPrivate, 0, sizeof(m_abPrivate));
  m_cbPrivate = 0;
  m_pPayload = nullptr;
  m_lPayloadLength = -1;
  m_llPayloadPos = -1;
  m_llPacketPos = -1;
}

DWORD CPesPacket::ReadBytes(BYTE *dst, DWORD n) {
  if (m_pReader) return m_pReader->Read(dst, n);
  // Buffer mode clamps the count to what remains: with 10 bytes, offset 8 and n 4, two bytes are
  // copied.
  const DWORD take = m_dwOffset < m_cbBuffer ? (n < m_cbBuffer - m_dwOffset ? n : m_cbBuffer - m_dwOffset) : 0;
  if (take) std::memcpy(dst, m_pBuffer + m_dwOffset, take);
  m_dwOffset += take;
  return take;
}

bool CPesPacket::SkipBytes(DWORD n) {
  if (n == 0) return true;
  if (m_pReader) {
    // The reader is skipped by reading and discarding in 256-byte steps rather than seeking. A
    // short read returns false, leaving the reader part-way through.
    BYTE scratch[256];
    while (n) {
      const DWORD step = n < sizeof(scratch) ? n : static_cast<DWORD>(sizeof(scratch));
      if (m_pReader->Read(scratch, step) != step) return false;
      n -= step;
    }
    return true;
  }
  // An overrun moves the offset to the end of the buffer and fails.
  if (m_cbBuffer - m_dwOffset < n) {
    m_dwOffset = m_cbBuffer;
    return false;
  }
  m_dwOffset += n;
  return true;
}

void CPesPacket::Parse() {
  ResetFields();
  m_dwOffset = 0;
  // Fewer than 6 bytes cannot hold the start code and length, so the packet stays invalid.
  if (!m_pReader && m_cbBuffer < 6) return;
  if (m_pReader) m_llPacketPos = m_pReader->Tell();

  BYTE h[6];
  const DWORD got = ReadBytes(h, 4);
  if (got < 4 || h[0] != 0 || h[1] != 0 || h[2] != 1) {
    // Without a start code, the reader is put back where the packet began so the caller can scan
    // on from there.
    if (m_pReader && m_llPacketPos >= 0) m_pReader->Seek(m_llPacketPos, 0);
    return;
  }
  // The packet is valid from here on even if later reads fail; m_bHeaderParsed tells whether the
  // header was read through.
  m_bValid = true;
  m_nStreamId = h[3];
  m_nSubStreamId = 0;
  if (ReadBytes(h + 4, 2) != 2) return;
  // A length of 0 means unbounded, so the checks below use the length only when it is positive.
  m_lPacketLength = h[4] << 8 | h[5];
  // A packet is complete only in buffer mode, when the buffer holds the 6 leading bytes plus the
  // declared length.
  if (!m_pReader && m_lPacketLength > 0 && m_cbBuffer >= 6u + static_cast<DWORD>(m_lPacketLength)) m_bComplete = true;

  DWORD consumed = 0;  // bytes after the length field
  if (HasPesHeader(m_nStreamId)) {
    const bool parsed = m_nSyntax == 1 ? ParseMpeg1Header(&consumed) : ParseMpeg2Header(&consumed);
    if (!parsed) return;
    // The sub-stream byte and private bytes are taken only from a reader; in buffer mode they stay
    // at the front of the payload.
    if (m_nStreamId == 0xBD && m_pReader) {
      BYTE sub;
      if (!ReadByte(&sub)) return;
      ++consumed;
      m_nSubStreamId = sub;
      // Sub-streams 0xA0 to 0xAF carry 6 more bytes and 0x80 to 0x8F carry 3; the others carry
      // none.
      if (sub >= 0xA0 && sub <= 0xAF)
        m_cbPrivate = 6;
      else if (sub >= 0x80 && sub <= 0x8F)
        m_cbPrivate = 3;
      if (m_cbPrivate) {
        if (ReadBytes(m_abPrivate, m_cbPrivate) != m_cbPrivate) return;
        consumed += m_cbPrivate;
      }
    }
  }

  if (m_lPacketLength > 0 && consumed > static_cast<DWORD>(m_lPacketLength)) {
    // The header claims more bytes than the packet holds.
    m_bValid = false;
    return;
  }
  m_bHeaderParsed = true;
  if (m_pReader) {
    // The payload length is the declared length less the header bytes, and it stays -1 when the
    // length is 0. The payload starts at the reader's current position.
    if (m_lPacketLength > 0) m_lPayloadLength = m_lPacketLength - static_cast<LONG>(consumed);
    m_llPayloadPos = m_pReader->Tell();
  } else {
    m_pPayload = m_pBuffer + m_dwOffset;
    // In buffer mode the payload runs to the end of the buffer, not to the declared length.
    m_lPayloadLength = static_cast<LONG>(m_cbBuffer - m_dwOffset);
  }
}

// Returns false when the bytes run out or the header is damaged.
bool CPesPacket::ParseMpeg1Header(DWORD *consumed) {
  // An unbounded packet puts no limit on stuffing or header bytes.
  const DWORD limit = m_lPacketLength > 0 ? static_cast<DWORD>(m_lPacketLength) : 0xFFFFFFFFu;
  BYTE c;
  do {
    // Skips 0xFF stuffing bytes, counting each one against the limit.
    if (*consumed >= limit || !ReadByte(&c)) return false;
    ++*consumed;
  } while (c == 0xFF);
  // A byte of the form 01xxxxxx starts a 2-byte buffer-size field, and the next byte is read as
  // the following flag byte.
  if ((c & 0xC0) == 0x40) {
    BYTE d;
    if (!ReadByte(&d)) return false;
    m_lPStdBufferSize = StdBufferBytes(c, d);
    if (!ReadByte(&c)) return false;
    *consumed += 2;
  }
  BYTE t[10];
  if ((c & 0xF0) == 0x20) {
    t[0] = c;
    if (ReadBytes(t + 1, 4) != 4) return false;
    *consumed += 4;
    m_llPts = DecodePesTimestamp(t);
  } else if ((c & 0xF0) == 0x30) {
    t[0] = c;
    if (ReadBytes(t + 1, 9) != 9) return false;
    *consumed += 9;
    m_llPts = DecodePesTimestamp(t);
    m_llDts = DecodePesTimestamp(t + 5);
  } else {
    // When neither timestamp form is present, the parser scans up to the 0x0F marker byte.
    while (c != 0x0F) {
      if (*consumed >= limit || !ReadByte(&c)) return false;
      ++*consumed;
    }
  }
  return *consumed <= limit;
}

bool CPesPacket::ParseMpeg2Header(DWORD *consumed) {
  BYTE f[3];
  if (ReadBytes(f, 3) != 3) return false;
  m_bScrambling = (f[0] >> 4) & 3;
  m_bPriority = f[0] & 0x08;
  m_bDataAlignment = f[0] & 0x04;
  m_bCopyright = f[0] & 0x02;
  m_bOriginal = f[0] & 0x01;
  m_bPtsDtsFlags = f[1] >> 6;
  m_bEscrFlag = f[1] & 0x20;
  m_bEsRateFlag = f[1] & 0x10;
  m_bTrickModeFlag = f[1] & 0x08;
  m_bAdditionalCopyFlag = f[1] & 0x04;
  m_bCrcFlag = f[1] & 0x02;
  m_bExtensionFlag = f[1] & 0x01;
  m_bHeaderDataLength = f[2];
  const DWORD headerLength = f[2];
  *consumed = 3 + headerLength;
  // consumed covers the 3 flag bytes plus all the header data, for example 3 + 5 = 8 for a header
  // holding only a PTS.
  if (m_lPacketLength > 0 && *consumed > static_cast<DWORD>(m_lPacketLength)) {
    // Damaged: never treat bytes beyond the packet as its header.
    m_bValid = false;
    return false;
  }

  // The flagged fields lie inside the header data; a field that would run past
  // it is not read, and the payload starts after the header data regardless.
  DWORD used = 0;
  BYTE b[16];
  // field reads n bytes into b from within the header data, and skip discards n bytes. Both fail
  // without reading when the field would run past headerLength. For example, a PTS flag with a
  // header length of 3 reads no PTS, and those 3 bytes are skipped at the end.
  auto field = [&](DWORD n) -> bool {
    if (used + n > headerLength || n > sizeof(b)) return false;
    if (ReadBytes(b, n) != n) return false;
    used += n;
    return true;
  };
  auto skip = [&](DWORD n) -> bool {
    if (used + n > headerLength || !SkipBytes(n)) return false;
    used += n;
    return true;
  };
  bool ok = true;
  // A flag value of 1 reads no timestamp.
  if (m_bPtsDtsFlags == 2) {
    if ((ok = field(5))) m_llPts = DecodePesTimestamp(b);
  } else if (m_bPtsDtsFlags == 3) {
    if ((ok = field(10))) {
      m_llPts = DecodePesTimestamp(b);
      m_llDts = DecodePesTimestamp(b + 5);
    }
  }
  if (ok && m_bEscrFlag && (ok = field(6))) m_llEscrBase = DecodePackScr(b, 2);
  if (ok && m_bEsRateFlag && (ok = field(3))) m_lEsRate = (b[0] & 0x7F) << 15 | b[1] << 7 | b[2] >> 1;
  if (ok && m_bTrickModeFlag) ok = skip(1);
  if (ok && m_bAdditionalCopyFlag) ok = skip(1);
  if (ok && m_bCrcFlag) ok = skip(2);
  // Extension flag bits are handled as follows: 0x80 is a 16-byte field that is skipped, 0x40 and
  // 0x01 are length-prefixed fields that are skipped, 0x20 holds a sequence counter, and 0x10
  // holds a buffer size in the MPEG-1 form.
  if (ok && m_bExtensionFlag && (ok = field(1))) {
    m_bExtensionFlags = b[0];
    if (ok && (m_bExtensionFlags & 0x80)) ok = skip(16);
    if (ok && (m_bExtensionFlags & 0x40) && (ok = field(1))) ok = skip(b[0]);
    if (ok && (m_bExtensionFlags & 0x20) && (ok = field(2))) m_bSequenceCounter = b[0] & 0x7F;
    if (ok && (m_bExtensionFlags & 0x10) && (ok = field(2))) m_lPStdBufferSize = StdBufferBytes(b[0], b[1]);
    if (ok && (m_bExtensionFlags & 0x01) && (ok = field(1))) ok = skip(b[0] & 0x7F);
  }
  if (used > headerLength) return false;
  // Whatever was not read is skipped, so the source ends at the payload even after a failed field.
  return SkipBytes(headerLength - used);
}

void CPesPacket::Append(const BYTE *bytes, DWORD count) {
  if (m_pReader || !bytes || count == 0) return;
  // A borrowed buffer is copied first, since realloc may only grow memory this packet allocated.
  if (!m_bOwned) MakeOwned();
  BYTE *grown = static_cast<BYTE *>(std::realloc(const_cast<BYTE *>(m_pBuffer), m_cbBuffer + count));
  // If realloc fails, the packet keeps its owned copy unchanged and is not reparsed.
  if (!grown) return;
  std::memcpy(grown + m_cbBuffer, bytes, count);
  m_pBuffer = grown;
  m_cbBuffer += count;
  m_bOwned = true;
  // The packet is reparsed from the start, so the fields, m_bComplete and the payload pointer all
  // reflect the grown block.
  Parse();
}

void CPesPacket::MakeOwned() {
  if (m_pReader || m_bOwned) return;
  // At least one byte is allocated, so an empty buffer still gets an owned pointer.
  BYTE *copy = static_cast<BYTE *>(std::malloc(m_cbBuffer ? m_cbBuffer : 1));
  if (!copy) return;
  if (m_cbBuffer) std::memcpy(copy, m_pBuffer, m_cbBuffer);
  // The payload keeps its offset, so a payload at buffer + 9 becomes copy + 9.
  if (m_pPayload) m_pPayload = copy + (m_pPayload - m_pBuffer);
  m_pBuffer = copy;
  m_bOwned = true;
}

void CPesPacket::ReleaseBuffer() {
  // Borrowed buffers are neither freed nor cleared here.
  if (m_bOwned) std::free(const_cast<BYTE *>(m_pBuffer));
  if (m_bOwned) {
    m_pBuffer = nullptr;
    m_cbBuffer = 0;
    m_pPayload = nullptr;
    m_lPayloadLength = -1;
    m_bOwned = false;
  }
}
