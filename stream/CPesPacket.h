// Reader of one MPEG-1 system-stream packet header or MPEG-2 PES header.
//
// Works over a file reader positioned at the packet's start code (program
// streams) or over a memory buffer (payload bytes of transport packets,
// which can be grown with Append while a header spans several transport
// packets). Parsing does no other I/O and never moves a reader backwards.
#pragma once

#include "stream/CBufferedStream.h"
#include "stream/Clock33.h"

class CPesPacket {
public:
  // Over a reader positioned at the start code. After parsing, the reader
  // stands at the payload start when the header was parsed; at the packet
  // start when no start code was there; and, when the header was damaged
  // (IsValid false after a start code), just after the bytes read, so that a
  // forward search for the next start code resynchronises.
  CPesPacket(CBufferedStream *reader, int syntax = 2);
  // Over a memory buffer (borrowed, not copied).
  CPesPacket(const BYTE *buffer, DWORD length, int syntax = 2);
  // A packet known already: payload bytes, stream and sub-stream id; not parsed.
  CPesPacket(const BYTE *payload, DWORD payloadLength, int streamId, int subStreamId);
  ~CPesPacket();
  CPesPacket(const CPesPacket &) = delete;
  CPesPacket &operator=(const CPesPacket &) = delete;

  // Parses the header from the start of the source (run by the constructors).
  void Parse();
  // Appends bytes to a memory packet (copying into an owned buffer) and parses
  // again.
  void Append(const BYTE *bytes, DWORD count);
  // Copies a borrowed buffer into an owned one.
  void MakeOwned();
  void ReleaseBuffer();

  // A start code was found and the header read so far is consistent.
  bool IsValid() const { return m_bValid; }
  // The header was read to its end (false while a memory packet still lacks
  // header bytes, or when the header was damaged).
  bool IsHeaderParsed() const { return m_bHeaderParsed; }
  // The memory buffer holds the whole packet.
  bool IsComplete() const { return m_bComplete; }

  int GetSyntax() const { return m_nSyntax; }
  int GetStreamId() const { return m_nStreamId; }        // -1 unknown
  int GetSubStreamId() const { return m_nSubStreamId; }  // -1 unknown
  LONG GetPacketLength() const { return m_lPacketLength; }  // PES_packet_length, -1 unknown

  bool HasPts() const { return m_llPts != NO_TIMESTAMP; }
  bool HasDts() const { return m_llDts != NO_TIMESTAMP; }
  LONGLONG GetPts() const { return m_llPts; }  // NO_TIMESTAMP when absent
  LONGLONG GetDts() const { return m_llDts; }
  // The DTS when there is one, else the PTS (NO_TIMESTAMP when neither).
  LONGLONG GetDecodeTime() const { return HasDts() ? m_llDts : m_llPts; }
  bool HasTimestamp() const { return HasPts() || HasDts(); }
  LONGLONG GetEscrBase() const { return m_llEscrBase; }  // -1 none
  LONG GetEsRate() const { return m_lEsRate; }           // -1 none
  LONG GetPStdBufferSize() const { return m_lPStdBufferSize; }  // bytes, -1 none

  // MPEG-2 header fields.
  BYTE GetScramblingControl() const { return m_bScrambling; }
  bool GetPriority() const { return m_bPriority; }
  bool GetDataAlignment() const { return m_bDataAlignment; }
  bool GetCopyright() const { return m_bCopyright; }
  bool GetOriginal() const { return m_bOriginal; }
  BYTE GetPtsDtsFlags() const { return m_bPtsDtsFlags; }
  BYTE GetHeaderDataLength() const { return m_bHeaderDataLength; }
  BYTE GetSequenceCounter() const { return m_bSequenceCounter; }

  // Private stream 1 header bytes after the sub-stream id (program streams):
  // 6 for LPCM (0xA0-0xAF), 3 for 0x80-0x8F, else 0.
  const BYTE *GetPrivateHeader() const { return m_abPrivate; }
  DWORD GetPrivateHeaderLength() const { return m_cbPrivate; }
  // LPCM: first access unit pointer (private header bytes 1-2).
  WORD GetFirstAccessUnitPointer() const {
    return m_cbPrivate >= 3 ? static_cast<WORD>(m_abPrivate[1] << 8 | m_abPrivate[2]) : 0;
  }

  // Memory source: the payload address and length (from the header end to the
  // buffer end). File source: payload length (-1 unknown) and file position.
  const BYTE *GetPayload() const { return m_pPayload; }
  LONG GetPayloadLength() const { return m_lPayloadLength; }
  LONGLONG GetPayloadPosition() const { return m_llPayloadPos; }
  // The file position of the start code (file source).
  LONGLONG GetPacketPosition() const { return m_llPacketPos; }

private:
  void ResetFields();
  DWORD ReadBytes(BYTE *dst, DWORD n);
  bool ReadByte(BYTE *b) { return ReadBytes(b, 1) == 1; }
  bool SkipBytes(DWORD n);
  bool ParseMpeg1Header(DWORD *consumed);
  bool ParseMpeg2Header(DWORD *consumed);

  CBufferedStream *m_pReader;
  const BYTE *m_pBuffer;
  DWORD m_cbBuffer;
  DWORD m_dwOffset;
  bool m_bOwned;

  int m_nSyntax;
  bool m_bValid;
  bool m_bHeaderParsed;
  bool m_bComplete;
  int m_nStreamId;
  int m_nSubStreamId;
  LONG m_lPacketLength;

  BYTE m_bScrambling;
  bool m_bPriority;
  bool m_bDataAlignment;
  bool m_bCopyright;
  bool m_bOriginal;
  BYTE m_bPtsDtsFlags;
  bool m_bEscrFlag;
  bool m_bEsRateFlag;
  bool m_bTrickModeFlag;
  bool m_bAdditionalCopyFlag;
  bool m_bCrcFlag;
  bool m_bExtensionFlag;
  BYTE m_bHeaderDataLength;
  BYTE m_bExtensionFlags;
  BYTE m_bSequenceCounter;

  LONGLONG m_llPts;
  LONGLONG m_llDts;
  LONGLONG m_llEscrBase;
  LONG m_lEsRate;
  LONG m_lPStdBufferSize;

  BYTE m_abPrivate[6];
  DWORD m_cbPrivate;

  const BYTE *m_pPayload;
  LONG m_lPayloadLength;
  LONGLONG m_llPayloadPos;
  LONGLONG m_llPacketPos;
};
